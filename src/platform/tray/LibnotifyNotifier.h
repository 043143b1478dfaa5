#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications on the session bus).
// A notification keeps its object per id, so the next one of the same id replaces it on screen
// instead of piling up. A desktop without a notification server loses nothing but the
// notification: one line goes to the failure log. Main thread only.
#include "platform/DesktopNotifier.h"
#include "platform/FailureLog.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

typedef struct _NotifyNotification NotifyNotification;

namespace quilvex {

class LibnotifyNotifier final : public DesktopNotifier {
public:
    // `appName` is shown as the sender; `icon` (a file, may be empty) beside the text.
    LibnotifyNotifier(std::string appName, std::filesystem::path icon, std::shared_ptr<FailureLog> failures);
    ~LibnotifyNotifier() override;
    LibnotifyNotifier(const LibnotifyNotifier&) = delete;
    LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

    void show(const DesktopNotification& notification) override;

private:
    std::string appName_;
    std::string icon_;
    std::shared_ptr<FailureLog> failures_;
    std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace quilvex
