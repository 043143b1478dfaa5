// libFuzzer target: the incremental chunked decoder. Fed whole or in two parts split at a
// point taken from the input, it must reach the same state with the same output, use no
// bytes past the end of the body, and never produce more data than it was given.
#include "network/http/ChunkedDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quilvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t split = data[0] % (size);
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    split = std::min(split, body.size());

    ChunkedDecoder whole;
    std::string wholeOut;
    std::size_t used = whole.feed(body, wholeOut);
    if (used > body.size() || wholeOut.size() > body.size()) std::abort();
    if (!whole.done() && !whole.failed() && used != body.size()) std::abort();

    ChunkedDecoder parts;
    std::string partsOut;
    std::size_t first = parts.feed(body.substr(0, split), partsOut);
    std::size_t second = 0;
    if (first == split) second = parts.feed(body.substr(split), partsOut);
    if (parts.done() != whole.done() || parts.failed() != whole.failed()) std::abort();
    if (whole.done() && (partsOut != wholeOut || first + second != used)) std::abort();
    return 0;
}
