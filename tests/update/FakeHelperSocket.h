/*
 * Binds a Unix stream socket at the given path, and a background thread accepts connections one
 * after another. For each one it reads one framed request within two seconds, records its fields
 * under the mutex, sends the fixed encoded reply and closes it. A connection that sends no request
 * in time is neither recorded nor answered. The destructor shuts the listener down to end the
 * accept loop, joins the thread, then closes the socket and removes its path.
 */
#pragma once
// A helper socket in a temporary folder that answers one scripted reply per connection and
// records the requests, for the application side of the helper protocol.
#include "UpdaterToolProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilvex::testing {

class FakeHelperSocket {
public:
    FakeHelperSocket(std::string path, updater::Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path and its terminating zero must fit in sun_path.
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the listener down, and that ends the
                // thread.
                if (c < 0) return;
                if (auto request = wire::receiveFields(c, updater::kMaxMessageBytes, std::chrono::seconds(2))) {
                    // The lock covers only the append, so requests() is never blocked by the
                    // reply's send.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request->fields);
                    (void)wire::sendFrame(c, updater::encodeReply(reply_), {}, std::chrono::seconds(2));
                }
                ::close(c);
            }
        });
    }
    ~FakeHelperSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Returns a copy, so the caller can read it while the thread keeps appending.
    std::vector<std::vector<std::string>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::string path_;
    updater::Reply reply_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
    std::thread thread_;
};

}  // namespace quilvex::testing
