/*
 * Runs the demo's tunnel peer in a network namespace named after this process. start checks root
 * rights and iproute2, then builds the namespace and veth pair with the ip command and opens the
 * DNS and probe sockets inside it. It forks `tunnel serve` under `ip netns exec` and waits for its
 * interface name. It then starts the output and DNS threads, and last installs the nftables exit,
 * whose failure is only reported. Impl holds each handle it made, and takeDown undoes them: the
 * child, the output thread, the DNS thread (woken by an eventfd), the sockets and the namespace.
 */
#include "DemoPeer.h"

#include "DemoState.h"
#include "DohAnswers.h"
#include "tunnel-config/keys/Keys.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace quilvex::demo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The veth pair's /30: the demo's side and the peer's side.
constexpr const char* kHostSide = "10.78.0.1";
// Also the endpoint address handed to clients and the DNS answer for the endpoint name.
constexpr const char* kPeerSide = "10.78.0.2";
constexpr const char* kPeerVeth = "qvxdp0";  // inside the peer's namespace, so never shared
// A namespace is named with this prefix plus the owning process ID, which removeLeftovers parses
// back.
constexpr const char* kNamespacePrefix = "quilvex-demo-";
const fs::path kNamedNamespaces = "/run/netns";
// The port a client's connection check knocks on at the tunnel server, after connecting.
constexpr std::uint16_t kProbePort = 22;

// Reads the effective capability set with the raw capget call. A capability number selects word
// cap / 32 and bit cap % 32, so CAP_SYS_ADMIN (21) is bit 21 of the first word. A failing call
// counts as lacking the capability.
bool hasCapability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// status stays -1 when the pipe, fork or wait fails, or when the program did not exit normally.
struct Ran {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs `argv` (found on PATH) to its end, its output collected.
Ran run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // The copies on descriptors 1 and 2 survive exec. execvp searches PATH, and exit code 127
    // marks a program that could not be run.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Ran r;
    char buf[1024];
    // Reads to end of file and retries interrupted reads. Unlike runScript, the output has no cap.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) r.output.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

std::string firstLine(std::string text) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

// Namespaces of demos that died without taking theirs down.
void removeLeftovers() {
    std::error_code ec;
    // A missing /run/netns only ends the loop through ec.
    for (fs::directory_iterator it(kNamedNamespaces, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kNamespacePrefix)) continue;
        char* rest = nullptr;
        long pid = std::strtol(name.c_str() + std::strlen(kNamespacePrefix), &rest, 10);
        // A namespace is deleted when its suffix is not a positive number, or when kill with
        // signal 0 reports that no such process exists. Any other kill error, such as a permission
        // error, keeps it. For example, "quilvex-demo-4321" is removed once process 4321 is gone.
        if (pid <= 0 || *rest || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)) run({"ip", "netns", "del", name});
    }
}

// A socket bound to `port` in the namespace, made by a thread that enters it (sockets keep the
// namespace they were made in). A stream socket is listening.
int socketIn(const std::string& ns, int type, std::uint16_t port, std::string& why) {
    int sock = -1;
    // A separate thread enters the namespace, so the caller's thread keeps its own namespace, and
    // the socket stays in the peer's namespace after the thread ends. Capturing by reference is
    // valid because join waits for the thread.
    std::thread([&] {
        int nsFd = ::open((kNamedNamespaces / ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
            why = std::string("cannot enter the peer's namespace: ") + std::strerror(errno);
        } else {
            sock = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            // The zeroed address binds every address of the namespace, including the tunnel
            // address once the device exists.
            if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
                (type == SOCK_STREAM && ::listen(sock, 16) != 0)) {
                why = "cannot bind the peer's port " + std::to_string(port) + ": " + std::strerror(errno);
                if (sock >= 0) ::close(sock);
                sock = -1;
            }
        }
        if (nsFd >= 0) ::close(nsFd);
    }).join();
    return sock;
}

}  // namespace

