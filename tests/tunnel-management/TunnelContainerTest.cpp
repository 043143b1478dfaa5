/*
 * Checks how a TunnelContainer starts a tunnel through a scripted VPN service: attempt ids,
 * re-enabling and retries, which start errors end the attempt, the status poll, how connection
 * statuses map to tunnel statuses, and which failure gets which alert. Errors and answers are
 * queued on the service, session and registration before start(). The fake queues are then run
 * until idle, or advanced in fake time, before the delegates' records are read.
 */
#include "TunnelFixture.h"
#include "platform/Files.h"
#include "tunnel-management/ProviderContract.h"

#include <cctype>

namespace quilvex::testing {
namespace {

using AKind = ActivationAttemptError::Kind;

// Each test starts from one loaded, added tunnel named "q". The session pointer refers to that
// tunnel's session inside the scripted service, looked up by the provider's identifier.
class TunnelContainerTest : public TunnelFixture {
protected:
    std::shared_ptr<TunnelContainer> tunnel;
    ScriptedVpnService::Session* session = nullptr;

    void SetUp() override {
        load();
        tunnel = add("q");
        session = &vpn->session(tunnel->tunnelProvider()->identifier());
    }
    // Attempt 0 with no options; running the queues until idle lets the queued save, start and
    // reload answers all arrive before the test checks anything.
    void start() {
        tunnel->startActivation(0, std::nullopt, delegates);
        tp.queues->runUntilIdle();
    }
};

TEST_F(TunnelContainerTest, ManagerWithoutDescriptionIsUnnamed) {
    auto m = vpn->makeManager();
    TunnelContainer c(m, env);
    EXPECT_EQ(c.name(), "Unnamed");
    EXPECT_EQ(c.status(), TunnelStatus::inactive);
}

// Each start passes an id in the form of an uppercase UUID. For example,
// "0B7E2A4C-9F1D-4C55-8E0F-111111111111" has 36 characters, with hyphens at 8, 13, 18 and 23 and
// uppercase hex digits elsewhere. The container keeps the same id and starts its poll timer.
TEST_F(TunnelContainerTest, StartPassesAFreshAttemptIdAndPolls) {
    start();
    ASSERT_EQ(session->starts.size(), 1u);
    const auto& id = session->starts[0].at("activationAttemptId");
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::islower(id[i])) << id;
    }
    EXPECT_EQ(tunnel->activationAttemptId(), id);
    EXPECT_TRUE(tunnel->isAttemptingActivation());
    EXPECT_TRUE(tunnel->hasActivationTimer());
    EXPECT_EQ(tunnel->status(), TunnelStatus::activating);
}

// A disabled manager is saved as enabled first and then started, once, with no error reported.
TEST_F(TunnelContainerTest, DisabledManagerIsReenabledThenRetried) {
    tunnel->tunnelProvider()->enabled = false;
    start();
    EXPECT_TRUE(vpn->stored.at(tunnel->tunnelProvider()->identifier()).enabled);
    EXPECT_EQ(session->starts.size(), 1u);
    EXPECT_TRUE(delegates->attemptErrors.empty());
}

// If the re-enabling save fails, that save error is reported and no start is made.
TEST_F(TunnelContainerTest, FailedReenableSaveIsReported) {
    tunnel->tunnelProvider()->enabled = false;
    vpn->saveErrors.push_back(vpnError(VpnErrorCode::configurationReadWriteFailed));
    start();
    ASSERT_EQ(delegates->attemptErrors.size(), 1u);
    EXPECT_EQ(delegates->attemptErrors[0],
              (ActivationAttemptError{AKind::reenableSaveFailed, vpnError(VpnErrorCode::configurationReadWriteFailed)}));
    EXPECT_TRUE(session->starts.empty());
}

// Twenty stale errors are queued but only eight are used. The report carries the eighth, whose
// text is "7" because the count starts at 0, so attempt eight is the last.
TEST_F(TunnelContainerTest, StaleStartsAreRetriedUpToEightAttempts) {
    for (int i = 0; i < 20; ++i) session->startErrors.push_back(vpnError(VpnErrorCode::configurationStale, std::to_string(i)));
    start();
    EXPECT_EQ(session->starts.size(), 8u);
    ASSERT_EQ(delegates->attemptErrors.size(), 1u);
    EXPECT_EQ(delegates->attemptErrors[0],
              (ActivationAttemptError{AKind::tooManyAttempts, vpnError(VpnErrorCode::configurationStale, "7")}));
    // The status is left as it was: the poll or the next notification settles it.
    EXPECT_EQ(tunnel->status(), TunnelStatus::activating);
}

