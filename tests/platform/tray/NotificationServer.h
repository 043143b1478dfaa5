#pragma once
// The desktop's notification server for tests (org.freedesktop.Notifications on the session
// bus): records every Notify call and answers with an id, the replaced one when given.
#include "BusService.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilvex::testing {

class NotificationServer {
public:
    struct Call {
        std::string appName;
        unsigned replaces = 0;
        std::string summary, body;
        unsigned id = 0;  // the id answered
    };
    NotificationServer();
    std::vector<Call> calls();

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    unsigned next_ = 1;
    std::unique_ptr<BusService> service_;
};

}  // namespace quilvex::testing
