#pragma once
// The client's start-up steps with their times, for the start-up benchmark. With
// QUILVEX_STARTUP_TRACE=1 in the environment each step is one line on standard error,
//   quilvex: start-up <ms since exec> ms (+<ms since the previous step>) <step>
// and nothing otherwise. Callable from any thread; a line is written in one call.
namespace quilvex {

void startupStep(const char* step);

}  // namespace quilvex
