#pragma once
// Forwards one DNS message to the DoH endpoint with bounded attempts. Attempt n races the
// request against a hard time-out of n x `attemptTimeoutStep` (3, 6, 9 s by default); a
// failed attempt (transport error, non-200, no body, time-out) waits for connectivity and
// tries again, up to `maxAttempts`. The exchange ends with the answer, with an error, or
// with neither when connectivity was reported lost. Attempts after the first go down a fresh
// connection, and an attempt that timed out marks its connection dead: on a black-holed path
// a kept HTTP/2 connection would otherwise swallow every retry.
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/DohTransport.h"
#include "network/dns/PendingShares.h"
#include "platform/Queue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <functional>
#include <memory>
#include <optional>

namespace quilvex::dns {

struct ForwardResult {
    std::optional<Bytes> answer;  // the DoH body, passed on unchanged (may be empty)
    std::optional<Error> error;   // "All DoH retries failed", or the transport's setup error
};

struct ForwarderSettings {
    int maxAttempts = 3;
    std::chrono::milliseconds attemptTimeoutStep{3000};
    // Messages in progress at once (waiting for connectivity or in an attempt): a flood of
    // queries must not grow the process without bound. Any local user can write to the local
    // DNS server, so at the bound room is made by dropping the oldest message of the sender
    // holding the most (PendingShares); a message of that sender itself is refused, and its
    // asker retries as DNS clients do. Below the bound one sender may hold every place.
    std::size_t maxPending = 256;
};

class DohForwarder : public std::enable_shared_from_this<DohForwarder> {
public:
    using Completion = std::function<void(ForwardResult)>;

    // `queue` must be serial: every exchange's state changes there, and `done` runs there.
    static std::shared_ptr<DohForwarder> create(std::shared_ptr<Queue> queue,
                                                std::shared_ptr<DohTransport> transport,
                                                std::shared_ptr<ConnectivityWaiter> connectivity,
                                                ForwarderSettings settings = {});

    // Waits for connectivity, then runs attempt 1. `done` runs exactly once, unless the
    // connectivity wait never ends; a message dropped to make room for another sender's ends
    // with neither answer nor error. False (and `done` never runs) when `maxPending` messages
    // are in progress and `sender` (a key the caller chooses; absent: one key for all such
    // messages) holds as many as any sender. Any thread.
    [[nodiscard]] bool forward(Bytes message, Completion done, std::optional<std::uint64_t> sender = std::nullopt);
    // Whether forward() would take a message of `sender` now: a flood's datagrams are shed for
    // this look alone, before anything is copied for them.
    bool wouldAdmit(std::optional<std::uint64_t> sender) const;
    std::size_t pending() const;

    const ForwarderSettings& settings() const { return settings_; }

private:
    struct Flight;
    DohForwarder(std::shared_ptr<Queue> queue, std::shared_ptr<DohTransport> transport,
                 std::shared_ptr<ConnectivityWaiter> connectivity, ForwarderSettings settings);
    void attempt(const std::shared_ptr<Flight>& f, int n);
    void onResponse(const std::shared_ptr<Flight>& f, std::uint64_t token, DohResponse r);
    void onHardTimeout(const std::shared_ptr<Flight>& f, std::uint64_t token);
    void failAttempt(const std::shared_ptr<Flight>& f);
    void finish(const std::shared_ptr<Flight>& f, ForwardResult result);
    void whenConnected(std::function<void(bool)> then);
    void releasePlace(const std::shared_ptr<Flight>& f);

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<DohTransport> transport_;
    std::shared_ptr<ConnectivityWaiter> connectivity_;
    ForwarderSettings settings_;
    mutable std::mutex placesMutex_;
    PendingShares places_;  // under placesMutex_
    // Each sender's messages in progress, oldest first: the one to drop when room is made.
    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<Flight>>> flightsBySender_;  // under placesMutex_
};

}  // namespace quilvex::dns
