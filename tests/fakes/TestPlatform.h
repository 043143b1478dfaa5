#pragma once
// A Platform made of fakes over a temporary folder: manual queues and clock, scripted random,
// in-memory defaults, a recording system log and a bundle folder the test can fill.
#include "fakes/ManualQueues.h"
#include "fakes/ScriptedRandom.h"
#include "fakes/TempDir.h"
#include "platform/Platform.h"

#include <map>

namespace quilvex::testing {

struct TestPlatform {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualQueues> queues = std::make_shared<ManualQueues>(clock);
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
    Platform platform;

    // `info` becomes the bundle's Info.plist (string values); no app group when the map lacks it.
    explicit TestPlatform(std::map<std::string, std::string> info = defaultInfo());
    static std::map<std::string, std::string> defaultInfo();
    std::filesystem::path bundleRoot() const { return dir.path() / "Test.app"; }
};

// Writes an XML Info.plist with string values.
void writeInfoPlist(const std::filesystem::path& file, const std::map<std::string, std::string>& info);

}  // namespace quilvex::testing
