// The real quilvex program, started as a user would start it: a home folder of its own, a
// deployment file that points every outside peer at loopback, and signals from outside.
#include "diagnostics/ringlog/RingLog.h"
#include "fakes/TempDir.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The session's constructor walks the inherited environment through this declaration.
extern char** environ;

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long a start-up or a tear-down of the instrumented program may take on a busy machine.
constexpr auto kPatience = 60s;

// The program is taken from the built app bundle that QUILVEX_APP_DIR names.
const std::string kProgram = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvex";

// A TCP port on 127.0.0.1 that is bound but not listening, so connections to it are refused at
// once: the DoH server and the service's hosts of the deployment. Nothing leaves the machine.
class SilentPeer {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back; port_
    // stays 0 if either call fails.
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // Closing the socket releases the port when the session ends.
    ~SilentPeer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One HTTP/1.1 GET to 127.0.0.1:port; the whole answer, or "" when none came.
std::string httpGet(std::uint16_t port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Connection: close asks the server to end the stream after its answer, which ends the
        // loop below once recv returns 0.
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test
        // process.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // Gives up after 5 s of silence, so what has arrived by then is returned, even a
                // partial answer.
                if (::poll(&p, 1, 5000) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, std::size_t(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// The TCP ports on 127.0.0.1 that process `pid` listens on.
std::set<std::uint16_t> listeningPorts(pid_t pid) {
    // Collects the socket inodes that pid owns from its descriptor links of the form "socket:[N]";
    // substr drops the 8-character prefix and the closing bracket.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    // net/tcp lists the TCP sockets of the process's whole network namespace, so the inode match
    // below keeps only those that pid owns.
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state == "0A" && local.starts_with("0100007F:") && inodes.count(inode))
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
    return ports;
}

// Checks every 50 ms until the deadline and then once more, so a condition met just as time runs
// out still counts.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
    auto deadline = SteadyClock::now() + patience;
    while (SteadyClock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Exit {
    bool exited = false;
    int status = -1;  // exit status, or the signal number when !exited
    // Measured from the most recent start() to the end of the wait, so it fits a wait that
    // directly follows its own start.
    std::chrono::milliseconds took{0};
};

// A home folder with the user's XDG folders, the deployment file and the started programs.
class UserSession {
public:
    UserSession() {
        home_ = dir_ / "home";
        runtime_ = dir_ / "run";
        fs::create_directories(home_);
        ::mkdir(runtime_.c_str(), 0700);
        // The config, distribution and DoH addresses all point at the silent peer's port on
        // loopback, so those connections are refused at once.
        std::string deployment = R"({
  "serviceHost": "www.quilvex.test",
  "resolverProbeDomain": "www.quilvex.test",
  "proxyAllowList": ["*.quilvex.test"],
  "configApiServer": "127.0.0.1:)" + std::to_string(peer_.port()) + R"(",
  "distributionURL": "https://127.0.0.1:)" + std::to_string(peer_.port()) + R"(/dist",
  "dohURL": "https://127.0.0.1:)" + std::to_string(peer_.port()) + R"(/dns-query"
})";
        writeFileAtomically(dir_ / "deployment.json", deployment);
        env_ = {"HOME=" + home_.string(),
                "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                "XDG_RUNTIME_DIR=" + runtime_.string(),
                "QUILVEX_DEPLOYMENT=" + (dir_ / "deployment.json").string()};
        // The rest of the caller's environment is passed on, except HOME, any XDG_ variable and
        // QUILVEX_DEPLOYMENT, so the program sees only this session's folders and deployment.
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (key != "HOME" && !key.starts_with("XDG_") && key != "QUILVEX_DEPLOYMENT") env_.push_back(kv);
        }
    }

    // A test that stops half-way leaves no client running.
    ~UserSession() {
        // Any program still running is killed and reaped, so no child outlives the test.
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A copy would kill and reap the same children a second time.
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    // prefix runs the program under another command such as strace; posix_spawnp looks argv[0] up
    // on PATH, which the prefix's first word needs.
    pid_t start(const std::vector<std::string>& args = {}, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> all = prefix;
        all.push_back(kProgram);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Runs are numbered from 0 in start order, even when the spawn fails; out(n) and err(n)
        // read the files of run n.
        int n = runs_++;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / ("out" + std::to_string(n))).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / ("err" + std::to_string(n))).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << argv[0];
        // wait measures took from here.
        started_ = SteadyClock::now();
        if (rc != 0) return -1;
        running_.push_back(pid);
        return pid;
    }
    // Both return "" when the run left no file.
    std::string out(int run) const { return readFile(dir_ / ("out" + std::to_string(run))).value_or(""); }
    std::string err(int run) const { return readFile(dir_ / ("err" + std::to_string(run))).value_or(""); }