struct DemoPeer::Impl {
    PeerOptions options;
    std::string ns = kNamespacePrefix + std::to_string(::getpid());
    std::string hostVeth = "qvxd" + std::to_string(::getpid());
    // Set as soon as `ip netns add` succeeds, so takeDown deletes the namespace only when this
    // object made it, even if it is half built.
    bool namespaceMade = false;
    pid_t serve = -1;
    int serveOut = -1;
    int dns = -1;
    int probe = -1;  // the tunnel server's TCP port the client knocks on after connecting
    int wake = -1;   // eventfd: ends the DNS thread
    std::thread dnsThread, outputThread;
    bool stopped = false;

    // Runs a command inside the namespace through `ip netns exec`. On failure, `why` names the
    // command and the first line of its output.
    bool inNamespace(const std::vector<std::string>& argv, std::string& why) {
        std::vector<std::string> all{"ip", "netns", "exec", ns};
        all.insert(all.end(), argv.begin(), argv.end());
        auto r = run(all);
        if (r.status != 0) why = argv.front() + ": " + firstLine(r.output);
        return r.status == 0;
    }

    bool makeNamespace(std::string& why) {
        removeLeftovers();
        auto step = [&](std::vector<std::string> argv) {
            auto r = run(argv);
            if (r.status != 0) why = "ip " + argv[1] + ": " + firstLine(r.output);
            return r.status == 0;
        };
        // Each step runs only if the one before succeeded. The peer's veth end is created directly
        // inside the namespace and the host end gets the .1/30 address. The namespace's default
        // route points back through that end, which is how masqueraded exit traffic reaches the
        // demo's side.
        if (!step({"ip", "netns", "add", ns})) return false;
        namespaceMade = true;
        return step({"ip", "link", "add", hostVeth, "type", "veth", "peer", "name", kPeerVeth, "netns", ns}) &&
               step({"ip", "addr", "add", std::string(kHostSide) + "/30", "dev", hostVeth}) &&
               step({"ip", "link", "set", hostVeth, "up"}) && step({"ip", "-n", ns, "link", "set", "lo", "up"}) &&
               step({"ip", "-n", ns, "addr", "add", std::string(kPeerSide) + "/30", "dev", kPeerVeth}) &&
               step({"ip", "-n", ns, "link", "set", kPeerVeth, "up"}) &&
               step({"ip", "-n", ns, "route", "add", "default", "via", kHostSide});
    }

    // The exit: forwarding on, the tunnel's traffic masqueraded to the veth address, DNS to any
    // server answered by the peer itself. Without nftables the peer still answers on its
    // tunnel address; only the exit is missing, which the banner says.
    bool makeExit(const std::string& tunDevice, std::string& why) {
        // Appending "1" to kTunnelNetwork gives the peer's tunnel address, the same .1 that
        // serveConfig assigns.
        std::string tunnel = std::string(kTunnelNetwork) + "1";
        // The steps run in order, each only if the one before succeeded. The prerouting rule
        // redirects UDP port 53 arriving on the tunnel device to the peer's tunnel address, where
        // the DNS socket bound to every address answers it.
        return inNamespace({"sysctl", "-qw", "net.ipv4.ip_forward=1"}, why) &&
               inNamespace({"nft", "add", "table", "ip", "quilvex_demo"}, why) &&
               inNamespace({"nft", "add chain ip quilvex_demo post { type nat hook postrouting priority srcnat; }"}, why) &&
               inNamespace({"nft", "add rule ip quilvex_demo post oifname", kPeerVeth, "masquerade"}, why) &&
               inNamespace({"nft", "add chain ip quilvex_demo pre { type nat hook prerouting priority dstnat; }"}, why) &&
               inNamespace({"nft", "add rule ip quilvex_demo pre iifname", tunDevice, "udp dport 53 dnat to", tunnel}, why);
    }