// Each of these errors ends the attempt at once and sets the status back to inactive. An invalid
// configuration makes the container reload. When that reload fails, the report carries the start
// error, not the load error.
TEST_F(TunnelContainerTest, StartErrorsThatAreNotRetried) {
    struct Case {
        const char* name;
        Error startError;
        std::optional<Error> loadError;
        ActivationAttemptError expected;
    } cases[] = {
        {"other VPN code", vpnError(VpnErrorCode::connectionFailed), std::nullopt,
         {AKind::startFailed, vpnError(VpnErrorCode::connectionFailed)}},
        {"foreign error", Error{"Posix", 2, "x"}, std::nullopt, {AKind::startFailed, Error{"Posix", 2, "x"}}},
        {"reload fails", vpnError(VpnErrorCode::configurationInvalid), vpnError(VpnErrorCode::configurationUnknown),
         {AKind::reloadFailed, vpnError(VpnErrorCode::configurationInvalid)}},
    };
    // The start errors are replaced, not appended, so each case sees only its own error.
    for (const auto& c : cases) {
        delegates->attemptErrors.clear();
        session->startErrors = {c.startError};
        if (c.loadError) vpn->loadErrors.push_back(*c.loadError);
        start();
        ASSERT_EQ(delegates->attemptErrors.size(), 1u) << c.name;
        EXPECT_EQ(delegates->attemptErrors[0], c.expected) << c.name;
        EXPECT_EQ(tunnel->status(), TunnelStatus::inactive) << c.name;
        EXPECT_FALSE(tunnel->isAttemptingActivation()) << c.name;
    }
}

// notify=false stands for a lost notification. Only the poll can see the change: at 4999 ms
// nothing has changed, and at 5000 ms the tunnel is active and the timer is gone.
TEST_F(TunnelContainerTest, PollCorrectsALostNotificationWithinFiveSeconds) {
    start();
    vpn->setStatus(tunnel->tunnelProvider()->identifier(), VpnStatus::connected, /*notify=*/false);
    tp.queues->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(tunnel->status(), TunnelStatus::activating);
    tp.queues->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(tunnel->status(), TunnelStatus::active);
    EXPECT_FALSE(tunnel->hasActivationTimer());
}

// With no settled status the poll keeps its timer through fifteen seconds, so it has no limit of
// its own here.
TEST_F(TunnelContainerTest, PollKeepsRunningWhileTheConnectionIsUnsettled) {
    start();
    tp.queues->advance(std::chrono::seconds(15));
    EXPECT_TRUE(tunnel->hasActivationTimer());
    EXPECT_EQ(tunnel->status(), TunnelStatus::activating);
}

// The sync keeps waiting and restarting against a disconnected connection. Waiting gives way only
// to connected, while restarting ignores both. From active, the connection status maps directly,
// and invalid counts as inactive.
TEST_F(TunnelContainerTest, SyncKeepsWaitingAndRestartingStatuses) {
    struct Case {
        TunnelStatus before;
        VpnStatus connection;
        TunnelStatus after;
    } cases[] = {
        {TunnelStatus::waiting, VpnStatus::disconnected, TunnelStatus::waiting},
        {TunnelStatus::waiting, VpnStatus::connected, TunnelStatus::active},
        {TunnelStatus::restarting, VpnStatus::connected, TunnelStatus::restarting},
        {TunnelStatus::restarting, VpnStatus::disconnected, TunnelStatus::restarting},
        {TunnelStatus::active, VpnStatus::disconnecting, TunnelStatus::deactivating},
        {TunnelStatus::active, VpnStatus::reasserting, TunnelStatus::reasserting},
        {TunnelStatus::active, VpnStatus::invalid, TunnelStatus::inactive},
    };
    for (const auto& c : cases) {
        tunnel->setStatus(c.before);
        vpn->setStatus(tunnel->tunnelProvider()->identifier(), c.connection, false);
        tunnel->syncStatus();
        EXPECT_EQ(tunnel->status(), c.after) << int(c.before) << " " << int(c.connection);
    }
}

