#pragma once
// A distribution server for the update tests: nginx on 127.0.0.1 serving a folder made at
// test time, with an access log that records each request's Range header. A cutting relay in
// front of it breaks the first transfer after a number of bytes, the way a lost connection
// would.
#include "fakes/TempDir.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quilvex::testing {

class DistributionServer {
public:
    DistributionServer();
    ~DistributionServer();
    const std::filesystem::path& folder() const { return folder_; }
    std::uint16_t port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Lines "<request line> <status> <range header or ->" so far.
    std::vector<std::string> accessLog() const;
    void put(const std::string& name, const std::string& content) const;

private:
    TempDir dir_;
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// Relays TCP connections to `target`, one at a time. The first answer that reaches
// `cutAfter` bytes is cut there (the relay closes both sides); shorter answers and every
// answer after the cut pass whole.
class CuttingRelay {
public:
    CuttingRelay(std::uint16_t target, std::size_t cutAfter);
    ~CuttingRelay();
    std::uint16_t port() const { return port_; }

private:
    void run();
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t target_;
    std::size_t cutAfter_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The archive's bytes as a release: a zip holding quilvex.app with an executable program.
std::string makeReleaseZip(const std::filesystem::path& scratch, const std::string& version);

}  // namespace quilvex::testing
