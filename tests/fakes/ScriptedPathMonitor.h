#pragma once
// A path monitor whose updates the test sends.
#include "platform/PathMonitor.h"

namespace quilvex::testing {

class ScriptedPathMonitor final : public PathMonitor {
public:
    void start(Handler h) override { handler_ = std::move(h); }
    void cancel() override { handler_ = nullptr; }
    void send(PathStatus s) {
        if (handler_) handler_(s);
    }
    bool started() const { return static_cast<bool>(handler_); }

private:
    Handler handler_;
};

}  // namespace quilvex::testing
