#pragma once
// One DNS-over-HTTPS exchange (RFC 8484: POST of the wire-format message with
// "Content-Type: application/dns-message") as seen by the forwarder. The real transport is
// CurlDohTransport; tests script this interface.
#include "network/dns/DnsMessage.h"
#include "platform/Error.h"
#include "platform/Queue.h"

#include <functional>
#include <memory>
#include <optional>

namespace quilvex::dns {

struct DohResponse {
    // Set when the exchange failed below HTTP (connect, TLS verification, reset...).
    std::optional<Error> transportError;
    // HTTP status; 0 when no HTTP response came.
    int status = 0;
    // The body; absent when the response carried none (an empty body is present and empty).
    std::optional<Bytes> body;
};

class DohTransport {
public:
    using Completion = std::function<void(DohResponse)>;
    // Handle of one exchange. cancel() from any thread: afterwards the completion does not
    // run (unless it is already running) and the request is abandoned.
    class Exchange {
    public:
        virtual ~Exchange() = default;
        virtual void cancel() = 0;
    };

    virtual ~DohTransport() = default;
    // Set when the trust settings could not be loaded (the pinned certificates): then no
    // exchange can be made and every attempt ends with that error.
    virtual std::optional<Error> setupError() const = 0;
    // Posts `query` to the DoH endpoint. `done` runs once, on a transport thread, unless
    // the exchange is cancelled first.
    virtual std::shared_ptr<Exchange> post(Bytes query, Completion done) = 0;

    // A transport with a thread of its own may lend it out: a serial queue whose tasks and
    // timers run there, and a watch that calls `onReadable` there while `fd` has data. A local
    // server that forwards through the transport then lives on the same thread, and a query
    // crosses no thread on its way out and back. Null: the transport has no such thread.
    virtual std::shared_ptr<Queue> homeQueue() { return nullptr; }
    // Both only from work running on the home queue. `onReadable` is kept (with whatever it
    // holds) until unwatch(fd).
    virtual void watchReadable(int /*fd*/, std::function<void()> /*onReadable*/) {}
    virtual void unwatch(int /*fd*/) {}
};

}  // namespace quilvex::dns
