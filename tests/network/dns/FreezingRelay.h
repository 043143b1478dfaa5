#pragma once
// A TCP relay on 127.0.0.1 in front of a server, for paths that go silent: freeze() stops
// every connection open at that moment in both directions without closing it (a black-holed
// path: no data, no reset), while connections opened later pass normally.
#include <cstdint>
#include <memory>

namespace quilvex::testing {

class FreezingRelay {
public:
    explicit FreezingRelay(std::uint16_t upstreamPort);
    ~FreezingRelay();
    FreezingRelay(const FreezingRelay&) = delete;
    FreezingRelay& operator=(const FreezingRelay&) = delete;

    std::uint16_t port() const;
    void freeze();
    int connections() const;  // accepted so far

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex::testing
