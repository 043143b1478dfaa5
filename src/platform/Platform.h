#pragma once
// The application context: every platform service the core uses, built in one place.
// Production builds it with Platform::forBundle; tests build it from fakes, so no test depends
// on state left by another.
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Deployment.h"
#include "platform/FailureLog.h"
#include "platform/HeadlessNotifier.h"
#include "platform/HeadlessStatusItem.h"
#include "platform/Locations.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/Random.h"
#include "platform/SystemLog.h"
#include "platform/WebView.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

struct Platform {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<Queues> queues;
    std::shared_ptr<Bundle> bundle;
    Locations locations;
    Deployment deployment;
    std::shared_ptr<Defaults> standardDefaults;
    // App-group defaults; the standard defaults when the bundle names no app group.
    std::shared_ptr<Defaults> groupDefaults;
    // Absent when the bundle has no "com.quilvex.macos.app_group_id".
    std::optional<std::filesystem::path> appGroupContainer;
    std::shared_ptr<NotificationCenter> notifications;
    std::shared_ptr<SystemLog> systemLog;
    // One line per absorbed failure into the diagnostic log, once that is open.
    std::shared_ptr<FailureLog> failureLog = std::make_shared<FailureLog>();
    // The desktop's web engine; null: the web front end uses the headless one.
    std::shared_ptr<WebEngine> webEngine;
    // The tray and desktop notifications: recorders until the desktop front end puts its own
    // adapters here, before the shell's services are made.
    std::shared_ptr<StatusBar> statusBar = std::make_shared<HeadlessStatusBar>();
    std::shared_ptr<DesktopNotifier> desktopNotifier = std::make_shared<HeadlessNotifier>();

    std::optional<std::string> appGroupId() const;

    // Real services for a bundle: system clock and random, XDG locations, JSON defaults.
    // Writes "Cannot obtain app group ID from bundle" to the system log when the key is missing.
    static Platform forBundle(std::shared_ptr<Bundle> bundle, std::shared_ptr<Queues> queues,
                              Deployment deployment, Locations locations = Locations::fromEnvironment());
};

inline constexpr const char* kAppGroupIdKey = "com.quilvex.macos.app_group_id";

}  // namespace quilvex
