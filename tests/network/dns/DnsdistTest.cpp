// The resolver against real peers: dnsdist from Debian as the DoH server (HTTP/2 and
// HTTP/1.1) on loopback with a test CA made here, kdig and dig as clients of the local
// server, and the quilvexctl commands.
#include "FreezingRelay.h"
#include "TestPki.h"
#include "fakes/TempDir.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsErrors.h"
#include "network/dns/DohForwarder.h"
#include "network/dns/LocalDNSProxy.h"
#include "platform/Queue.h"
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

namespace quilvex::dns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with its standard output on a pipe.
struct Child {
    // -1 marks "no child": stop() and the destructor then do nothing, and a moved-from Child holds
    // -1 in both fields.
    pid_t pid = -1;
    int out = -1;

    Child() = default;
    // Moving hands over the process and the pipe, so only one Child ever kills and reaps a given
    // pid.
    Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
    Child& operator=(Child&& o) noexcept {
        // The child this object already held is killed and reaped first, so assigning over it
        // leaves no stray process or open pipe.
        stop(SIGKILL);
        pid = std::exchange(o.pid, -1);
        out = std::exchange(o.out, -1);
        return *this;
    }

    // Forks and execs argv with stdout on a pipe that readLine() reads, and stderr truncated into
    // `log`; throws only if the pipe cannot be made. If exec fails the child exits with 127, which
    // stop() then reports.
    static Child spawn(const std::vector<std::string>& argv, const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(fds[1], 1);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(fds[0]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end; because the write end is closed here, readLine()
        // sees end of file once the child exits.
        c.out = fds[0];
        return c;
    }
    // Reads one byte at a time so nothing after the newline is consumed; returns the line without
    // the newline, or what was read so far at end of file or on a read error.
    std::string readLine() {
        std::string line;
        char ch;
        while (::read(out, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }
    // Sends sig, waits for the child and closes the pipe; returns the exit code, or 128 plus the
    // signal number if the child died of a signal, and -1 when there is no child.
    int stop(int sig) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // SIGKILL on destruction, so a failing ASSERT never leaves dnsdist or a serve process running.
    ~Child() { stop(SIGKILL); }
};

struct Output {
    int status;
    std::string out, err;
};

// Runs cmd through the shell with stdout and stderr redirected to files in a temporary directory,
// then reads both back; status is the exit code, or -1 if the shell did not exit normally.
Output runTool(const std::string& cmd) {
    testing::TempDir tmp;
    auto outFile = tmp / "out", errFile = tmp / "err";
    int rc = std::system((cmd + " >" + outFile.string() + " 2>" + errFile.string()).c_str());
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(outFile), slurp(errFile)};
}

bool tcpAccepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// dnsdist answering by itself: www.example.test A 192.0.2.10 (TTL 300), alias.example.test
// a CNAME, everything else NXDOMAIN. No upstream, no security poll.
class Dnsdist {
public:
    // Writes a config into dir, starts dnsdist on it and polls the DoH port every 10 ms for up to
    // 1000 tries (about 10 s); if it still refuses, the constructor throws and the Child member
    // kills the process.
    explicit Dnsdist(const testing::TestPki& pki, const fs::path& dir) {
        dnsPort_ = testing::freeUdpAndTcpPort();
        dohPort_ = testing::freeUdpAndTcpPort();
        auto conf = dir / "dnsdist.conf";
        // Rules are tried in order, so the catch-all NXDOMAIN rule must stay last or it would
        // shadow the two spoofed names.
        std::ofstream(conf) << "setSecurityPollSuffix('')\n"
                            << "setLocal('127.0.0.1:" << dnsPort_ << "')\n"
                            << "addDOHLocal('127.0.0.1:" << dohPort_ << "', '" << pki.serverCert.string() << "', '"
                            << pki.serverKey.string() << "', '/dns-query')\n"
                            << "addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.10'}, {ttl=300}))\n"
                            << "addAction(QNameRule('alias.example.test.'), SpoofCNAMEAction('www.example.test.'))\n"
                            << "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n";
        // dnsdist's stderr goes to dnsdist.log in dir, the place to look when the start-up check
        // throws.
        child_ = Child::spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", conf.string()}, dir / "dnsdist.log");
        for (int i = 0; i < 1000 && !tcpAccepts(dohPort_); ++i) std::this_thread::sleep_for(10ms);
        if (!tcpAccepts(dohPort_)) throw std::runtime_error("dnsdist did not start");
    }
    // The path must match the one given to addDOHLocal above.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(dohPort_) + "/dns-query"; }
    std::uint16_t dnsPort() const { return dnsPort_; }
    std::uint16_t dohPort() const { return dohPort_; }

private:
    std::uint16_t dnsPort_, dohPort_;
    Child child_;
};

class DnsdistTest : public ::testing::Test {
protected:
    // One dnsdist, CA and directory serve every test of the suite; they live on the heap so their
    // lifetime follows SetUpTestSuite and TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        pki_ = new testing::TestPki(testing::TestPki::create(dir_->path()));
        dnsdist_ = new Dnsdist(*pki_, dir_->path());
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: dnsdist is killed before the certificate files and the
        // directory it reads are removed.
        delete dnsdist_;
        delete pki_;
        delete dir_;
    }
    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::TestPki* pki_ = nullptr;
    static inline Dnsdist* dnsdist_ = nullptr;

    // The quilvexctl binary inside the built app bundle under QUILVEX_APP_DIR.
    static std::string tool() { return std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl"; }
    // Points a command at the suite's dnsdist and makes it trust the test CA; starts with a space
    // so it can follow a name directly.
    static std::string trustArgs() { return " --doh-url " + dnsdist_->url() + " --ca-file " + pki_->caCert.string(); }
};

// Each TEST_P below runs once per HTTP version given in INSTANTIATE_TEST_SUITE_P.
class ThroughLocalServer : public DnsdistTest, public ::testing::WithParamInterface<CurlDohSettings::Http> {
protected:
    AsioQueues queues{2};
    ProcessState state;
    std::shared_ptr<LocalDNSProxy> proxy;

    // Builds a real LocalDNSProxy on CurlDohTransport aimed at dnsdist, with the probe set to the
    // spoofed name, then waits up to 500 × 10 ms for the first refresh to fill cachedIP; a
    // time-out here does not fail, RefreshFillsTheCache does.
    void SetUp() override {
        CurlDohSettings s;
        s.url = dnsdist_->url();
        s.trust.caFile = pki_->caCert.string();
        s.http = GetParam();
        LocalDNSProxySettings ps;
        ps.probeDomain = "www.example.test";
        proxy = LocalDNSProxy::create(queues, state, SystemRandom::shared(), std::make_shared<AssumeConnected>(),
                                      std::make_shared<CurlDohTransport>(s), ps);
        ASSERT_TRUE(proxy->startLocalDNS());
        for (int i = 0; i < 500 && state.cachedIP.load().empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    // The proxy goes first so none of its work is still queued when the queues shut down.
    void TearDown() override {
        proxy.reset();
        queues.shutdown();
    }
    // Dereferences the optional port, so it is valid only after startLocalDNS() succeeded in
    // SetUp.
    std::string port() { return std::to_string(*proxy->serverPort()); }
};

TEST_P(ThroughLocalServer, RefreshFillsTheCache) {
    EXPECT_EQ(state.cachedIP.load(), "192.0.2.10");
    EXPECT_EQ(state.cachedTTL.load(), 300u);
}

TEST_P(ThroughLocalServer, KdigAndDigGetTheAnswer) {
    auto k = runTool("kdig @127.0.0.1 -p " + port() + " www.example.test A +short +retry=0 +timeout=5");
    EXPECT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, "192.0.2.10\n");
    auto d = runTool("dig @127.0.0.1 -p " + port() + " www.example.test A +tries=1 +time=5");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("status: NOERROR"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("192.0.2.10"), std::string::npos) << d.out;
    // The catch-all rule answers NXDOMAIN, and the proxy passes that answer to the client
    // unchanged.
    auto nx = runTool("kdig @127.0.0.1 -p " + port() + " nothing.example.test A +retry=0 +timeout=5");
    EXPECT_NE(nx.out.find("NXDOMAIN"), std::string::npos) << nx.out;
}

TEST_P(ThroughLocalServer, QueryDnsAndHealthCheck) {
    // The callbacks run on the proxy's queues, so results come back through promises and get()
    // blocks the test thread until each one arrives.
    std::promise<std::tuple<std::optional<std::string>, std::optional<std::uint32_t>, std::optional<Error>>> p1, p2;
    proxy->queryDNS("www.example.test", [&p1](auto a, auto t, auto e) { p1.set_value({a, t, e}); });
    proxy->queryDNS("alias.example.test", [&p2](auto a, auto t, auto e) { p2.set_value({a, t, e}); });
    auto [addr, ttl, err] = p1.get_future().get();
    EXPECT_EQ(addr, "192.0.2.10");
    EXPECT_EQ(ttl, 300u);
    EXPECT_FALSE(err);
    auto [addr2, ttl2, err2] = p2.get_future().get();
    EXPECT_FALSE(addr2);
    // The alias answer starts with a CNAME record, so queryDNS reports parseError instead of an
    // address.
    EXPECT_EQ(err2, parseError());

    std::promise<bool> health;
    // A health check through the real stack, given 2 s.
    proxy->performHealthCheck(2s, [&health](bool ok) { health.set_value(ok); });
    EXPECT_TRUE(health.get_future().get());
}

INSTANTIATE_TEST_SUITE_P(Http, ThroughLocalServer,
                         ::testing::Values(CurlDohSettings::Http::Version2, CurlDohSettings::Http::Version1_1),
                         [](const auto& info) {
                             // Names the instances Http2 and Http1_1 in test output.
                             return info.param == CurlDohSettings::Http::Version2 ? "Http2" : "Http1_1";
                         });

// The path under an open connection goes silent (a route change as the tunnel comes up, a
// black hole): the retry must not go down the same connection, and later queries must not
// either. With HTTP/2 every exchange shares one connection, so this is where it bites.
TEST_F(DnsdistTest, AStalledConnectionIsNeitherRetriedNorReused) {
    // Both versions in one test, each with its own relay, transport and forwarder, so connection
    // counts start at zero each time.
    for (auto http : {CurlDohSettings::Http::Version2, CurlDohSettings::Http::Version1_1}) {
        SCOPED_TRACE(http == CurlDohSettings::Http::Version2 ? "HTTP/2" : "HTTP/1.1");
        testing::FreezingRelay relay(dnsdist_->dohPort());
        CurlDohSettings s;
        s.url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/dns-query";
        s.trust.caFile = pki_->caCert.string();
        s.http = http;
        auto transport = std::make_shared<CurlDohTransport>(s);
        ForwarderSettings fs;
        // Short attempt time-outs, so the attempt stuck on the frozen connection gives up well
        // inside the 10 s wait below.
        fs.attemptTimeoutStep = 400ms;
        auto forwarder =
            DohForwarder::create(transport->homeQueue(), transport, std::make_shared<AssumeConnected>(), fs);
        // Forwards one query with the given id and waits up to 10 s of real time; nullopt means no
        // result in time or a result without an answer.
        auto resolve = [&](std::uint16_t id) -> std::optional<ARecord> {
            auto promise = std::make_shared<std::promise<ForwardResult>>();
            auto future = promise->get_future();
            EXPECT_TRUE(forwarder->forward(*buildQuery("www.example.test", id),
                                           [promise](ForwardResult r) { promise->set_value(std::move(r)); }));
            if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
            auto r = future.get();
            return r.answer ? parseAResponse(*r.answer) : std::nullopt;
        };

        EXPECT_EQ(resolve(1), (ARecord{"192.0.2.10", 300}));
        // The first exchange opened the only connection so far.
        EXPECT_EQ(relay.connections(), 1);
        // From here the first connection passes nothing either way yet stays open, so only the
        // attempt time-out can end attempt 1.
        relay.freeze();
        // Attempt 1 stalls on the frozen connection; attempt 2 opens a new one.
        EXPECT_EQ(resolve(2), (ARecord{"192.0.2.10", 300}));
        EXPECT_EQ(relay.connections(), 2);
        // The next query goes down the new connection at once: no third connection.
        EXPECT_EQ(resolve(3), (ARecord{"192.0.2.10", 300}));
        EXPECT_EQ(relay.connections(), 2);
    }
}

TEST_F(DnsdistTest, ResolveCommand) {
    // Expected exit status and exact stdout and stderr of `quilvexctl dns resolve` for each
    // argument string.
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"www.example.test" + trustArgs(), 0, "192.0.2.10 300\n", ""},
        {"alias.example.test" + trustArgs(), 1, "", "error: LocalDNSProxy 3 Failed to parse DNS response\n"},
        {"nothing.example.test" + trustArgs(), 1, "", "error: LocalDNSProxy 3 Failed to parse DNS response\n"},
        {"www.example.test --doh-url " + dnsdist_->url() + " --pin-cert " + pki_->serverCert.string(), 0,
         "192.0.2.10 300\n", ""},
        {"www.example.test --doh-url " + dnsdist_->url() + " --pin-cert " + pki_->selfSignedCert.string(), 1, "",
         "error: DoHError -5 All DoH retries failed\n"},
        {"www.example.test --doh-url " + dnsdist_->url() + " --ca-file " + pki_->otherCaCert.string(), 1, "",
         "error: DoHError -5 All DoH retries failed\n"},
        {"www.example.test --doh-url " + dnsdist_->url() + " --pin-cert /nonexistent.pem", 1, "",
         "error: DoHError -4 Failed to create certificate pool\n"},
    };
    // The alias and NXDOMAIN cases both end in a parse error; a pin other than dnsdist's
    // certificate, or a CA that did not sign it, fails every attempt; an unreadable pin file fails
    // before any attempt.
    for (const auto& c : cases) {
        auto r = runTool(tool() + " dns resolve " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // Each of these argument lists must end with exit status 2.
    for (const char* bad : {"", "www.example.test", "www.example.test --doh-url http://127.0.0.1/dns-query",
                            "a b --doh-url https://127.0.0.1/", "www.example.test --doh-url https://127.0.0.1/ "
                                                                "--ca-file x --pin-cert y"}) {
        EXPECT_EQ(runTool(tool() + " dns resolve " + bad).status, 2) << bad;
    }
}

TEST_F(DnsdistTest, ServeCommandListensAndStopsOnSignals) {
    // Either signal must end serve with exit status 0.
    for (int sig : {SIGTERM, SIGINT}) {
        auto child = Child::spawn({tool(), "dns", "serve", "--doh-url", dnsdist_->url(), "--ca-file",
                                   pki_->caCert.string()},
                                  dir_->path() / "serve.log");
        std::string line = child.readLine();
        ASSERT_TRUE(line.starts_with("listening 127.0.0.1:")) << line;
        std::string port = line.substr(std::string("listening 127.0.0.1:").size());
        auto k = runTool("kdig @127.0.0.1 -p " + port + " www.example.test A +short +retry=0 +timeout=5");
        EXPECT_EQ(k.out, "192.0.2.10\n");
        EXPECT_EQ(child.stop(sig), 0) << "signal " << sig;
    }
    // A given port, and a port that is taken.
    std::uint16_t port = testing::freeUdpAndTcpPort();
    // With --port the server must listen on exactly that port, which its first line confirms.
    auto child = Child::spawn({tool(), "dns", "serve", "--doh-url", dnsdist_->url(), "--ca-file",
                               pki_->caCert.string(), "--port", std::to_string(port)},
                              dir_->path() / "serve.log");
    EXPECT_EQ(child.readLine(), "listening 127.0.0.1:" + std::to_string(port));
    // A second serve on the same port must fail with status 1 and the message below while the
    // first keeps running.
    auto taken = runTool(tool() + " dns serve" + trustArgs() + " --port " + std::to_string(port));
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "error: cannot listen on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(child.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quilvex::dns
