#pragma once
// The system's VPN layer as tunnel management uses it: stored provider configurations
// ("provider managers"), the session of each with the system's connection status, and the
// requests that install the packet tunnel system extension.
//
// Contract for adapters:
// - Every completion runs later on the main queue, exactly once, never inside the call.
// - Managers are plain objects owned by their callers; the service hands out fresh objects on
//   every load. Two managers of the same stored configuration share one session object, so
//   the session pointer identifies a configuration across reloads.
// - Status changes post kVpnStatusDidChangeNotification with the session as object, and every
//   change of the stored set (here or in another process of the user) posts
//   kVpnConfigurationChangeNotification, both on the notification centre the adapter was
//   given. A notification may be lost; callers poll the session's status as a safety net.
// - Session calls and manager fields are main-thread only.
#include "platform/Error.h"
#include "platform/ProviderProtocol.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

// The system's connection statuses, with their raw values.
enum class VpnStatus { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

// The system's VPN error codes (errors in the domain kVpnErrorDomain).
enum class VpnErrorCode {
    configurationInvalid = 1,
    configurationDisabled = 2,
    connectionFailed = 3,
    configurationStale = 4,
    configurationReadWriteFailed = 5,
    configurationUnknown = 6,
};
inline constexpr const char* kVpnErrorDomain = "NEVPNErrorDomain";
Error vpnError(VpnErrorCode code, std::string message = {});
// The code of a VPN-layer error; nullopt for errors of other domains.
std::optional<VpnErrorCode> vpnErrorCode(const Error& error);

inline constexpr const char* kVpnStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";
inline constexpr const char* kVpnConfigurationChangeNotification = "NEVPNConfigurationChangeNotification";

struct OnDemandRule {
    enum class Action { connect, disconnect };
    enum class InterfaceType { any = 0, ethernet = 1, wiFi = 2 };
    Action action = Action::connect;
    InterfaceType interfaceTypeMatch = InterfaceType::any;
    std::optional<std::vector<std::string>> ssidMatch;
    friend bool operator==(const OnDemandRule&, const OnDemandRule&) = default;
};

// The connection of one stored configuration.
class TunnelProviderSession {
public:
    virtual ~TunnelProviderSession() = default;
    virtual VpnStatus status() const = 0;
    // Asks for the tunnel to start with the given options; the outcome arrives as status
    // changes. An error means the start could not even be requested.
    [[nodiscard]] virtual std::optional<Error> startTunnel(const std::map<std::string, std::string>& options) = 0;
    // Asks for the tunnel to stop; no effect when it is not running.
    virtual void stopTunnel() = 0;
};

// One VPN configuration of this application, as a caller edits it before saving.
class TunnelProviderManager {
public:
    std::optional<std::string> localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    std::optional<std::vector<OnDemandRule>> onDemandRules;
    std::optional<ProviderProtocol> protocolConfiguration;
    // A value the owner attaches to this object only (never stored).
    std::any associatedValue;

    // Empty until the configuration was saved once.
    const std::string& identifier() const { return identifier_; }
    const std::shared_ptr<TunnelProviderSession>& connection() const { return session_; }

    // For adapters: ties the object to its stored configuration and session.
    void bind(std::string identifier, std::shared_ptr<TunnelProviderSession> session) {
        identifier_ = std::move(identifier);
        session_ = std::move(session);
    }

private:
    std::string identifier_;
    std::shared_ptr<TunnelProviderSession> session_;
};

// What the system knows of one installed version of a system extension.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
};

enum class SystemExtensionReplacementAction { cancel, replace };

// Answers to a system extension request, on the main queue. A request ends with exactly one
// of didFinish, didFail or foundProperties.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    virtual SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties& existing,
                                                                        const SystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinish() = 0;
    virtual void requestDidFail(const Error& error) = 0;
    virtual void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) = 0;
};

class VpnService {
public:
    using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
    // Either managers (possibly none) or an error.
    using LoadAllCompletion = std::function<void(std::optional<Managers>, std::optional<Error>)>;
    using Completion = std::function<void(std::optional<Error>)>;

    virtual ~VpnService() = default;
    // A new, unsaved configuration (its session reports invalid until it is saved).
    virtual std::shared_ptr<TunnelProviderManager> makeManager() = 0;
    virtual void loadAllFromPreferences(LoadAllCompletion completion) = 0;
    // True when stored configurations exist that a load passes over (unreadable, or in a
    // form this version cannot decode): what they reference is unknown, so nothing may be
    // cleaned up on the strength of a load.
    virtual bool holdsUnreadableConfigurations() const { return false; }
    // Stores the manager's fields; a new configuration gets its identifier here.
    virtual void saveToPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) = 0;
    virtual void removeFromPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) = 0;
    // Refreshes the manager's fields from what is stored.
    virtual void loadFromPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) = 0;

    // System extension requests; the delegate is held weakly.
    virtual void submitPropertiesRequest(const std::string& extensionIdentifier,
                                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
    virtual void submitActivationRequest(const std::string& extensionIdentifier,
                                         std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

}  // namespace quilvex
