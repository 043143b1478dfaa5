/*
 * Builds the recording fakes behind every service in an AppServices bundle. Each fake does nothing
 * but append one fixed line, sometimes with its argument, to the journal it was given. Because
 * make() hands the same journal to all of them, the entries interleave in the order the shell made
 * the calls. Alias, Factory and Helper also keep a raw pointer back to the RecordingServices that
 * built them, so they can read the test's configured answers or park the tunnel-load completion.
 * For that reason the RecordingServices object must outlive the bundle and every fake in it.
 */
#include "RecordingServices.h"

namespace quilvex::testing {

namespace {

using J = std::shared_ptr<Journal>;

struct NetworkMonitor final : NetworkMonitorService {
    J j;
    explicit NetworkMonitor(J j) : j(std::move(j)) {}
    void start() override { j->add("network.start"); }
};
struct Resolver final : ResolverService {
    J j;
    explicit Resolver(J j) : j(std::move(j)) {}
    void startLocalDNS() override { j->add("resolver.startLocalDNS"); }
    void runHealthCheck() override { j->add("resolver.healthCheck"); }
    void stop() override { j->add("resolver.stop"); }
};
struct SystemExtensions final : SystemExtensionService {
    J j;
    explicit SystemExtensions(J j) : j(std::move(j)) {}
    // The id follows a single space, so submitActivationRequest("abc") records "sysex.activate
    // abc".
    void submitActivationRequest(const std::string& id) override { j->add("sysex.activate " + id); }
    void startLoader(const std::string& id) override { j->add("sysex.loader " + id); }
};
struct Logging final : LoggingService {
    J j;
    explicit Logging(J j) : j(std::move(j)) {}
    void startLogging() override { j->add("log.start"); }
    void finishLogging() override { j->add("log.finish"); }
};
struct LoginItem final : LaunchAtLoginService {
    J j;
    explicit LoginItem(J j) : j(std::move(j)) {}
    bool setLaunchAtLogin(bool on) override {
        // Registering and unregistering are both recorded, and the answer is the same whichever is
        // asked.
        j->add(on ? "login.register" : "login.unregister");
        return false;  // failures are ignored
    }
};
struct WebCache final : WebCacheService {
    J j;
    explicit WebCache(J j) : j(std::move(j)) {}
    void installCache() override { j->add("cache.install"); }
    // The day count is printed in decimal, so cleanup(7) records "cache.cleanup 7".
    void cleanup(int days) override { j->add("cache.cleanup " + std::to_string(days)); }
};
struct FrontPage final : FrontPageService {
    J j;
    explicit FrontPage(J j) : j(std::move(j)) {}
    void start() override { j->add("fp.start"); }
    void stop() override { j->add("fp.stop"); }
};
struct Proxy final : ProxyService {
    J j;
    explicit Proxy(J j) : j(std::move(j)) {}
    void startProxyServer() override { j->add("proxy.start"); }
    void close() override { j->add("proxy.close"); }
    void runHealthCheck() override { j->add("proxy.healthCheck"); }
};
struct Alias final : ServerAliasService {
    J j;
    // Non-owning pointer to the RecordingServices that built this fake. It is read on every load,
    // so that object must still exist when the shell calls.
    RecordingServices* owner;
    Alias(J j, RecordingServices* o) : j(std::move(j)), owner(o) {}
    std::optional<std::string> loadServerAlias() override {
        j->add("alias.load");
        // storedAlias is read when the call is made, not when make() ran, so a test may set it
        // after make(). It stays empty until the test sets it.
        return owner->storedAlias;
    }
    // Only journaled: storedAlias is not updated, so a later load still returns whatever the test
    // configured.
    void storeServerAlias(const std::string& h) override { j->add("alias.store " + h); }
};
struct Web final : WebFrontEnd {
    J j;
    explicit Web(J j) : j(std::move(j)) {}
    // The flag is written as a word, giving for example "web.initClearPeerInDB true".
    void setInitClearPeerInDB(bool v) override { j->add(std::string("web.initClearPeerInDB ") + (v ? "true" : "false")); }
    void sendDeviceReport() override { j->add("web.sendDeviceReport"); }
    void disconnectTunnels() override { j->add("web.disconnectTunnels"); }
    void tearDown() override { j->add("web.tearDown"); }
};
struct ConnMon final : ConnectionMonitorService {
    J j;
    explicit ConnMon(J j) : j(std::move(j)) {}
    // The flag is written as "stop" or "start", so networkFailureMon(true) records
    // "connmon.networkFailureMon stop".
    void networkFailureMon(bool stop) override { j->add(std::string("connmon.networkFailureMon ") + (stop ? "stop" : "start")); }
    void postActivationMon(bool notice) override { j->add(std::string("connmon.postActivationMon ") + (notice ? "notice" : "quiet")); }
};
struct Factory final : TunnelsManagerFactory {
    J j;
    RecordingServices* owner;
    Factory(J j, RecordingServices* o) : j(std::move(j)), owner(o) {}
    // The completion is not called here. The test decides when the load finishes and how, through
    // loadSucceeds or loadFails.
    void create(std::function<void(Result)> c) override {
        j->add("tunnels.load");
        // If create runs again before the test answers, this overwrites the earlier completion,
        // and that earlier one is never called.
        owner->pendingLoad = std::move(c);
    }
};
struct StatusUI final : StatusUIService {
    J j;
    explicit StatusUI(J j) : j(std::move(j)) {}
    void create(std::shared_ptr<TunnelList>) override { j->add("statusUI.create"); }
};
struct Helper final : HelperRegistrationService {
    J j;
    RecordingServices* owner;
    // Index into owner->helperAnswers of the answer for the next call. It starts at 0 in each
    // Helper, so each bundle from make() starts again at the first answer.
    std::size_t next = 0;
    Helper(J j, RecordingServices* o) : j(std::move(j)), owner(o) {}
    void installHelper(std::function<void(std::string)> c) override {
        j->add("helper.install");
        // Once the configured answers run out, every further call gets "done". For example, with
        // helperAnswers {"x"} the first call answers "x" and the second answers "done".
        std::string answer = next < owner->helperAnswers.size() ? owner->helperAnswers[next++] : "done";
        // The completion runs synchronously, before installHelper returns, so the caller's
        // continuation runs inside this call.
        c(answer);
    }
};

}  // namespace

// Each call builds a fresh set of fakes, all writing to this object's one journal.
AppServices RecordingServices::make() {
    AppServices s;
    s.networkMonitor = std::make_shared<NetworkMonitor>(journal);
    s.resolver = std::make_shared<Resolver>(journal);
    s.systemExtensions = std::make_shared<SystemExtensions>(journal);
    s.logging = std::make_shared<Logging>(journal);
    s.loginItem = std::make_shared<LoginItem>(journal);
    s.webCache = std::make_shared<WebCache>(journal);
    s.frontPage = std::make_shared<FrontPage>(journal);
    s.proxy = std::make_shared<Proxy>(journal);
    s.serverAlias = std::make_shared<Alias>(journal, this);
    // The factory captures this, so each front end it makes is counted in webFrontEndsMade, and
    // each one gets a new Web fake on the same journal.
    s.makeWebFrontEnd = [this] {
        ++webFrontEndsMade;
        return std::make_shared<Web>(journal);
    };
    s.connectionMonitor = std::make_shared<ConnMon>(journal);
    s.tunnelsManagerFactory = std::make_shared<Factory>(journal, this);
    s.statusUI = std::make_shared<StatusUI>(journal);
    s.helperRegistration = std::make_shared<Helper>(journal, this);
    return s;
}

}  // namespace quilvex::testing
