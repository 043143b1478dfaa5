#pragma once
// The login item service: lets the system start a helper program of the application bundle
// when the user logs in (a service-management login item on macOS; an XDG autostart entry
// on Linux). Calls are synchronous and may come from any thread, one at a time.
#include "platform/Error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

class Bundle;
struct Locations;

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Makes the system start the helper at the next login. Registering again is harmless.
    [[nodiscard]] virtual std::optional<Error> registerItem() = 0;
    // Stops the system from starting the helper. An error when nothing was registered.
    [[nodiscard]] virtual std::optional<Error> unregisterItem() = 0;
    virtual bool isRegistered() const = 0;
};

inline constexpr const char* kLoginItemErrorDomain = "LoginItem";
enum class LoginItemError { HelperNotFound = 1, InvalidPath = 2, WriteFailed = 3, NotRegistered = 4, RemoveFailed = 5 };

// "<main bundle identifier>.login-item-helper": the helper's own bundle identifier.
std::string loginItemIdentifier(const std::string& mainBundleIdentifier);

// A login item as an XDG autostart entry "<identifier>.desktop" in the autostart folder. The
// entry starts the helper whose Info.plist has that identifier among the main bundle's
// Contents/Library/LoginItems/*.app, by its absolute path (quoted for the desktop-entry
// format, never through a shell).
class XdgAutostartLoginItem final : public LoginItemService {
public:
    XdgAutostartLoginItem(std::filesystem::path autostartDir, std::filesystem::path mainBundleRoot,
                          std::string identifier, std::string displayName);
    std::optional<Error> registerItem() override;
    std::optional<Error> unregisterItem() override;
    bool isRegistered() const override;

    std::filesystem::path entryFile() const;
    // The helper executable for the identifier, when the bundle holds it.
    std::optional<std::filesystem::path> findHelper() const;
    // The desktop entry that starts `executable`; nullopt when the path cannot be expressed
    // safely (not absolute, or holding control characters).
    static std::optional<std::string> desktopEntry(const std::filesystem::path& executable,
                                                   const std::string& displayName,
                                                   const std::string& identifier);

private:
    std::filesystem::path autostartDir_;
    std::filesystem::path mainBundleRoot_;
    std::string identifier_;
    std::string displayName_;
};

// The login item of a main application bundle, in the user's autostart folder.
std::unique_ptr<LoginItemService> makeLoginItemService(const Locations& locations, const Bundle& mainBundle);

// Registers (true) or unregisters (false) the login item; any failure gives false and is
// otherwise ignored. Start-up calls it with true, the should-terminate handler with false.
[[nodiscard]] bool setLaunchAtLogin(LoginItemService& service, bool enabled);

}  // namespace quilvex