// A refused registration is not reported when it happens. Only the disconnect that ends attempt 0
// brings the one failure, with the approval alert and false as its flag.
TEST_F(TunnelContainerTest, RefusedRegistrationOnTheFirstAttemptShowsTheApprovalAlert) {
    registration->answer = "failure";
    start();
    // Shown when the attempt fails, as its one alert.
    EXPECT_TRUE(delegates->failures.empty());
    vpn->setStatus(tunnel->tunnelProvider()->identifier(), VpnStatus::disconnected);
    tp.queues->runUntilIdle();
    ASSERT_EQ(delegates->failures.size(), 1u);
    EXPECT_EQ(delegates->failures[0], (ActivationFailure{AlertText{"ExAuthTitle", "ExAuthMsgLinux"}, false}));
    // A retry (attempt 1) stays silent.
    delegates->failures.clear();
    // The container goes back to inactive before a second attempt, as in the loop of
    // AFailureGetsOneAlert.
    tunnel->setStatus(TunnelStatus::inactive);
    tunnel->startActivation(1, std::nullopt, delegates);
    tp.queues->runUntilIdle();
    vpn->setStatus(tunnel->tunnelProvider()->identifier(), VpnStatus::disconnected);
    tp.queues->runUntilIdle();
    ASSERT_EQ(delegates->failures.size(), 1u);
    EXPECT_EQ(delegates->failures[0].alert, std::nullopt);
    // Each attempt makes its own registration call, the retry included.
    EXPECT_EQ(registration->calls, 2);
}

// The approval alert is for a provider that may not run. A provider that could not start or
// listen says why in "last-error.txt", and a start the layer refused is its own alert: the
// registration that failed with it adds nothing.
TEST_F(TunnelContainerTest, AFailureGetsOneAlert) {
    // The provider's last-error file is read from the fake app-group container.
    const auto& container = *tp.platform.appGroupContainer;
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> lastError;  // the provider's own error
        bool startRefused;
        std::vector<std::string> events;
        std::optional<AlertText> alert;
    } cases[] = {
        {"could not listen", "failure", "couldNotStartBackend", false, {"failed q"},
         AlertText{"alertTunnelActivationFailureTitle", "alertTunnelActivationBackendFailureMessage"}},
        {"could not start", "failure", std::nullopt, true, {"attemptFailed q"}, std::nullopt},
        {"never reached", "failure", std::nullopt, false, {"failed q"}, AlertText{"ExAuthTitle", "ExAuthMsgLinux"}},
        {"registered, then failed", "success", std::nullopt, false, {"failed q"}, std::nullopt},
    };
    for (const auto& c : cases) {
        delegates->events.clear();
        delegates->failures.clear();
        registration->answer = c.answer;
        tunnel->setStatus(TunnelStatus::inactive);
        if (c.startRefused) session->startErrors.push_back(vpnError(VpnErrorCode::connectionFailed));
        start();
        if (!c.startRefused) {
            if (c.lastError) {
                // The file holds the current attempt's id on its first line and the provider's
                // error name on the second.
                ASSERT_TRUE(writeFileAtomically(container / provider::kLastErrorFileName,
                                                *tunnel->activationAttemptId() + "\n" + *c.lastError + "\n"));
            }
            vpn->setStatus(tunnel->tunnelProvider()->identifier(), VpnStatus::disconnected);
            tp.queues->runUntilIdle();
        }
        // A refused start is announced as attemptFailed with no failure record. Every other case
        // is announced as failed and gets exactly one failure, whose alert the case names.
        EXPECT_EQ(delegates->events, c.events) << c.name;
        if (!c.startRefused) {
            ASSERT_EQ(delegates->failures.size(), 1u) << c.name;
            EXPECT_EQ(delegates->failures[0].alert, c.alert) << c.name;
        }
    }
}

// Setting the same status twice notifies once, and resetting the token stops all later
// notifications.
TEST_F(TunnelContainerTest, ObserversSeeStatusChangesUntilTheirTokenGoes) {
    std::vector<TunnelStatus> seen;
    auto token = tunnel->observe([&](const TunnelContainer& c) { seen.push_back(c.status()); });
    tunnel->setStatus(TunnelStatus::activating);
    tunnel->setStatus(TunnelStatus::activating);
    token.reset();
    tunnel->setStatus(TunnelStatus::active);
    EXPECT_EQ(seen, std::vector<TunnelStatus>{TunnelStatus::activating});
}

}  // namespace
}  // namespace quilvex::testing
