/*
 * Carries one DNS message to the local server over a loopback UDP socket and reports whichever
 * comes first: the reply, a socket error or the timeout. run arms the timeout on the result queue
 * and posts start to the transport's home queue. start connects, sends and registers a read watch,
 * and onReadable takes one datagram. Every path ends in finish, which acts only once: it cancels
 * the timer, closes the socket on the home queue and posts done to the result queue.
 */
#include "network/dns/LocalDnsExchange.h"

#include "network/dns/LoopbackUdp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex::dns {

void LocalDnsExchange::run(const std::shared_ptr<DohTransport>& transport, std::uint16_t port, Bytes message,
                           std::chrono::milliseconds timeout, std::shared_ptr<Queue> resultQueue,
                           std::function<void(Outcome)> done) {
    auto exchange =
        std::shared_ptr<LocalDnsExchange>(new LocalDnsExchange(transport, std::move(resultQueue), std::move(done)));
    std::weak_ptr<LocalDnsExchange> weak = exchange;
    {
        // The timer holds the exchange only weakly; the home-queue task, and later the read watch,
        // keep it alive.
        auto timer = exchange->resultQueue_->asyncAfter(timeout, [weak] {
            if (auto e = weak.lock()) e->finish({std::nullopt, std::nullopt, true});
        });
        std::lock_guard lock(exchange->mutex_);
        exchange->timer_ = std::move(timer);
    }
    exchange->home_->async([exchange, port, message = std::move(message)] { exchange->start(port, message); });
}

LocalDnsExchange::LocalDnsExchange(const std::shared_ptr<DohTransport>& transport, std::shared_ptr<Queue> resultQueue,
                                   std::function<void(Outcome)> done)
    : transport_(transport),
      home_(transport->homeQueue()),
      resultQueue_(std::move(resultQueue)),
      done_(std::move(done)) {}

LocalDnsExchange::~LocalDnsExchange() {
    // Only when the home thread went away before the exchange ended.
    if (fd_ >= 0) ::close(fd_);
}

void LocalDnsExchange::start(std::uint16_t port, const Bytes& message) {
    auto transport = transport_.lock();
    // If the timeout has already fired or the transport is gone, no socket is opened.
    if (finished_ || !transport) return;
    fd_ = connectLoopbackUdp(port);
    if (fd_ < 0) return finish({std::nullopt, systemError(errno), false});
    // A datagram socket sends all or nothing, and a fresh one has room for 512 bytes.
    if (::send(fd_, message.data(), message.size(), 0) < 0) return finish({std::nullopt, systemError(errno), false});
    // The watch holds the exchange until finish() takes it away.
    transport->watchReadable(fd_, [self = shared_from_this()] { self->onReadable(); });
}

void LocalDnsExchange::onReadable() {
    if (finished_ || fd_ < 0) return;
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
        // A spurious wake-up or an interruption leaves the watch in place for the next datagram.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return finish({std::nullopt, systemError(errno), false});
    }
    // An empty datagram: the server closed the exchange without data.
    if (n == 0) return finish({});
    finish({Bytes(buffer_.begin(), buffer_.begin() + n), std::nullopt, false});
}

void LocalDnsExchange::finish(Outcome outcome) {
    // The atomic flag lets only the first of timer, error and reply through, whatever thread it
    // comes from.
    if (finished_.exchange(true)) return;
    std::shared_ptr<Cancellable> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(timer_);
    }
    if (timer) timer->cancel();
    // Unwatch and close run on the home queue, where watches may be changed. Unwatching releases
    // the closure that held the exchange.
    home_->async([self = shared_from_this()] {
        if (self->fd_ < 0) return;
        if (auto transport = self->transport_.lock()) transport->unwatch(self->fd_);
        ::close(self->fd_);
        self->fd_ = -1;
    });
    resultQueue_->async([done = std::move(done_), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

}  // namespace quilvex::dns
