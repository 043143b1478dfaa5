/*
 * Turns a peer endpoint into a UDP endpoint. Address literals convert directly; names go to
 * getaddrinfo on a detached thread while the caller polls an eventfd that thread signals and the
 * stop source's descriptor. Both sides hold the Lookup through a shared_ptr, so when the caller
 * returns on a stop or timeout the thread still writes into a live object. The mutex guards the
 * result, and the eventfd only says the thread has finished.
 */
#include "EndpointResolver.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

namespace quilvex::tunnel {

namespace {

struct Lookup {
    std::mutex mutex;
    std::optional<boost::asio::ip::udp::endpoint> result;
    // Nonblocking and close-on-exec. If eventfd fails, done is empty and resolution reports
    // notFound at once.
    UniqueFd done{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

}  // namespace

std::variant<boost::asio::ip::udp::endpoint, ResolveFailure> resolveEndpoint(const quilvex::Endpoint& endpoint,
                                                                              const StopSource& stop,
                                                                              std::chrono::milliseconds limit) {
    using udp = boost::asio::ip::udp;
    if (auto* v4 = std::get_if<boost::asio::ip::address_v4>(&endpoint.host)) return udp::endpoint(*v4, endpoint.port);
    if (auto* v6 = std::get_if<boost::asio::ip::address_v6>(&endpoint.host)) return udp::endpoint(*v6, endpoint.port);
    // Checked only for names, since literals need no wait.
    if (stop.requested()) return ResolveFailure::stopped;

    auto lookup = std::make_shared<Lookup>();
    if (!lookup->done) return ResolveFailure::notFound;
    // Host and port are copied into the thread, which may outlive this call and must not read
    // endpoint.
    std::string host = std::get<std::string>(endpoint.host);
    std::uint16_t port = endpoint.port;
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        // AI_ADDRCONFIG asks only for families the host has configured. No service is passed, so
        // the port is set from the endpoint below.
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            // The first IPv4 or IPv6 entry in the resolver's order is used; the rest are ignored.
            for (auto* a = list; a; a = a->ai_next) {
                std::optional<udp::endpoint> found;
                if (a->ai_family == AF_INET) {
                    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
                    // s_addr is in network order, while address_v4 takes a host-order integer,
                    // hence ntohl.
                    found = udp::endpoint(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
                } else if (a->ai_family == AF_INET6) {
                    auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
                    boost::asio::ip::address_v6::bytes_type bytes;
                    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
                    found = udp::endpoint(boost::asio::ip::address_v6(bytes), port);
                }
                if (found) {
                    std::lock_guard lock(lookup->mutex);
                    lookup->result = found;
                    break;
                }
            }
            ::freeaddrinfo(list);
        }
        // Written whether or not a result was found, so the waiter also wakes on a failed lookup
        // and reads notFound.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(lookup->done.get(), &one, sizeof one);
    }).detach();

    pollfd fds[2] = {{lookup->done.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed each round, so a poll restarted after EINTR does not
        // extend the total wait.
        if (left.count() <= 0) return ResolveFailure::notFound;
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ResolveFailure::notFound;
        // The stop is tested first, so when it arrives together with the answer the result is
        // stopped.
        if (fds[1].revents) return ResolveFailure::stopped;
        if (fds[0].revents) break;
    }
    // The lock pairs with the thread's, which has stored any result before signalling done.
    std::lock_guard lock(lookup->mutex);
    if (!lookup->result) return ResolveFailure::notFound;
    return *lookup->result;
}

}  // namespace quilvex::tunnel
