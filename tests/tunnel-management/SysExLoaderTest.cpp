/*
 * Drives SysExLoader against a scripted VPN service on a fake clock and checks when it files a
 * system-extension activation request. The fixture already calls refresh() and then activate().
 * Each test then answers the properties request as the system would, with requestFoundProperties,
 * requestDidFail or requestDidFinish, and reads the state changes and the activation requests
 * counted from the service.
 */
#include "fakes/ScriptedVpnService.h"
#include "fakes/TestPlatform.h"
#include "tunnel-management/SysExLoader.h"

#include <gtest/gtest.h>

namespace quilvex::testing {
namespace {

using LoaderKind = SysExLoader::State::Kind;

class SysExLoaderTest : public ::testing::Test {
protected:
    TestPlatform tp;
    std::shared_ptr<ScriptedVpnService> vpn = std::make_shared<ScriptedVpnService>(tp.queues->main(), tp.platform.notifications);
    std::shared_ptr<SysExLoader> loader = std::make_shared<SysExLoader>("com.x.se", vpn, tp.queues->main());
    std::vector<LoaderKind> states;

    void SetUp() override {
        loader->stateDidChangeHandler = [this](const SysExLoader::State& s) { states.push_back(s.kind); };
        loader->refresh();
        loader->activate();
    }
    // Counts only the requests of kind "activation", so other requests the loader files do not
    // change these counts.
    std::size_t activations() const {
        return std::count_if(vpn->requests.begin(), vpn->requests.end(), [](const auto& r) { return r.kind == "activation"; });
    }
};

TEST_F(SysExLoaderTest, EnabledVersionMeansNoActivation) {
    // No properties answer yet: 1.5 s of fake time pass without an activation, so the loader waits
    // for the answer before activating.
    tp.queues->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(activations(), 0u);
    // One enabled record ("2") among the records is enough to count as activated, and no request
    // is filed even after two more seconds.
    loader->requestFoundProperties({{"com.x.se", "2", "2", true, false, false}, {"com.x.se", "1", "1", false, false, true}});
    tp.queues->advance(std::chrono::seconds(2));
    EXPECT_EQ(loader->state().kind, LoaderKind::activated);
    EXPECT_EQ(activations(), 0u);
}

TEST_F(SysExLoaderTest, NoEnabledVersionActivatesOnce) {
    loader->requestFoundProperties({});
    EXPECT_EQ(loader->state().kind, LoaderKind::deactivated);
    tp.queues->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(activations(), 1u);
    EXPECT_EQ(loader->state().kind, LoaderKind::activating);
    // While activating, a replacement the system offers is always accepted, whatever the two
    // versions are.
    EXPECT_EQ(loader->actionForReplacingExtension({}, {}), SystemExtensionReplacementAction::replace);
    loader->requestDidFinish();
    // The whole sequence from SetUp on, with each kind recorded once by stateDidChangeHandler.
    EXPECT_EQ(states, (std::vector<LoaderKind>{LoaderKind::refreshing, LoaderKind::deactivated, LoaderKind::activating, LoaderKind::activated}));
}

TEST_F(SysExLoaderTest, FailedPropertiesRequestStillActivates) {
    // A failed properties request is shown as failed with its error, and an activation is still
    // filed by 500 ms of fake time.
    loader->requestDidFail(Error{"sysex", 1, "no"});
    EXPECT_EQ(loader->state(), (SysExLoader::State{LoaderKind::failed, Error{"sysex", 1, "no"}}));
    tp.queues->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(activations(), 1u);
    // The activation itself failing files no new request within five seconds.
    loader->requestDidFail(Error{"sysex", 2, "denied"});
    tp.queues->advance(std::chrono::seconds(5));
    EXPECT_EQ(activations(), 1u);  // nothing retries by itself
}

}  // namespace
}  // namespace quilvex::testing
