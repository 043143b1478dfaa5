#pragma once
// The program's entry: builds the application context and runs the main loop.
namespace quilvex {

// Hands the arguments to the application main loop; returns the process exit status.
int applicationMain(int argc, char** argv);

}  // namespace quilvex
