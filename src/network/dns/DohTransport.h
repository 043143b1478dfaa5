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
        // The exchange got no answer in time: cancel it, and take the connection it went down
        // as dead (a black-holed path looks exactly like this), so no later exchange waits on it.
        virtual void cancelStalled() { cancel(); }
    };
    // Reuse: any open connection will do. Fresh: a new connection, for a retry after an
    // attempt that may have failed because of the connection itself.
    enum class Connection { Reuse, Fresh };

    virtual ~DohTransport() = default;
    // Set when the trust settings could not be loaded (the pinned certificates): then no
    // exchange can be made and every attempt ends with that error.
    virtual std::optional<Error> setupError() const = 0;
    // Posts `query` to the DoH endpoint. `done` runs once, on the home queue, unless the
    // exchange is cancelled first.
    virtual std::shared_ptr<Exchange> post(Bytes query, Completion done, Connection connection) = 0;
    std::shared_ptr<Exchange> post(Bytes query, Completion done) {
        return post(std::move(query), std::move(done), Connection::Reuse);
    }

    // The transport's own thread, lent out: a serial queue whose tasks and timers run there,
    // and a watch that calls `onReadable` there while `fd` has data. The local DNS server and
    // its clients live on the same thread, so a query crosses no thread on its way out and back.
    virtual std::shared_ptr<Queue> homeQueue() = 0;
    // Both only from work running on the home queue. `onReadable` is kept (with whatever it
    // holds) until unwatch(fd).
    virtual void watchReadable(int fd, std::function<void()> onReadable) = 0;
    virtual void unwatch(int fd) = 0;
};

}  // namespace quilvex::dns
