/*
 * Runs a TCP relay on a background thread: each connection accepted on a loopback port gets its
 * own connection to upstreamPort, and a poll loop copies bytes between the two. freeze() marks the
 * links open at that moment as frozen; the loop then leaves their sockets out of poll, so they are
 * neither read, written nor closed until the relay is destroyed. A mutex guards the links and the
 * stop flag, and an eventfd wakes the poll whenever freeze() or the destructor changes them.
 */
#include "FreezingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quilvex::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Loops until every byte is sent; MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= std::size_t(w);
    }
    return true;
}

}  // namespace

struct FreezingRelay::Impl {
    // One relayed pair of sockets, client side and upstream side; both become -1 once closed.
    struct Link {
        int client, upstream;
        bool frozen = false;
    };
    std::uint16_t upstreamPort;
    int listener = -1, wake = -1;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<Link> links;
    bool stopping = false;
    // Atomic so connections() can read it without the mutex.
    std::atomic<int> accepted{0};
    std::thread thread;

    void run() {
        char buf[16384];
        for (;;) {
            // Rebuilt each round under the lock, so links frozen since the last round drop out;
            // index 0 is the listener, 1 the eventfd, and from 2 on owners[k-2] names the link and
            // direction.
            std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            std::vector<std::pair<std::size_t, bool>> owners;  // link index, from client
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                for (std::size_t i = 0; i < links.size(); ++i) {
                    if (links[i].frozen) continue;
                    fds.push_back({links[i].client, POLLIN, 0});
                    owners.emplace_back(i, true);
                    fds.push_back({links[i].upstream, POLLIN, 0});
                    owners.emplace_back(i, false);
                }
            }
            // No time-out: only socket activity or a write to the eventfd ends the wait.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            // Draining the eventfd counter keeps the next poll from returning at once.
            if (fds[1].revents) {
                std::uint64_t v;
                (void)!::read(wake, &v, sizeof v);
            }
            std::lock_guard lock(mutex);
            if (stopping) return;
            std::vector<std::size_t> closed;
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                auto [i, fromClient] = owners[k - 2];
                Link& l = links[i];
                // Skips a link frozen while poll waited, and one closed earlier in this round when
                // both its sockets were ready.
                if (l.frozen || l.client < 0) continue;
                ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
                // End of stream, a recv error or a failed forward closes both sides of the link.
                if (n <= 0 || !writeAll(fromClient ? l.upstream : l.client, buf, std::size_t(n))) {
                    ::close(l.client);
                    ::close(l.upstream);
                    l.client = l.upstream = -1;
                    closed.push_back(i);
                }
            }
            // Erased from the back so the indices still to erase stay valid.
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) links.erase(links.begin() + long(*it));
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = loopback(upstreamPort);
                // The upstream connect blocks; if it fails the client is dropped and not counted.
                if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(c);
                    ::close(u);
                    continue;
                }
                ++accepted;
                links.push_back({c, u});
            }
        }
    }
};

FreezingRelay::FreezingRelay(std::uint16_t upstreamPort) : impl_(std::make_unique<Impl>()) {
    impl_->upstreamPort = upstreamPort;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose; getsockname reads the chosen port back.
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("relay: cannot listen");
    impl_->port = ntohs(a.sin_port);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    // The thread gets the raw Impl, which the destructor keeps alive until join returns.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

FreezingRelay::~FreezingRelay() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    // Frozen links are still open here and are closed only after the thread has ended.
    impl_->thread.join();
    for (auto& l : impl_->links) {
        ::close(l.client);
        ::close(l.upstream);
    }
    ::close(impl_->listener);
    ::close(impl_->wake);
}

std::uint16_t FreezingRelay::port() const { return impl_->port; }

// Only links that exist now freeze; connections accepted later pass normally.
void FreezingRelay::freeze() {
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& l : impl_->links) l.frozen = true;
    }
    std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
}

int FreezingRelay::connections() const { return impl_->accepted; }

}  // namespace quilvex::testing
