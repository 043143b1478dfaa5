#include "network/dns/DohForwarder.h"

#include "network/dns/DnsErrors.h"

#include <algorithm>

namespace quilvex::dns {

namespace {
// The key of messages forwarded without a sender; the local server's keys (an IPv4 address and
// a port) never reach it.
constexpr std::uint64_t kNoSender = ~std::uint64_t(0);
}  // namespace

// One message's way through its attempts. Touched only on the forwarder's queue.
struct DohForwarder::Flight {
    Bytes message;
    Completion done;
    std::uint64_t sender = kNoSender;
    bool placeReleased = false;  // under the forwarder's placesMutex_
    int attempt = 0;
    // Bumped whenever an attempt settles, so the loser of the race finds a stale token.
    std::uint64_t token = 0;
    bool finished = false;
    std::shared_ptr<DohTransport::Exchange> exchange;
    std::shared_ptr<Cancellable> timer;
};

std::shared_ptr<DohForwarder> DohForwarder::create(std::shared_ptr<Queue> queue,
                                                   std::shared_ptr<DohTransport> transport,
                                                   std::shared_ptr<ConnectivityWaiter> connectivity,
                                                   ForwarderSettings settings) {
    return std::shared_ptr<DohForwarder>(
        new DohForwarder(std::move(queue), std::move(transport), std::move(connectivity), settings));
}

DohForwarder::DohForwarder(std::shared_ptr<Queue> queue, std::shared_ptr<DohTransport> transport,
                           std::shared_ptr<ConnectivityWaiter> connectivity, ForwarderSettings settings)
    : queue_(std::move(queue)),
      transport_(std::move(transport)),
      connectivity_(std::move(connectivity)),
      settings_(settings),
      places_(settings.maxPending) {}

void DohForwarder::whenConnected(std::function<void(bool)> then) {
    // The waiter may answer on any thread or inline; the answer always comes back through
    // the queue so the flight is never touched elsewhere.
    connectivity_->waitUntilConnected([queue = queue_, then = std::move(then)](bool connected) mutable {
        queue->async([then = std::move(then), connected] { then(connected); });
    });
}

bool DohForwarder::wouldAdmit(std::optional<std::uint64_t> sender) const {
    std::lock_guard lock(placesMutex_);
    return places_.wouldAdmit(sender.value_or(kNoSender));
}

std::size_t DohForwarder::pending() const {
    std::lock_guard lock(placesMutex_);
    return places_.total();
}

bool DohForwarder::forward(Bytes message, Completion done, std::optional<std::uint64_t> sender) {
    auto f = std::make_shared<Flight>();
    f->message = std::move(message);
    f->done = std::move(done);
    f->sender = sender.value_or(kNoSender);
    std::shared_ptr<Flight> dropped;
    {
        std::lock_guard lock(placesMutex_);
        const auto admission = places_.admit(f->sender);
        if (!admission.admitted) return false;
        if (admission.evicted) {
            auto& theirs = flightsBySender_[*admission.evicted];
            dropped = std::move(theirs.front());
            theirs.pop_front();
            if (theirs.empty()) flightsBySender_.erase(*admission.evicted);
            dropped->placeReleased = true;
        }
        flightsBySender_[f->sender].push_back(f);
    }
    // The dropped message ends on the queue, never inside this call: its asker gets nothing.
    if (dropped) queue_->async([self = shared_from_this(), dropped] { self->finish(dropped, {}); });
    whenConnected([self = shared_from_this(), f](bool connected) {
        if (!connected) return self->finish(f, {});
        self->attempt(f, 1);
    });
    return true;
}

void DohForwarder::releasePlace(const std::shared_ptr<Flight>& f) {
    std::lock_guard lock(placesMutex_);
    if (f->placeReleased) return;
    f->placeReleased = true;
    places_.release(f->sender);
    auto it = flightsBySender_.find(f->sender);
    if (it == flightsBySender_.end()) return;
    auto& mine = it->second;
    // Messages mostly end in the order they came: found near the front.
    if (auto at = std::find(mine.begin(), mine.end(), f); at != mine.end()) mine.erase(at);
    if (mine.empty()) flightsBySender_.erase(it);
}

void DohForwarder::attempt(const std::shared_ptr<Flight>& f, int n) {
    if (f->finished) return;
    if (n > settings_.maxAttempts) return finish(f, {std::nullopt, allRetriesFailedError()});
    if (auto err = transport_->setupError()) return finish(f, {std::nullopt, *err});
    f->attempt = n;
    const std::uint64_t token = ++f->token;
    std::weak_ptr<DohForwarder> weak = weak_from_this();
    // The flight holds the exchange, so the exchange's callback holds the flight weakly; the
    // pending hard time-out keeps the flight alive meanwhile.
    std::weak_ptr<Flight> weakFlight = f;
    auto onDone = [weak, queue = queue_, weakFlight, token](DohResponse r) {
        queue->async([weak, weakFlight, token, r = std::move(r)]() mutable {
            auto self = weak.lock();
            auto f = weakFlight.lock();
            if (self && f) self->onResponse(f, token, std::move(r));
        });
    };
    // A retry never trusts the connection the failed attempt may have used.
    f->exchange = transport_->post(f->message, std::move(onDone),
                                   n == 1 ? DohTransport::Connection::Reuse : DohTransport::Connection::Fresh);
    f->timer = queue_->asyncAfter(settings_.attemptTimeoutStep * n, [weak, f, token] {
        if (auto self = weak.lock()) self->onHardTimeout(f, token);
    });
}

void DohForwarder::onResponse(const std::shared_ptr<Flight>& f, std::uint64_t token, DohResponse r) {
    if (f->finished || token != f->token) return;  // the time-out won this attempt
    ++f->token;
    if (f->timer) f->timer->cancel();
    f->timer.reset();
    f->exchange.reset();
    if (r.transportError || r.status != 200 || !r.body) return failAttempt(f);
    finish(f, {std::move(r.body), std::nullopt});
}

void DohForwarder::onHardTimeout(const std::shared_ptr<Flight>& f, std::uint64_t token) {
    if (f->finished || token != f->token) return;  // the response won this attempt
    ++f->token;
    f->timer.reset();
    if (f->exchange) f->exchange->cancelStalled();
    f->exchange.reset();
    failAttempt(f);
}

void DohForwarder::failAttempt(const std::shared_ptr<Flight>& f) {
    // No pause between attempts other than waiting for the network to be usable again.
    whenConnected([self = shared_from_this(), f](bool connected) {
        if (!connected) return self->finish(f, {});
        self->attempt(f, f->attempt + 1);
    });
}

void DohForwarder::finish(const std::shared_ptr<Flight>& f, ForwardResult result) {
    if (f->finished) return;
    f->finished = true;
    releasePlace(f);
    if (f->timer) f->timer->cancel();
    if (f->exchange) f->exchange->cancel();
    f->timer.reset();
    f->exchange.reset();
    auto done = std::move(f->done);
    if (done) done(std::move(result));
}

}  // namespace quilvex::dns
