/*
 * Builds the production Platform from a bundle: shared system clock, random source and log, a
 * fresh notification center, and JSON defaults stored under the bundle's identifier, plus
 * app-group defaults and container when the bundle names a group.
 */
#include "platform/Platform.h"

namespace quilvex {

std::optional<std::string> Platform::appGroupId() const {
    return bundle ? bundle->infoString(kAppGroupIdKey) : std::nullopt;
}

Platform Platform::forBundle(std::shared_ptr<Bundle> bundle, std::shared_ptr<Queues> queues,
                             Deployment deployment, Locations locations) {
    Platform p;
    p.clock = SystemClock::shared();
    p.random = SystemRandom::shared();
    p.queues = std::move(queues);
    p.bundle = std::move(bundle);
    p.locations = std::move(locations);
    p.deployment = std::move(deployment);
    p.notifications = std::make_shared<NotificationCenter>();
    p.systemLog = SyslogSystemLog::shared();
    std::string domain = p.bundle->bundleIdentifier().value_or("com.dravenholt.quilvex");
    p.standardDefaults = std::make_shared<JsonFileDefaults>(p.locations.defaultsFile(domain), p.failureLog);
    // Without a group, groupDefaults is the very same object as standardDefaults, so writes
    // through either are seen by both.
    if (auto group = p.appGroupId()) {
        p.appGroupContainer = p.locations.appGroupContainer(*group);
        p.groupDefaults = std::make_shared<JsonFileDefaults>(p.locations.defaultsFile(*group), p.failureLog);
    } else {
        p.systemLog->log(LogLevel::Error, "Cannot obtain app group ID from bundle");
        p.groupDefaults = p.standardDefaults;
    }
    return p;
}

}  // namespace quilvex
