#pragma once
// An incremental decoder of HTTP/1.1 chunked framing: fed the body as it arrives, it appends
// the chunk data to an output buffer and says when the last chunk and its trailers have been
// read. Each byte is looked at once, so a body is decoded in time linear in its length, and
// the decoder holds no more than one bounded size or trailer line of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvex {

// One chunk of chunked framing: the size in hex, CR LF, the data, CR LF.
std::string frameChunk(std::string_view data);

class ChunkedDecoder {
public:
    // Longest chunk-size line (with extensions) and the whole trailer section accepted.
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kMaxTrailers = 16 * 1024;

    // Decodes from `in`, appending chunk data to `out`. Returns how many bytes of `in` were
    // used: all of them unless the body ended (or the framing broke) within them, so the
    // bytes after the end are the caller's. Does nothing once done() or failed().
    std::size_t feed(std::string_view in, std::string& out);

    // The last chunk and the end of the trailers were read.
    bool done() const { return state_ == State::Done; }
    // The framing is not valid chunked framing (or over a limit); nothing more is decoded.
    bool failed() const { return state_ == State::Failed; }

private:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Failed };
    bool endSizeLine();

    State state_ = State::SizeLine;
    std::string line_;             // the size or trailer line read so far
    std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
    std::size_t trailerBytes_ = 0;
    std::size_t dataEndSeen_ = 0;  // bytes of the CR LF after chunk data seen
};

}  // namespace quilvex
