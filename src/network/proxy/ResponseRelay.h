#pragma once
// The response relay: reads an origin's HTTP/1.1 response from the decrypted byte stream,
// decides when it is complete and turns it into the bytes the client connection gets,
// rewriting redirects, JSON redirects and CDN origin-DNS errors on the way.
//
// A response is held back until it is complete as long as it fits the body limit, since the
// rewrites need the whole body; a larger one is streamed on in the framing of its head (chunked
// again when it came without a length). Interim answers (100 Continue, 103 Early Hints) are
// passed on as they come. Memory stays bounded: the head by its limit, the held body by its
// limit, and a streamed body is written on as it is read.
//
// This part holds no sockets: the proxy's connection code feeds it the origin's bytes and its
// close, error and idle events (all on the client connection's event-loop thread) and carries
// out the returned RelayAction. That keeps the rules testable byte for byte.
#include "network/http/ChunkedDecoder.h"
#include "network/proxy/RedirectRewrite.h"
#include "network/proxy/ResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// The chunk data of a whole chunked body, trailers dropped; nullopt when the framing is broken
// or the body ends before its last chunk.
std::optional<std::string> decodeChunkedBody(std::string_view body);

// Whether `body` holds a complete chunked body (last chunk and the end of the trailers).
// nullopt when the framing so far is not valid chunked framing.
std::optional<bool> chunkedBodyComplete(std::string_view body);

// What the connection code does after an event.
struct RelayAction {
    std::string toClient;      // bytes to write to the client connection (may be empty)
    bool closeOrigin = false;  // close the origin connection (after the write)
    bool closeClient = false;  // close the client connection (after the write)
    bool finished = false;     // the response is done with (relayed, rewritten or failed)
};

// Why the origin connection reported an error.
enum class OriginFault {
    UncleanShutdown,  // closed without close-notify: ignored, the close follows
    Other,            // reset, broken TLS, certificate refused ...
};

class DataForwardingHandler {
public:
    struct Limits {
        std::size_t head = 64 * 1024;        // a longer head is refused (502)
        std::size_t heldBody = 1024 * 1024;  // a longer body is streamed without rewrites
    };

    // `serviceHost`: `currentServiceHost` when the request was made. `headRequest`: the request
    // was a HEAD, so the response has no body whatever its Content-Length says.
    explicit DataForwardingHandler(std::string serviceHost, bool headRequest = false);
    DataForwardingHandler(std::string serviceHost, bool headRequest, Limits limits);

    // Bytes read from the origin.
    RelayAction channelRead(std::string_view bytes);
    // The origin closed its side (EOF).
    RelayAction channelInactive();
    // No progress for the idle time: both connections close; an unfinished response is not
    // relayed, or, once streaming, is left visibly incomplete.
    RelayAction idle();
    // An error on the origin connection.
    RelayAction errorCaught(OriginFault fault);

    bool responseComplete() const { return responseComplete_; }
    // The response ended exactly where its framing said, nothing followed it, and the origin
    // keeps the connection: the connection may carry another request.
    bool originReusable() const;
    // Some byte of a response (an interim one included) came from the origin.
    bool anyResponseByte() const { return anyByte_; }
    // The head was written to the client and the body is on its way.
    bool streaming() const { return streaming_; }
    const std::optional<ResponseHead>& receivedHead() const { return receivedHead_; }

private:
    enum class Framing { None, Length, Chunked, UntilClose };

    void takeHead(RelayAction& action, std::string_view& bytes);
    bool setFraming();
    void takeBody(RelayAction& action, std::string_view bytes);
    void finishAtHead(RelayAction& action);
    void finishHeld(RelayAction& action);
    void startStreaming(RelayAction& action);
    std::string frame(std::string_view data) const;
    void fail(RelayAction& action, std::string answer);
    RelayAction truncated();

    std::string serviceHost_;
    bool headRequest_;
    Limits limits_;
    std::string headBuffer_;
    std::optional<ResponseHead> receivedHead_;
    Framing framing_ = Framing::None;
    std::uint64_t remaining_ = 0;  // body bytes still due by Content-Length
    ChunkedDecoder chunked_;
    std::string body_;  // the decoded body held while it may still be rewritten
    bool responseComplete_ = false;
    bool streaming_ = false;
    bool reframeAsChunks_ = false;  // streamed with chunk framing of our own
    bool cleanEnd_ = false;         // ended at its framing's end with no byte after it
    bool anyByte_ = false;
};

}  // namespace quilvex
