#pragma once
// The response relay: collects an origin's whole HTTP/1.1 response from the decrypted byte
// stream, decides when it is complete and turns it into the bytes the client connection gets,
// rewriting redirects, JSON redirects and CDN origin-DNS errors on the way.
//
// This part holds no sockets: the proxy's connection code feeds it the origin's bytes and its
// close, error and idle events (all on the client connection's event-loop thread) and carries
// out the returned RelayAction. That keeps the rules testable byte for byte.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvex {

// The custom URL scheme of the web front end; as long as "https" so it can replace it in place.
inline constexpr std::string_view kServiceScheme = "qlvxs";

// An HTTP/1.1 response head as the relay sees it: the status and the headers in their order.
struct ResponseHead {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of a header, names compared without regard to case.
    const std::string* first(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> all(std::string_view name) const;
    // Removes every header of that name.
    void remove(std::string_view name);
    // Removes every header of that name and appends one with the value.
    void replaceOrAdd(std::string_view name, std::string value);
};

// Parses a head ending in CR LF CR LF (the separator may be present or not). The reason phrase
// and the version in the status line are ignored; header lines without ":" are skipped.
std::optional<ResponseHead> parseResponseHead(std::string_view text);

// The chunk data of a chunked body, trailers dropped; nullopt when the framing is broken.
// Chunk extensions (";name=value" after the size) are legal and ignored.
std::optional<std::string> decodeChunkedBody(std::string_view body);

// Whether `body` holds a complete chunked body (last chunk and the end of the trailers).
// nullopt when the framing so far is not valid chunked framing.
std::optional<bool> chunkedBodyComplete(std::string_view body);

// {"result":"success","redirect":"https://..."}: every "https://" of "redirect" becomes the
// service scheme. nullopt when the body has another shape or does not parse.
std::optional<std::string> rewriteJsonRedirect(std::string_view body);

// The 302 target as the web view should load it: "https://" + service host moved to the service
// scheme, "redirect_to" query items removed, a trailing "?" dropped.
std::string rewriteRedirectTarget(std::string_view location, std::string_view serviceHost);

// The page that navigates to `url`. The url is escaped for a JavaScript string inside an HTML
// script element; a target that is not http, https or the service scheme (javascript:, data:)
// becomes "about:blank", since navigating to it would run the origin's script in our page.
std::string redirectPage(std::string_view url);

// "HTTP/1.1 <status> <reason>" CR LF, the headers, CR LF.
std::string serializeHead(const ResponseHead& head);

// The head and body of a proxy-made error answer (599 CONN_FAILED, 599 TLS_MIDSTREAM).
std::string proxyErrorResponse(std::string_view code);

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
    // `serviceHost`: `currentServiceHost` when the request was made. `headRequest`: the request
    // was a HEAD, so the response has no body whatever its Content-Length says.
    explicit DataForwardingHandler(std::string serviceHost, bool headRequest = false);

    // Bytes read from the origin.
    RelayAction channelRead(std::string_view bytes);
    // The origin closed its side (EOF).
    RelayAction channelInactive();
    // No read or write on the origin connection for the idle time: both connections close and
    // an unfinished response is not relayed.
    RelayAction idle();
    // An error on the origin connection.
    RelayAction errorCaught(OriginFault fault);

    bool responseComplete() const { return responseComplete_; }
    const std::optional<ResponseHead>& receivedHead() const { return receivedHead_; }

private:
    RelayAction checkResponseComplete();
    RelayAction finishResponse();
    RelayAction closeBoth();
    std::string_view readable() const;

    std::string serviceHost_;
    bool headRequest_;
    std::optional<ResponseHead> receivedHead_;
    std::string responseBuffer_;
    std::size_t readerIndex_ = 0;
    std::size_t headScanFrom_ = 0;
    std::optional<std::size_t> contentLength_;
    bool responseComplete_ = false;
    bool isChunkedTransfer_ = false;
    std::optional<unsigned> responseStatus_;
};

}  // namespace quilvex
