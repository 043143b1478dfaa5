/*
 * Starts a program with posix_spawn, sends its standard output and error to one file, and gives it
 * /dev/null as standard input, so a test can read what it wrote while it still runs. running()
 * polls with waitpid and stores the decoded exit status in status_ once, and later calls answer
 * from that value. stop() signals the program, keeps polling, and after its limit kills it and
 * waits, so it always comes back with a status. runProgram wraps one ChildProcess for a run to the
 * end, while runShell uses popen and collects only standard output.
 */
#include "fakes/ChildProcess.h"

#include <array>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// The current process's environment, which the constructor copies and merges with the caller's
// entries.
extern char** environ;

namespace quilvex::testing {

namespace {

using namespace std::chrono_literals;

// A normal exit gives its code, and an end by signal gives 128 + the signal number: SIGKILL (9)
// gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, std::filesystem::path output)
    : output_(std::move(output)) {
    // Keyed by name so a caller's entry replaces the inherited one of the same name; an entry
    // without '=' is keyed by the whole string, since find returns npos and substr then takes
    // everything.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        vars[s.substr(0, s.find('='))] = s;
    }
    for (const auto& e : env) vars[e.substr(0, e.find('='))] = e;
    std::vector<char*> envp;
    // envp points into the map's strings, so the map must outlive posix_spawn; the map's order
    // also sorts the child's environment by name.
    for (auto& [name, entry] : vars) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // argv[0] is the program path as given.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output is opened as fd 1 (created or truncated, owner-only), then duplicated onto fd 2; the
    // dup2 must follow the open, or stderr would copy the parent's fd 1.
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so program must be a path; on failure pid_ stays -1, so
    // started() and running() are false and the destructor does nothing.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && running()) stop(SIGKILL, 10s);
}

bool ChildProcess::running() {
    // Once status_ is set the program has been reaped, so the answer comes from it.
    if (pid_ <= 0 || status_ >= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child lives; any result other than pid_ counts as
    // still running.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = decode(status);
    return false;
}

std::string ChildProcess::output() const {
    // The file is read again in full on each call, so the text grows as the program writes.
    std::ifstream in(output_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        // One last look after the end or the deadline, so text written just before exit still
        // counts.
        if (!running() || std::chrono::steady_clock::now() >= end) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
    // Returns the stored status, or -1 for a program that never started.
    if (!running()) return status_;
    ::kill(pid_, signal);
    auto end = std::chrono::steady_clock::now() + limit;
    // Polled every 20 ms; at the deadline SIGKILL and a blocking waitpid make sure status_ gets
    // set.
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = decode(status);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& scratch,
                    std::chrono::milliseconds limit) {
    ChildProcess child(program, args, env, scratch);
    auto end = std::chrono::steady_clock::now() + limit;
    while (child.running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    // A program that ended returns its status; one still running after `limit` is killed here and
    // reports 137.
    int status = child.stop(SIGKILL);
    return {status, child.output()};
}

Finished runShell(const std::string& command) {
    Finished run;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return run;
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) run.output += buf.data();
    int st = ::pclose(p);
    // Unlike decode, an end by signal gives -1 here.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

}  // namespace quilvex::testing
