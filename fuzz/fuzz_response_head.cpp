// libFuzzer target: the relay's response-head parser and serialiser. A head that parses must
// serialise to clean CR LF lines that parse back to the same status and headers, so nothing
// ambiguous is passed on to the client.
#include "network/proxy/ResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quilvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto end = findHeadEnd(text);
    if (end != std::string_view::npos && (end > text.size() || end < 2)) std::abort();
    auto head = parseResponseHead(end == std::string_view::npos ? text : text.substr(0, end));
    if (!head) return 0;
    auto out = serializeHead(*head);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Every CR is followed by LF and every LF preceded by CR.
        if (out[i] == '\r' && (i + 1 >= out.size() || out[i + 1] != '\n')) std::abort();
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
        if (out[i] == '\0') std::abort();
    }
    if (findHeadEnd(out) != out.size()) std::abort();
    auto again = parseResponseHead(out);
    if (!again || again->status != head->status || again->headers != head->headers) std::abort();
    return 0;
}
