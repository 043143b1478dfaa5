#pragma once
// Forwards one DNS message to the DoH endpoint with bounded attempts. Attempt n races the
// request against a hard time-out of n x `attemptTimeoutStep` (3, 6, 9 s by default); a
// failed attempt (transport error, non-200, no body, time-out) waits for connectivity and
// tries again, up to `maxAttempts`. The exchange ends with the answer, with an error, or
// with neither when connectivity was reported lost.
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/DohTransport.h"
#include "platform/Queue.h"

#include <chrono>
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
    // connectivity wait never ends.
    void forward(Bytes message, Completion done);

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

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<DohTransport> transport_;
    std::shared_ptr<ConnectivityWaiter> connectivity_;
    ForwarderSettings settings_;
};

}  // namespace quilvex::dns
