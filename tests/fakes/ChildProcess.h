#pragma once
// A program a test starts, as a user would: its standard output and error go to a file the test
// reads while it runs; it is killed at the end of the test if it still runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvex::testing {

class ChildProcess {
public:
    // `env` entries ("NAME=value") are added to this process's environment, replacing the same names.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::filesystem::path output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running();
    // Everything the program wrote so far.
    std::string output() const;
    // Waits until the output holds `text`; false when the program ended or `limit` passed first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Sends `signal` and waits for the end, killing the program after `limit`. The exit status,
    // or 128 + the signal that ended it.
    int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path output_;
};

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// Runs a program to its end (killed after `limit`), its output collected in `scratch`.
Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& scratch,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `command` through the shell and waits for it: its exit status (-1 when it did not exit
// normally) and its standard output.
Finished runShell(const std::string& command);

}  // namespace quilvex::testing