    Exit wait(pid_t pid, std::chrono::milliseconds patience = kPatience) {
        Exit e;
        int status = 0;
        // Polling with WNOHANG lets the wait keep to patience, where a blocking waitpid could hang
        // the test.
        bool done = pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patience);
        e.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_);
        // A process still running at the deadline is killed and reaped, and the test fails.
        if (!done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "pid " << pid << " did not end in time";
        }
        // The reaped pid leaves running_, so the destructor never signals a pid that the system
        // may have reused.
        std::erase(running_, pid);
        e.exited = WIFEXITED(status);
        // On a timeout this reports the SIGKILL sent above.
        e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        return e;
    }

    // Waits until the front page server serves its page and the proxy says OK.
    bool waitUntilServing(pid_t pid) {
        // Every listening port is asked for both paths, since the test does not know which port
        // serves the front page and which the proxy; both answers must arrive before the deadline.
        return pollUntil([&] {
            bool frontPage = false, proxy = false;
            for (auto port : listeningPorts(pid)) {
                frontPage = frontPage || httpGet(port, "/index.html").starts_with("HTTP/1.1 200");
                std::string health = httpGet(port, "/healthcheck");
                // ends_with "\r\n\r\nOK" requires the body after the headers to be exactly OK.
                proxy = proxy || (health.starts_with("HTTP/1.1 200") && health.ends_with("\r\n\r\nOK"));
            }
            return frontPage && proxy;
        });
    }

    const fs::path& home() const { return home_; }
    fs::path container() const {
        std::error_code ec;
        // The first entry under the group folder is taken as the app's container; when there is
        // none the path is empty and callers find nothing in it.
        for (const auto& e : fs::directory_iterator(home_ / ".local/share/quilvex/group", ec)) return e.path();
        return {};
    }
    std::vector<fs::path> dumps() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(container(), ec))
            if (e.path().filename().string().starts_with("log-dump_")) out.push_back(e.path());
        return out;
    }
    bool loginItemRegistered() const {
        std::error_code ec;
        // Any .desktop file in the autostart folder counts as the login item.
        for (const auto& e : fs::directory_iterator(home_ / ".config/autostart", ec))
            if (e.path().extension() == ".desktop") return true;
        return false;
    }
    // The ring's lines as text.
    std::string ring() const {
        // The read-only open neither creates nor reformats the ring, so reading it leaves the
        // running program's log as it is.
        const void* base = ring_log_open_readonly((container() / "tunnel-log.bin").c_str());
        if (!base) return "";
        auto file = dir_ / "ring.txt";
        int rc = ring_log_dump_text(file.c_str(), base);
        ring_log_close(base);
        // "" for a missing ring or a failed dump.
        return rc == 0 ? readFile(file).value_or("") : "";
    }

private:
    // Holds the home folder, the deployment file, the ring text and the out and err files of every
    // run.
    testing::TempDir dir_;
    SilentPeer peer_;
    fs::path home_, runtime_;
    std::vector<std::string> env_;
    std::vector<pid_t> running_;
    int runs_ = 0;
    SteadyClock::time_point started_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(QuilvexProgram, StartsHandsALaterStartOverAndEndsCleanlyOnSigterm) {
    UserSession session;
    // Run 0; the program serves and registers its login item.
    pid_t first = session.start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(session.waitUntilServing(first)) << session.err(0);
    EXPECT_TRUE(session.loginItemRegistered());

    // What merely starting and ending the program costs here (an instrumented build on a busy
    // machine takes a good part of a second), so the hand-over's own time can be told apart.
    Exit baseline = session.wait(session.start({"--version"}), 10s);
    ASSERT_TRUE(baseline.exited && baseline.status == 0);

    // A second start by the same user hands over to the running client and ends at once.
    pid_t second = session.start();
    // Run 2; runs 1 and 2 are given 10 s each instead of the full patience.
    Exit handOver = session.wait(second, 10s);
    EXPECT_TRUE(handOver.exited && handOver.status == 0) << handOver.status << " " << session.err(2);
    // Only the time beyond a bare start counts, so the cost of an instrumented build does not.
    EXPECT_LT(handOver.took - baseline.took, 1000ms)
        << "hand-over took " << handOver.took.count() << " ms, a bare start " << baseline.took.count() << " ms";
    RecordProperty("bareStartMs", static_cast<int>(baseline.took.count()));
    RecordProperty("handOverMs", static_cast<int>(handOver.took.count()));
    // An empty stderr from run 2 is how the running client's confirmation is seen.
    EXPECT_EQ(session.err(2), "") << "the running client did not confirm";
    // kill with signal 0 only checks that the process still exists.
    EXPECT_EQ(::kill(first, 0), 0) << "the running client survived the second start";

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    Exit end = session.wait(first);
    EXPECT_TRUE(end.exited && end.status == 0) << (end.exited ? "status " : "signal ") << end.status << "\n"
                                               << session.err(0);
    auto dumps = session.dumps();
    // A SIGTERM tear-down writes exactly one dump.
    ASSERT_EQ(dumps.size(), 1u) << "the tear-down writes this run's log dump";
    EXPECT_TRUE(contains(readFile(dumps[0]).value_or(""), "[APP] App version: "));
    EXPECT_TRUE(session.loginItemRegistered()) << "a signal must not remove the login item";
    // A clean end removes the pid file.
    EXPECT_FALSE(fs::exists(session.container() / "app-running.pid"));
}

