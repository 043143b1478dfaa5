/*
 * Runs a state machine through size line, chunk data, the CR LF after it, and trailer lines. Each
 * pass of feed()'s loop handles one state, until the input runs out, the body ends or the framing
 * fails. Partial lines wait in line_ between calls, so a size line split across two feeds is
 * completed by the second. frameChunk() produces the framing this decodes, one chunk at a time.
 */
#include "network/http/ChunkedDecoder.h"

#include "network/http/HttpText.h"

#include <algorithm>
#include <charconv>

namespace quilvex {

// A size line: hexadecimal (a leading "+" tolerated), optional white space, extensions after
// ";" ignored. Lines end in CR LF; a bare LF is refused rather than guessed at.
bool ChunkedDecoder::endSizeLine() {
    std::string_view line(line_);
    if (!line.ends_with('\r')) return false;
    line.remove_suffix(1);
    line = httptext::trim(line.substr(0, line.find(';')));
    if (line.starts_with('+')) line.remove_prefix(1);
    // At most 15 hex digits keep the size below 2^60, so it always fits the 64-bit value.
    if (line.empty() || line.size() > 15) return false;
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // A stray character such as "1g" leaves p short of the end, and the line fails.
    if (ec != std::errc() || p != line.data() + line.size()) return false;
    remaining_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
    dataEndSeen_ = 0;
    return true;
}

std::size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        switch (state_) {
            case State::Done:
            case State::Failed:
                return pos;
            case State::SizeLine:
            case State::Trailer: {
                auto eol = in.find('\n', pos);
                std::size_t take = (eol == std::string_view::npos ? in.size() : eol) - pos;
                // Trailer lines share one budget: each may use only what the earlier trailer lines
                // left of kMaxTrailers.
                std::size_t limit = state_ == State::SizeLine ? kMaxLine : kMaxTrailers - trailerBytes_;
                if (line_.size() + take > limit) {
                    state_ = State::Failed;
                    return pos;
                }
                line_.append(in.substr(pos, take));
                pos += take;
                // No LF yet: all of `in` is used, and the line waits in line_ for the next feed.
                if (eol == std::string_view::npos) return pos;
                ++pos;  // the LF
                if (state_ == State::SizeLine) {
                    if (!endSizeLine()) {
                        state_ = State::Failed;
                        return pos;
                    }
                } else {
                    if (!line_.ends_with('\r')) {
                        state_ = State::Failed;
                        return pos;
                    }
                    // The +1 counts the LF, which line_ never holds.
                    trailerBytes_ += line_.size() + 1;
                    // A trailer line holding only CR is the empty line that ends the body.
                    if (line_.size() == 1) state_ = State::Done;  // the empty line
                }
                line_.clear();
                break;
            }
            case State::Data: {
                // With remaining_ 10 and 4 bytes left in `in`, 4 are taken and 6 wait for the next
                // feed.
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
                out.append(in.substr(pos, take));
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataEnd;
                break;
            }
            case State::DataEnd: {
                // The CR LF may arrive split across feeds; dataEndSeen_ says which of the two
                // comes next.
                char expected = dataEndSeen_ == 0 ? '\r' : '\n';
                if (in[pos] != expected) {
                    state_ = State::Failed;
                    return pos;
                }
                ++pos;
                if (++dataEndSeen_ == 2) state_ = State::SizeLine;
                break;
            }
        }
    }
    return pos;
}

std::string frameChunk(std::string_view data) {
    char size[24];
    // 24 characters hold any 64-bit size in hex; 26 bytes of data give "1a".
    auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
    (void)ec;
    std::string out(size, end);
    out += "\r\n";
    out.append(data);
    out += "\r\n";
    return out;
}

}  // namespace quilvex
