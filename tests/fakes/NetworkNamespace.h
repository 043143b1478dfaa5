#pragma once
// Moves the calling thread into a fresh network namespace for the object's lifetime, so a test
// may make TUN devices, addresses and routes without touching the machine's network. Needs
// CAP_SYS_ADMIN (root); `skipReason()` says why not otherwise. Single-threaded tests only: the
// other threads stay where they were.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quilvex::testing {

class OwnNetworkNamespace {
public:
    OwnNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("cannot open the network namespace: ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("needs root for a network namespace of its own: ") + std::strerror(errno);
        }
    }
    ~OwnNetworkNamespace() {
        if (reason_.empty()) (void)::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

    // Empty when the namespace is in place.
    const std::string& skipReason() const { return reason_; }

private:
    int original_ = -1;
    std::string reason_;
};

}  // namespace quilvex::testing
