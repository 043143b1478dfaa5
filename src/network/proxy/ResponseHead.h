#pragma once
// An HTTP/1.1 response head as the relay sees it, with its parser and serialiser.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvex {

struct ResponseHead {
    unsigned status = 0;
    // The status line said HTTP/1.0: the connection ends after this response unless the head
    // asks to keep it. Serialised heads always say HTTP/1.1.
    bool http10 = false;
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

// Where the head in `text` ends: the offset just past the empty line that closes it, found
// from `from` on. Lines may end in CR LF or in a bare LF. npos while the head is incomplete.
std::size_t findHeadEnd(std::string_view text, std::size_t from = 0);

// Parses a head (the closing empty line may be present or not). Lines end in CR LF or in LF
// alone; each header line becomes one header, so a bare LF can never smuggle a second header
// inside a value on its way on. The reason phrase is ignored, the version only noted; lines without
// ":" are skipped. nullopt for a bad status line, a continuation line or a stray CR or NUL.
std::optional<ResponseHead> parseResponseHead(std::string_view text);

// "HTTP/1.1 <status> <reason>" CR LF, the headers, CR LF.
std::string serializeHead(const ResponseHead& head);

// The head and body of a proxy-made error answer (599 CONN_FAILED, 599 TLS_MIDSTREAM).
std::string proxyErrorResponse(std::string_view code);

// The answer to an origin response that cannot be relayed without ambiguity (a head over the
// limit or unparsable, conflicting lengths, broken chunk framing before anything was sent).
std::string badGatewayResponse();

}  // namespace quilvex
