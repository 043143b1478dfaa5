#pragma once
// The local DNS server of the DoH resolver. A UDP server on 127.0.0.1 forwards every
// message it receives, byte for byte, to the DoH endpoint and sends the answer back to the
// asker (no answer at all when every attempt failed). On top of it:
//   queryDNS     resolves a name to one IPv4 address through the local server;
//   refresh loop keeps the probe domain's address in ProcessState::cachedIP/cachedTTL,
//                re-armed after max(30 s, 0.9 x TTL), or 270 s after a failure;
//   health check sends the fixed health query and restarts the server when it goes
//                unanswered.
// Threads: the server socket, the forwarding and the client sockets of queryDNS and the health
// check all live on the DoH transport's own thread (DohTransport::homeQueue), so a query
// changes threads nowhere on its way. Readiness callbacks on the serial queue
// "LocalDNSProxy.callbackQueue", health checks on "LocalDNSProxy.healthQueue", query
// completions and the refresh timer on the global queue. Every member function may be called
// from any thread.
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/DohForwarder.h"
#include "network/dns/DohTransport.h"
#include "platform/Error.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "platform/Random.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilvex::dns {

struct LocalDNSProxySettings {
    std::string probeDomain;
    ForwarderSettings forwarder;
    // The server is taken as ready this long after its socket was bound.
    std::chrono::milliseconds readyDelay{100};
    // How long queryDNS waits for the local server's answer. Just above the three hard
    // time-outs (3 + 6 + 9 s): after that the forwarder has given the asker up.
    std::chrono::milliseconds queryTimeout{20000};
    std::chrono::seconds refreshFloor{30};
    std::chrono::seconds refreshAfterFailure{270};
};

class LocalDNSProxy : public std::enable_shared_from_this<LocalDNSProxy> {
public:
    // (address, ttl, none) | (none, none, error) | (none, none, none): the local server
    // answered with an empty message.
    using QueryCompletion =
        std::function<void(std::optional<std::string> address, std::optional<std::uint32_t> ttl,
                           std::optional<Error> error)>;

    static std::shared_ptr<LocalDNSProxy> create(Queues& queues, ProcessState& state,
                                                 std::shared_ptr<RandomSource> random,
                                                 std::shared_ptr<ConnectivityWaiter> connectivity,
                                                 std::shared_ptr<DohTransport> transport,
                                                 LocalDNSProxySettings settings);
    ~LocalDNSProxy();
    LocalDNSProxy(const LocalDNSProxy&) = delete;
    LocalDNSProxy& operator=(const LocalDNSProxy&) = delete;

    // Binds 127.0.0.1:port. False when the port cannot be bound (nothing else changes).
    // Otherwise `onReady(true)` runs on the global queue `readyDelay` later, after the
    // queries that waited for readiness were started, unless stop() came first.
    bool startServer(std::uint16_t port, std::function<void(bool)> onReady);
    // Closes any server, then tries up to 10 random ports in 49152-65535; on readiness the
    // refresh loop starts. False when all 10 failed (the server stays stopped).
    bool startLocalDNS();
    // The same procedure with a caller's ready callback instead of the refresh loop.
    bool startOnRandomPort(std::function<void(bool)> onReady);
    // Closes the server, forgets its port and readiness, drops the queries waiting for
    // readiness without completing them, cancels the pending refresh and clears the cache.
    void stop();

    // Resolves `domain` to its first A record through the local server. Before readiness the
    // query waits for it. Completion on the global queue, exactly once (unless stop() drops
    // the waiting query first).
    void queryDNS(const std::string& domain, QueryCompletion completion);

    // Starts (or restarts) the refresh loop of the probe domain.
    void startDNSRefresh();

    // Sends the health query to the local server; `completion(true)` when an answer with the
    // health id came back within `timeout`. Runs on the health queue; a check started while
    // another runs is dropped and its completion never runs.
    void performHealthCheck(std::chrono::milliseconds timeout, std::function<void(bool)> completion);
    // Restarts the server on a new port when `healthy` is false.
    void handleHealthCheckResult(bool healthy);
    // The completion to hand to performHealthCheck: handleHealthCheckResult on a weak reference.
    std::function<void(bool)> healthCheckHandler();

    std::optional<std::uint16_t> serverPort() const;
    bool isReady() const;

    struct Impl;

private:
    explicit LocalDNSProxy(std::unique_ptr<Impl> impl);
    void queryWhenReady(bool ready, const std::string& domain, QueryCompletion completion);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex::dns
