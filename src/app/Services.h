#pragma once
// The services the application shell creates, starts and stops. The shell reaches each one
// through the small interface below, so the start-up order can be checked with recording
// fakes and each service can be replaced by its real implementation as it is built.
// Every call comes from the main queue unless its comment says otherwise.
#include "platform/Error.h"
#include "platform/UI.h"
#include "tunnel-management/TunnelList.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quilvex {

// Network path monitor; started once by touching it.
class NetworkMonitorService {
public:
    virtual ~NetworkMonitorService() = default;
    virtual void start() = 0;
};

// DNS-over-HTTPS resolver with its local DNS server.
class ResolverService {
public:
    virtual ~ResolverService() = default;
    // Runs on a background queue: up to 10 start attempts, then the refresh loop.
    virtual void startLocalDNS() = 0;
    virtual void runHealthCheck() = 0;
    virtual void stop() = 0;
};

// Activation requests for the packet tunnel system extension.
class SystemExtensionService {
public:
    virtual ~SystemExtensionService() = default;
    // The application's own activation request (its answers have no effect).
    virtual void submitActivationRequest(const std::string& identifier) = 0;
    // The loader: a properties request, state "refreshing", then its activation routine.
    virtual void startLoader(const std::string& identifier) = 0;
};

// Logger and ring log.
class LoggingService {
public:
    virtual ~LoggingService() = default;
    // Start-up's logging step: the global logger with tag "APP" over "tunnel-log.bin" in the
    // app-group container (no file without one); when the previous run did not end cleanly, a
    // log dump of the ring as it left it; then a clean ring and no older log dumps.
    virtual void startLogging() = 0;
    // Termination: the log dump of this run; the run counts as ended cleanly.
    virtual void finishLogging() = 0;
};

class LaunchAtLoginService {
public:
    virtual ~LaunchAtLoginService() = default;
    // Registers or unregisters the login item helper; failures are ignored by the caller.
    [[nodiscard]] virtual bool setLaunchAtLogin(bool enabled) = 0;
};

class WebCacheService {
public:
    virtual ~WebCacheService() = default;
    virtual void installCache() = 0;
    virtual void cleanup(int olderThanDays) = 0;
};

class FrontPageService {
public:
    virtual ~FrontPageService() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The local HTTPS proxy: its event-loop group and listening channel.
class ProxyService {
public:
    virtual ~ProxyService() = default;
    virtual void startProxyServer() = 0;
    // Closes the channel, then shuts the event-loop group down.
    virtual void close() = 0;
    // Rebuilds the proxy when its listening channel is gone.
    virtual void runHealthCheck() = 0;
};

// The stored server alias of the app-group defaults.
class ServerAliasService {
public:
    virtual ~ServerAliasService() = default;
    virtual std::optional<std::string> loadServerAlias() = 0;
    virtual void storeServerAlias(const std::string& host) = 0;
};

// The shared web view controller: content of the manage-tunnels window.
class WebFrontEnd {
public:
    virtual ~WebFrontEnd() = default;
    virtual void setInitClearPeerInDB(bool value) = 0;
    virtual void sendDeviceReport() = 0;
    virtual void disconnectTunnels() = 0;
    // Has the page show the current location ("update_country_disp()"); nothing without a page.
    virtual void updateCountryDisplay() {}
    // Tears the web view down (also stops the connection monitor).
    virtual void tearDown() = 0;
    // What the manage-tunnels window shows (its web view and navigation bar); null: nothing.
    virtual std::shared_ptr<WindowContent> windowContent() { return nullptr; }
};

class ConnectionMonitorService {
public:
    virtual ~ConnectionMonitorService() = default;
    virtual void networkFailureMon(bool stop) = 0;
    virtual void postActivationMon(bool userNotice) = 0;
};

// Asks the system for the stored VPN configurations and builds the tunnels manager.
class TunnelsManagerFactory {
public:
    using Result = std::variant<std::shared_ptr<TunnelList>, Error>;
    virtual ~TunnelsManagerFactory() = default;
    // The completion runs later on the main queue, exactly once.
    virtual void create(std::function<void(Result)> completion) = 0;
};

class StatusMenuWindowDelegate;
class StatusMenuApplicationDelegate;

// Status menu, status item and tracker, created once the tunnel list has loaded.
class StatusUIService {
public:
    virtual ~StatusUIService() = default;
    virtual void create(std::shared_ptr<TunnelList> manager) = 0;
    // The application delegate behind the menu's entries (window, about, quit); before create().
    virtual void setDelegates(std::weak_ptr<StatusMenuWindowDelegate> window,
                              std::weak_ptr<StatusMenuApplicationDelegate> application) {
        (void)window;
        (void)application;
    }
};

// Registration of the privileged update helper: answers "retry_installHelper" while it
// should be tried again, anything else when done.
class HelperRegistrationService {
public:
    virtual ~HelperRegistrationService() = default;
    virtual void installHelper(std::function<void(std::string)> completion) = 0;
};

struct AppServices {
    std::shared_ptr<NetworkMonitorService> networkMonitor;
    std::shared_ptr<ResolverService> resolver;
    std::shared_ptr<SystemExtensionService> systemExtensions;
    std::shared_ptr<LoggingService> logging;
    std::shared_ptr<LaunchAtLoginService> loginItem;
    std::shared_ptr<WebCacheService> webCache;
    std::shared_ptr<FrontPageService> frontPage;
    std::shared_ptr<ProxyService> proxy;
    std::shared_ptr<ServerAliasService> serverAlias;
    // Created on first use; dropped at termination.
    std::function<std::shared_ptr<WebFrontEnd>()> makeWebFrontEnd;
    std::shared_ptr<ConnectionMonitorService> connectionMonitor;
    std::shared_ptr<TunnelsManagerFactory> tunnelsManagerFactory;
    std::shared_ptr<StatusUIService> statusUI;
    std::shared_ptr<HelperRegistrationService> helperRegistration;
};

}  // namespace quilvex
