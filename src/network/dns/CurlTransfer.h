#pragma once
// One transfer on a CurlMultiLoop: the easy handle it runs on, and the flag that whoever ends it
// first claims (the loop when it completes, or a cancel).
#include <curl/curl.h>

#include <atomic>

namespace quilvex::dns {

class CurlTransfer {
public:
    virtual ~CurlTransfer() = default;
    CURL* easy = nullptr;
    std::atomic<bool> settled{false};
};

}  // namespace quilvex::dns
