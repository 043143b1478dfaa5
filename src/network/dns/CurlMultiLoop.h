#pragma once
// libcurl's multi interface on one thread of its own. The thread waits in curl_multi_poll,
// also on the descriptors lent to it with watchReadable, and runs a DrivenQueue between waits,
// so work posted to queue() runs there. Transfers are added and cancelled from any thread.
#include "network/dns/CurlTransfer.h"
#include "platform/DrivenQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quilvex::dns {

class CurlMultiLoop final : public std::enable_shared_from_this<CurlMultiLoop> {
public:
    struct Hooks {
        // A transfer completed (its settled flag claimed by the loop). The loop hands over its
        // reference: once the hook lets go, the transfer may be gone.
        std::function<void(std::shared_ptr<CurlTransfer>, CURLcode)> finished;
        // A transfer cancelled as stalled while it was still on the multi handle, just before it
        // is removed.
        std::function<void(CurlTransfer&)> stalled;
        // Cleanup, after the loop has let go of its transfers and before the multi handle goes.
        std::function<void()> cleanedUp;
    };

    CurlMultiLoop(std::string label, Hooks hooks);
    ~CurlMultiLoop();
    CurlMultiLoop(const CurlMultiLoop&) = delete;
    CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

    CURLM* multi() const { return multi_; }

    // Set up by start().
    std::shared_ptr<Queue> queue() const { return queue_; }
    // Starts the thread and returns once it runs. `owner` is kept alive as long as the thread.
    void start(std::shared_ptr<void> owner);
    // Ends the loop. From another thread: wakes it, joins it and cleans up. From the loop's own
    // thread (the last reference went away in work running there): the loop ends once that work
    // returns, and the thread cleans up after itself. Only the first call does anything.
    void stop();

    // Both from any thread. A transfer added after stop() is never run.
    void add(std::shared_ptr<CurlTransfer> transfer);
    void cancel(std::shared_ptr<CurlTransfer> transfer, bool stalled);

    // Both only on the loop's thread.
    void watchReadable(int fd, std::function<void()> onReadable);
    void unwatch(int fd);

private:
    void run();
    void cleanup();
    // Work handed over from the loop thread itself is picked up before the next poll; from any
    // other thread the poll is woken.
    void wake();

    Hooks hooks_;
    std::string label_;
    CURLM* multi_ = nullptr;
    std::shared_ptr<DrivenQueue> queue_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<CurlTransfer>> toAdd_, toCancel_, toCancelStalled_;
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};

    // Loop thread only.
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
    struct Watch {
        int fd;
        std::function<void()> onReadable;
    };
    std::vector<Watch> watches_;
    std::thread thread_;
    std::thread::id threadId_;
    bool detached_ = false;  // set on the loop thread only
};

}  // namespace quilvex::dns
