/*
 * Writes the bundle's Info.plist from the given map, then wires a Platform from the fixture's
 * shared fakes, with every location under the temporary folder. The plist is in place before the
 * Bundle is made and before appGroupId is asked, so the app group the platform gets follows from
 * the map.
 */
#include "fakes/TestPlatform.h"

#include "platform/Files.h"

namespace quilvex::testing {

namespace {
// Only &, < and > are escaped; quotes are left as they are, which is enough inside element text.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

void writeInfoPlist(const std::filesystem::path& file, const std::map<std::string, std::string>& info) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    // Each value is written as a string element, in the map's key order.
    for (const auto& [k, v] : info) xml += "  <key>" + xmlEscape(k) + "</key>\n  <string>" + xmlEscape(v) + "</string>\n";
    xml += "</dict>\n</plist>\n";
    writeFileAtomically(file, xml);
}

std::map<std::string, std::string> TestPlatform::defaultInfo() {
    return {{"CFBundleIdentifier", "com.dravenholt.quilvex"},
            {"CFBundleShortVersionString", "2.1"},
            {"CFBundleVersion", "45"},
            {kAppGroupIdKey, "group.com.dravenholt.quilvex"}};
}

TestPlatform::TestPlatform(std::map<std::string, std::string> info) {
    writeInfoPlist(bundleRoot() / "Contents" / "Info.plist", info);
    platform.clock = clock;
    platform.random = random;
    platform.queues = queues;
    platform.bundle = std::make_shared<Bundle>(bundleRoot(), "en");
    platform.locations = Locations::under(dir.path());
    platform.deployment = Deployment::builtIn();
    platform.standardDefaults = std::make_shared<MemoryDefaults>();
    platform.notifications = std::make_shared<NotificationCenter>();
    platform.systemLog = systemLog;
    // With a group, the container lies under the temporary folder and group defaults are an object
    // of their own. Without one, an error goes to the recording log and both defaults share a
    // single object, so a test can check either path.
    if (auto group = platform.appGroupId()) {
        platform.appGroupContainer = platform.locations.appGroupContainer(*group);
        platform.groupDefaults = std::make_shared<MemoryDefaults>();
    } else {
        systemLog->log(LogLevel::Error, "Cannot obtain app group ID from bundle");
        platform.groupDefaults = platform.standardDefaults;
    }
}

}  // namespace quilvex::testing
