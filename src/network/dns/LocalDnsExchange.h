#pragma once
// One message sent to the local DNS server from a fresh socket and one answer read back (at
// most 512 bytes), the way queryDNS and the health check ask it. The socket lives on the DoH
// transport's home thread, next to the server; the time-out runs on `resultQueue`'s clock, and
// the outcome is delivered there, exactly once.
#include "network/dns/DohTransport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quilvex::dns {

class LocalDnsExchange final : public std::enable_shared_from_this<LocalDnsExchange> {
public:
    struct Outcome {
        std::optional<Bytes> data;  // the answer; absent (as the error) for an empty datagram
        std::optional<Error> error;
        bool timedOut = false;
    };

    static void run(const std::shared_ptr<DohTransport>& transport, std::uint16_t port, Bytes message,
                    std::chrono::milliseconds timeout, std::shared_ptr<Queue> resultQueue,
                    std::function<void(Outcome)> done);
    ~LocalDnsExchange();

private:
    LocalDnsExchange(const std::shared_ptr<DohTransport>& transport, std::shared_ptr<Queue> resultQueue,
                     std::function<void(Outcome)> done);
    void start(std::uint16_t port, const Bytes& message);  // home thread
    void onReadable();                                     // home thread
    void finish(Outcome outcome);                          // any thread

    std::weak_ptr<DohTransport> transport_;
    std::shared_ptr<Queue> home_;
    std::shared_ptr<Queue> resultQueue_;
    std::function<void(Outcome)> done_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::shared_ptr<Cancellable> timer_;
    int fd_ = -1;  // home thread
    std::array<std::uint8_t, 512> buffer_{};
};

}  // namespace quilvex::dns
