// A stand-in for the tunnel provider in the network helper's tests: the helper is told to serve
// this program, which asks for a tunnel through the provider's own adapter (HelperTunnelNetwork)
// or sends raw request fields.
//
//   network_helper_test_client SOCKET apply [--address A] [--route R] [--exclude E] [--dns D]
//                                           [--search DOMAIN] [--mtu N] [--release]
//       prints "up IFNAME mark=M" (and "dns SUMMARY" when DNS servers were set) and waits to be killed (or releases and prints "released"),
//       or "failed ERROR DETAIL"
//   network_helper_test_client SOCKET raw [--many-routes N] FIELD...
//       sends the fields as a request and prints the answer's fields, one a line
//   network_helper_test_client SOCKET stall BYTES
//       sends the first BYTES bytes of a request and no more, then prints the answer's fields
//       and "closed after MS ms" (counted from the connect) once the helper closes
#include "platform/HelperTunnelNetwork.h"

#include "NetworkHelperProtocol.h"
#include "Framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace quilvex;

namespace {

const char* errorName(TunnelNetworkError e) {
    switch (e) {
        case TunnelNetworkError::noTunDevice: return "noTunDevice";
        case TunnelNetworkError::settingsRefused: return "settingsRefused";
        case TunnelNetworkError::notPermitted: return "notPermitted";
        case TunnelNetworkError::busy: return "busy";
    }
    return "?";
}

int apply(const std::string& socket, int argc, char** argv) {
    TunnelNetworkSettings s;
    bool release = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--release") {
            release = true;
            continue;
        }
        if (i + 1 >= argc) return 2;
        std::string v = argv[++i];
        auto prefix = IpPrefix::parse(v);
        if (a == "--mtu") s.mtu = static_cast<std::uint32_t>(std::atoi(v.c_str()));
        else if (a == "--dns") s.dnsServers.push_back(boost::asio::ip::make_address(v));
        else if (a == "--search") s.dnsSearch.push_back(v);
        else if (!prefix) return 2;
        else if (a == "--address") s.addresses.push_back(*prefix);
        else if (a == "--route") s.routes.push_back(*prefix);
        else if (a == "--exclude") s.excludedRoutes.push_back(*prefix);
        else return 2;
    }
    HelperTunnelNetwork network(socket, std::chrono::seconds(20));
    auto result = network.apply(s);
    if (auto* failure = std::get_if<TunnelNetworkFailure>(&result)) {
        std::cout << "failed " << errorName(failure->error) << " " << failure->detail << std::endl;
        return 1;
    }
    auto& handles = std::get<TunnelHandles>(result);
    int mark = 0;
    socklen_t len = sizeof mark;
    ::getsockopt(handles.udp.get(), SOL_SOCKET, SO_MARK, &mark, &len);
    std::cout << "up " << handles.interfaceName << " mark=" << mark << std::endl;
    if (!handles.dns.empty()) std::cout << "dns " << handles.dns << std::endl;
    if (release) {
        network.release();
        std::cout << "released" << std::endl;
        return 0;
    }
    for (;;) ::pause();
}

int raw(const std::string& socket, int argc, char** argv) {
    std::vector<std::string> fields;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--many-routes" && i + 1 < argc) {
            int n = std::atoi(argv[++i]);
            for (int k = 0; k < n; ++k) {
                fields.emplace_back("route");
                fields.push_back("10." + std::to_string((k >> 16) & 255) + "." + std::to_string((k >> 8) & 255) + "." +
                                 std::to_string(k & 255) + "/32");
            }
            continue;
        }
        fields.push_back(a);
    }
    int fd = wire::connectTo(socket).release();
    if (fd < 0) return 1;
    (void)nethelper::sendFrame(fd, fields, {}, std::chrono::seconds(20));
    auto reply = nethelper::receiveFrame(fd, nethelper::kMaxReplyBytes, std::chrono::seconds(20));
    if (!reply) {
        std::cout << "no answer" << std::endl;
        return 1;
    }
    for (const auto& f : reply->fields) std::cout << f << "\n";
    for (int received : reply->fds) ::close(received);
    std::cout.flush();
    ::close(fd);
    return 0;
}

}  // namespace

int stall(const std::string& socket, std::size_t bytes) {
    const std::string frame = std::string("\0\0\0\x10", 4) + "apply\naddress\n10.8";
    auto start = std::chrono::steady_clock::now();
    int fd = wire::connectTo(socket).release();
    if (fd < 0) return 1;
    if (bytes > 0 && ::send(fd, frame.data(), std::min(bytes, frame.size()), MSG_NOSIGNAL) < 0) return 1;
    auto reply = nethelper::receiveFrame(fd, nethelper::kMaxReplyBytes, std::chrono::seconds(20));
    if (reply)
        for (const auto& f : reply->fields) std::cout << f << "\n";
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "closed after " << took.count() << " ms" << std::endl;
    ::close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[2];
    if (mode == "apply") return apply(argv[1], argc - 3, argv + 3);
    if (mode == "raw") return raw(argv[1], argc - 3, argv + 3);
    if (mode == "stall" && argc == 4) return stall(argv[1], std::strtoul(argv[3], nullptr, 10));
    return 2;
}