    // Builds the serve configuration: the interface section with the peer's key, port and .1/24
    // address, then one peer section per client. Each client's public key is derived from its
    // private key. A key that fails to parse is skipped but keeps its slot, so client 3 is .5 even
    // when client 1 is bad.
    std::string serveConfig() const {
        std::string text = "[Interface]\nPrivateKey = " + options.serverKey + "\nListenPort = " + std::to_string(kTunnelPort) +
                           "\nAddress = " + kTunnelNetwork + "1/24\n";
        for (std::size_t i = 0; i < options.clientKeys.size(); ++i) {
            auto key = PrivateKey::fromBase64(options.clientKeys[i]);
            if (!key) continue;
            text += "\n[Peer]\nPublicKey = " + key->derivedPublicKey().base64Text() + "\nAllowedIPs = " + kTunnelNetwork +
                    std::to_string(i + 2) + "/32\n";
        }
        return text;
    }

    // `tunnel serve` in the namespace; its configuration (the peer's private key) goes through an
    // anonymous memory file, never a file on disk. Returns the TUN device's name.
    std::optional<std::string> startServe(std::string& why) {
        std::string config = serveConfig();
        // Without MFD_CLOEXEC the descriptor survives exec, so the child can open it as /dev/fd/N.
        int memFd = ::memfd_create("demo-peer.conf", 0);  // inherited by the child on purpose
        bool written = memFd >= 0 && ::write(memFd, config.data(), config.size()) == ssize_t(config.size());
        // The plain text copy is wiped once written, whether or not the write succeeded.
        OPENSSL_cleanse(config.data(), config.size());
        if (!written) {
            why = "cannot hand the peer its configuration";
            if (memFd >= 0) ::close(memFd);
            return std::nullopt;
        }
        std::vector<std::string> argv{"ip", "netns", "exec", ns, options.quilvexctl.string(), "tunnel", "serve",
                                      "/dev/fd/" + std::to_string(memFd)};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ::close(memFd);
            why = "no pipe";
            return std::nullopt;
        }
        serve = ::fork();
        if (serve == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        ::close(memFd);
        // The read end stays open after the banner so forwardOutput can keep draining it.
        serveOut = fds[0];
        // On fork failure the read end is already stored in serveOut and takeDown closes it.
        if (serve < 0) {
            why = "cannot start tunnel serve";
            return std::nullopt;
        }
        // Its banner ends with "interface: NAME".
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            // The name runs from just after "interface: " (11 characters) to the end of that line,
            // so "...interface: tun3\n" gives "tun3". Only a complete line counts.
            if (auto at = out.find("interface: "); at != std::string::npos && out.find('\n', at) != std::string::npos)
                return out.substr(at + 11, out.find('\n', at) - at - 11);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{serveOut, POLLIN, 0};
            char buf[512];
            // Each poll waits for what is left of the 20 seconds. A timeout, poll error, end of
            // file or read error all give n <= 0 and fail with the first line printed so far.
            ssize_t n = left.count() > 0 && ::poll(&p, 1, int(left.count())) == 1 ? ::read(serveOut, buf, sizeof buf) : 0;
            if (n <= 0) {
                why = "tunnel serve did not start: " + firstLine(out);
                return std::nullopt;
            }
            out.append(buf, std::size_t(n));
        }
    }

    // Whatever the peer says later (absorbed failures) goes to our standard error.
    void forwardOutput() {
        // Copies the child's output until end of file or a read error. takeDown joins this thread
        // only after the child has been reaped.
        outputThread = std::thread([fd = serveOut] {
            char buf[512];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) std::cerr.write(buf, n).flush();
        });
    }

    void serveDns() {
        DohZone zone;
        zone.domain = options.domain;
        zone.hosts.emplace_back(options.endpointName, kPeerSide);
        // The zone is copied into the thread, but dns, wake and probe are read through `this`, so
        // they must stay open until the thread is joined.
        dnsThread = std::thread([this, zone] {
            std::vector<std::uint8_t> buf(1500);
            for (;;) {
                // One wait covers the DNS socket, the eventfd that ends the thread, and the probe
                // listener.
                pollfd p[3] = {{dns, POLLIN, 0}, {wake, POLLIN, 0}, {probe, POLLIN, 0}};
                if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
                // Any event on the eventfd ends the thread before more queries or knocks are
                // handled.
                if (p[1].revents) return;
                // A knock on the server's port: accepted and closed, as a server's SSH port would.
                if (p[2].revents & POLLIN)
                    if (int c = ::accept4(probe, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
                if (!(p[0].revents & POLLIN)) continue;
                sockaddr_storage from{};
                socklen_t fromLen = sizeof from;
                ssize_t n = ::recvfrom(dns, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n <= 0) continue;
                // Each datagram of up to 1500 bytes is answered on its own; a query answerQuery
                // gives nothing for gets no reply.
                auto answer = answerQuery(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), zone);
                if (answer) ::sendto(dns, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    }

    void takeDown() {
        // Both stop and the destructor call this, so the flag makes every later call do nothing.
        if (stopped) return;
        stopped = true;
        // Sends SIGTERM first and polls every 20 ms for up to 5 seconds, then sends SIGKILL and
        // waits without a time limit.
        if (serve > 0) {
            ::kill(serve, SIGTERM);
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (::waitpid(serve, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(serve, SIGKILL);
                    ::waitpid(serve, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        // Joined before serveOut is closed, so the thread never reads from a closed or reused
        // descriptor.
        if (outputThread.joinable()) outputThread.join();
        if (serveOut >= 0) ::close(serveOut);
        // Writing 1 to the eventfd wakes the DNS thread's poll, so the thread returns and the join
        // below finishes.
        if (wake >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
        }
        if (dnsThread.joinable()) dnsThread.join();
        // The sockets and the eventfd are closed only after the DNS thread has stopped using them.
        for (int fd : {dns, probe, wake})
            if (fd >= 0) ::close(fd);
        // The veth pair goes with the namespace.
        if (namespaceMade) run({"ip", "netns", "del", ns});
    }
};

const char* const DemoPeer::kEndpointAddress = kPeerSide;

// Returns the first missing requirement, checking capabilities before iproute2.
std::optional<std::string> DemoPeer::cannotRun() {
    if (!hasCapability(CAP_SYS_ADMIN) || !hasCapability(CAP_NET_ADMIN))
        return "its network namespace needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN); run the demo service as root";
    if (run({"ip", "-V"}).status != 0) return "iproute2 (ip) is missing";
    return std::nullopt;
}

// Each early return destroys `peer`, whose destructor runs takeDown and undoes whatever was
// already made.
std::unique_ptr<DemoPeer> DemoPeer::start(const PeerOptions& options, std::string& why) {
    if (auto reason = cannotRun()) {
        why = *reason;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::unique_ptr<DemoPeer> peer(new DemoPeer(std::move(impl)));
    Impl& s = *peer->impl_;
    if (!s.makeNamespace(why)) return nullptr;
    // The probe socket is tried only after the DNS socket succeeded, so `why` keeps the first
    // failure.
    s.dns = socketIn(s.ns, SOCK_DGRAM, 53, why);
    if (s.dns >= 0) s.probe = socketIn(s.ns, SOCK_STREAM, kProbePort, why);
    s.wake = ::eventfd(0, EFD_CLOEXEC);
    if (s.dns < 0 || s.probe < 0 || s.wake < 0) return nullptr;
    auto device = s.startServe(why);
    if (!device) return nullptr;
    s.forwardOutput();
    s.serveDns();
    // The exit is optional: a failure is printed and the peer is still returned, since ping and
    // DNS work without it.
    std::string exitWhy;
    if (!s.makeExit(*device, exitWhy))
        std::cerr << "quilvex-demo-service: the tunnel peer answers, but is no exit: " << exitWhy << "\n";
    return peer;
}

DemoPeer::DemoPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DemoPeer::~DemoPeer() { stop(); }
void DemoPeer::stop() { impl_->takeDown(); }
std::string DemoPeer::endpointAddress() const { return kPeerSide; }
std::string DemoPeer::tunnelAddress() const { return std::string(kTunnelNetwork) + "1"; }
const std::string& DemoPeer::namespaceName() const { return impl_->ns; }

}  // namespace quilvex::demo
