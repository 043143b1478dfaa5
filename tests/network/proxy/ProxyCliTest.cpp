// quilvexctl proxy serve, run as the user would: a child process in front of nginx.
#include "ProxyTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quilvex {
namespace {

// The tool is started by this absolute path through execv, which does no PATH search; if the file
// is missing the child exits with 127.
const std::string kTool = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";

// Runs the tool with its standard output piped back to the test, and kills and reaps it on
// destruction unless stop has already reaped it and cleared pid.
struct Child {
    pid_t pid = -1;
    int out = -1;

    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        // Only the forked child takes this branch: its stdout becomes the pipe's write end, and
        // both original ends are closed.
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kTool.c_str()));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kTool.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent closes its copy of the write end so that reads see end-of-file once the child
        // exits.
        out = fds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads one byte at a time, so nothing after the newline is consumed. It stops on a newline,
    // end-of-file, a read error, 10 s with nothing readable, or 200 characters, and returns the
    // line without its newline.
    std::string firstLine() {
        std::string line;
        char c;
        while (line.size() < 200) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(out, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }
    int stop(int sig) {
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // Uses the shell's convention: the exit code, or 128 plus the signal number, so a SIGKILL
        // (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST(ProxyCliTest, ServesUntilSignalled) {
    testing::TestCA ca;
    auto leaf = ca.issue("svc.test");
    testing::NginxOrigin nginx(leaf);
    for (int sig : {SIGTERM, SIGINT}) {
        Child child({"proxy", "serve", "--service-host", "svc.test", "--allow", "*.localhost", "--cached-ip",
                     "127.0.0.1", "--vpn-up", "--ca-file", ca.caFile(), "--port", std::to_string(nginx.port())});
        auto line = child.firstLine();
        ASSERT_TRUE(line.starts_with("listening 127.0.0.1:")) << line;
        auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
        testing::ProxyClient client(port);
        auto reply = client.exchange("GET / HTTP/1.1\r\nHost: svc.test\r\n\r\n");
        EXPECT_EQ(reply.body, "hello from nginx");
        // "--allow" is honoured: "localhost" passes and is reached by name through the system
        // resolver, where nginx's certificate (for svc.test) is refused.
        testing::ProxyClient other(port);
        reply = other.exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(reply.status, 599);
        EXPECT_EQ(reply.headers["x-proxy-error"], "TLS_MIDSTREAM");
        testing::ProxyClient refused(port);
        reply = refused.exchange("GET / HTTP/1.1\r\nHost: pay.test\r\n\r\n");
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(child.stop(sig), 0);
    }
}

TEST(ProxyCliTest, BadArgumentsPrintUsage) {
    // Each list misuses the command: no subcommand, no service host, a port that is not a number,
    // or an unknown flag.
    for (auto args : std::vector<std::vector<std::string>>{
             {"proxy"}, {"proxy", "serve"}, {"proxy", "serve", "--service-host", "h", "--port", "x"},
             {"proxy", "serve", "--service-host", "h", "--bogus"}}) {
        Child child(args);
        EXPECT_EQ(child.stop(0), 2) << args.back();  // signal 0 only waits for the exit
    }
}

}  // namespace
}  // namespace quilvex
