#pragma once
// Failures that the program absorbs (a listener that would not start, a file that could not be
// written, a server that had to be rebuilt) leave one short line each in the diagnostic log,
// so a log dump tells a support person what went wrong. A line names what failed and why;
// never a secret, a cookie or a URL query.
//
// The log opens part-way through start-up: until a sink is attached, the first lines wait
// (up to kWaitingLines, later ones are dropped). Any thread may write.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

class FailureLog {
public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t kWaitingLines = 32;

    // Appends one line (newline characters are the sink's business).
    void write(std::string_view line);
    // Hands the waiting lines, then every later one, to `sink`. A later attach replaces it.
    void attach(Sink sink);

private:
    std::mutex mutex_;
    Sink sink_;
    std::vector<std::string> waiting_;
};

}  // namespace quilvex
