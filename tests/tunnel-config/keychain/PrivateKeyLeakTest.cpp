// Configuration text holds the private key: after a full store / load / migrate cycle (and a
// server alias written to the defaults files) the key's text must be nowhere on disk: not in
// the configuration, data or cache folders, not in a temporary file, not in the keyring's
// own files in the clear, and not on the program's output.
#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/LibsecretSecretStore.h"
#include "platform/Locations.h"

#include "TestConfigs.h"
#include "fakes/TempDir.h"
#include "tunnel-config/device/DevUUIDManager.h"
#include "tunnel-config/keychain/ProviderProtocolAdapter.h"
#include "tunnel-config/text/ConfigText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using testing::PeerSpec;
using testing::configTextWith;

// Files below `root` (changed since `since`, when given) whose content holds any needle.
// Outside the test's own folder only recent files up to `maxSize` are read: other programs'
// large temporary files (compiler output on a busy machine) cannot hold what we look for.
std::vector<std::string> filesHolding(const fs::path& root, const std::vector<std::string>& needles,
                                      std::optional<fs::file_time_type> since = std::nullopt,
                                      std::uintmax_t maxSize = UINTMAX_MAX) {
    std::vector<std::string> hits;
    std::error_code ec;
    if (!fs::exists(root, ec)) return hits;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
        if (since && it->last_write_time(fec) < *since) continue;
        if (it->file_size(fec) > maxSize) continue;
        auto content = readFile(it->path());
        if (!content) continue;
        for (const auto& n : needles)
            if (content->find(n) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
}

TEST(PrivateKeyLeak, KeyTextIsOnlyInTheSecretStore) {
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        << "no session bus: run this test through scripts/with-session.sh (or scripts/test.sh)";
    const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(2);
    testing::TempDir root;
    const Locations locations = Locations::under(root.path());
    const std::string group = "group.com.dravenholt.quilvex";
    const std::string bundle = "com.quilvex.test." + SystemRandom::shared()->uuidString();
    auto groupDefaults = std::make_shared<JsonFileDefaults>(locations.defaultsFile(group));
    auto standardDefaults = std::make_shared<JsonFileDefaults>(locations.defaultsFile(bundle));
    auto store = std::make_shared<LibsecretSecretStore>();
    ProviderProtocolAdapter adapter(Keychain(store, bundle, group, SystemRandom::shared()));

    const PrivateKey current = PrivateKey::generate();
    const PrivateKey legacyKey = PrivateKey::generate();
    const std::vector<std::string> needles = {current.base64Text(), legacyKey.base64Text(),
                                              current.hexText(), legacyKey.hexText()};

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();

    // Store and load a new tunnel, then replace it.
    auto config = parseConfigText(configTextWith(current, {PeerSpec{"vpn.example:51820"}}), "quilvex");
    auto protocol = adapter.makeProviderProtocol(config);
    ASSERT_TRUE(protocol);
    EXPECT_EQ(adapter.configurationFromProtocol(*protocol, "quilvex"), config);
    auto replaced = adapter.makeProviderProtocol(config, &*protocol);
    ASSERT_TRUE(replaced);

    // Migrate a tunnel of an old version that kept its text in the protocol.
    ProviderProtocol legacy;
    legacy.providerBundleIdentifier = bundle + ".packetTunnelSE";
    legacy.providerConfiguration = {{"WgQuickConfig", configTextWith(legacyKey, {PeerSpec{"old.example:1"}})}};
    ASSERT_TRUE(adapter.migrateStoredConfiguration(legacy, "old"));
    EXPECT_FALSE(legacy.providerConfiguration.count("WgQuickConfig"));
    auto migrated = adapter.configurationFromProtocol(legacy, "old");
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->interface().privateKey, legacyKey);

    // What the rest of the system writes alongside: defaults and the server alias.
    DevUUIDManager(groupDefaults).storeServerAlias("alias.example");
    standardDefaults->set("VPNFlag", true);

    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const auto& n : needles) {
        EXPECT_EQ(out.find(n), std::string::npos);
        EXPECT_EQ(err.find(n), std::string::npos);
    }

    // The protocols (persisted by the VPN service) never hold the text.
    for (const auto* p : {&*replaced, &legacy}) {
        for (const auto& [k, v] : p->providerConfiguration) {
            if (auto* s = std::get_if<std::string>(&v)) {
                for (const auto& n : needles) EXPECT_EQ(s->find(n), std::string::npos) << k;
            }
        }
    }

    ASSERT_TRUE(fs::exists(locations.defaultsFile(group)));  // the scan below has something to read
    EXPECT_EQ(filesHolding(root.path(), needles), std::vector<std::string>{});
    const Locations env = Locations::fromEnvironment();
    for (const auto& dir : {env.configDir, env.dataDir, env.cachesDir, fs::temp_directory_path()})
        EXPECT_EQ(filesHolding(dir, needles, start, 1024 * 1024), std::vector<std::string>{}) << dir;
    // scripts/with-session.sh names the throwaway keyring's folder: the store keeps no clear text.
    if (const char* keyrings = std::getenv("QUILVEX_TEST_KEYRING_DIR")) {
        ASSERT_FALSE(fs::is_empty(keyrings));
        EXPECT_EQ(filesHolding(keyrings, needles), std::vector<std::string>{});
    }

    for (const auto& ref : store->references(bundle).value) store->remove(ref);
}

}  // namespace
}  // namespace quilvex