TEST(QuilvexProgram, TheStartAfterAKillWritesTheCrashDumpFirst) {
    UserSession session;
    pid_t first = session.start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(session.waitUntilServing(first)) << session.err(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    Exit killed = session.wait(first);
    EXPECT_FALSE(killed.exited);
    EXPECT_TRUE(session.dumps().empty()) << "a killed run writes nothing on its way out";

    // Run 1 follows the killed run 0.
    pid_t next = session.start();
    ASSERT_GT(next, 0);
    ASSERT_TRUE(session.waitUntilServing(next)) << session.err(1);
    auto dumps = session.dumps();
    // The new start dumps the killed run's ring before it clears it, then records in the fresh
    // ring a line naming that dump file.
    ASSERT_EQ(dumps.size(), 1u) << "the killed run's log, dumped before the ring was cleared";
    EXPECT_TRUE(contains(readFile(dumps[0]).value_or(""), "[APP] App version: "));
    EXPECT_TRUE(contains(session.ring(), "[APP] The previous run did not end cleanly; its log is in " +
                                             dumps[0].filename().string()));

    ASSERT_EQ(::kill(next, SIGTERM), 0);
    Exit end = session.wait(next);
    EXPECT_TRUE(end.exited && end.status == 0) << session.err(1);
}

// "--version" answers and ends without starting a thread or taking the one-client lock.
TEST(QuilvexProgram, VersionStartsNoThread) {
    UserSession session;
    // The trace sits outside the session folders, named after this process's id.
    std::string trace = (fs::temp_directory_path() / ("quilvex-version-" + std::to_string(::getpid()))).string();
    // strace -f follows children and records only clone and clone3, the calls that create threads
    // and processes; env sets ASAN_OPTIONS for the traced program only.
    pid_t pid = session.start({"--version"}, {"strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                                                  // the leak check at exit runs a thread of its own
                                                  "env", "ASAN_OPTIONS=detect_leaks=0"});
    Exit e = session.wait(pid);
    if (!e.exited || e.status != 0) {
        auto err = session.err(0);
        // When strace cannot trace in this environment its message reaches stderr, and the test is
        // skipped instead of failed.
        if (contains(err, "ptrace") || contains(err, "strace")) GTEST_SKIP() << "no tracing here: " << err;
    }
    EXPECT_TRUE(e.exited && e.status == 0) << session.err(0);
    EXPECT_FALSE(session.out(0).empty());
    std::string calls = readFile(trace).value_or("<no trace>");
    fs::remove(trace);
    // No clone line means neither a thread nor a child process was made.
    EXPECT_FALSE(contains(calls, "clone")) << calls;
    // No ring file was created either.
    EXPECT_FALSE(fs::exists(session.container() / "tunnel-log.bin"));
}

// Help, versions and mistakes answer and end: nothing starts, nothing is written in the home
// folder (no autostart entry, no settings, no log), whatever the deployment.
TEST(QuilvexProgram, CommandLineAnswersWithoutStarting) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // a part each stream must hold ("" = must be empty)
    } cases[] = {
        {{"--help"}, 0, "Usage: quilvex [--hidden]", ""},
        {{"-h", "--hidden"}, 0, "--deployment FILE", ""},
        {{"--version"}, 0, ".", ""},
        {{"--hidden", "--frobnicate"}, 2, "", "quilvex: unknown option --frobnicate\nUsage: quilvex"},
        {{"--version", "stray"}, 2, "", "quilvex: unexpected argument stray\nUsage: quilvex"},
        {{"--deployment"}, 2, "", "option --deployment needs a file"},
    };
    UserSession session;
    int run = 0;
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        // Each case may take up to 20 s.
        Exit e = session.wait(session.start(c.args), 20s);
        EXPECT_TRUE(e.exited) << "signal " << e.status;
        EXPECT_EQ(e.status, c.status);
        auto out = session.out(run), err = session.err(run);
        ++run;
        // An empty expected part means the stream must be empty; otherwise it must contain that
        // part.
        if (c.out.empty()) EXPECT_EQ(out, ""); else EXPECT_TRUE(contains(out, c.out)) << out;
        if (c.err.empty()) EXPECT_EQ(err, ""); else EXPECT_TRUE(contains(err, c.err)) << err;
        std::error_code ec;
        // The home folder must still be empty after every case, so no run wrote anything there.
        EXPECT_TRUE(fs::is_empty(session.home(), ec)) << "something was written under " << session.home();
    }
}

}  // namespace
}  // namespace quilvex
