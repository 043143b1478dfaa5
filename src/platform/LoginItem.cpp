/*
 * Registers the bundle's login item helper as an XDG autostart entry and removes it again.
 * registerItem finds the helper executable inside the main bundle, turns its path into
 * desktop-entry text and writes that file atomically. unregisterItem deletes the file, and
 * isRegistered checks only that it exists. makeLoginItemService takes the folder from the
 * locations and the identifier and name from the main bundle, and setLaunchAtLogin reduces either
 * call to a bool.
 */
#include "platform/LoginItem.h"

#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Locations.h"

#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

Error loginItemError(LoginItemError code, std::string message) {
    return Error{kLoginItemErrorDomain, static_cast<int>(code), std::move(message)};
}

// Used to refuse an executable path outright: a newline in it would end the Exec line and start a
// key of its own.
bool hasControlCharacters(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// One argument of an Exec key: double-quoted, with ", `, $ and \ escaped for the quoting rule,
// then every backslash doubled for the string-value rule; % doubled so it is no field code.
std::string quoteExecArgument(const std::string& arg) {
    // Worked example: the argument a"b%c comes out as "a\\"b%%c", quotes included, and a single
    // backslash comes out as four.
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '"': out += "\\\\\""; break;
            case '`': out += "\\\\`"; break;
            case '$': out += "\\\\$"; break;
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

// A plain string value: backslashes escaped, control characters dropped.
std::string stringValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        // Example: a\b becomes a\\b, so unescaping the string value gives back a\b.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string loginItemIdentifier(const std::string& mainBundleIdentifier) {
    return mainBundleIdentifier + ".login-item-helper";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path autostartDir, fs::path mainBundleRoot,
                                             std::string identifier, std::string displayName)
    : autostartDir_(std::move(autostartDir)),
      mainBundleRoot_(std::move(mainBundleRoot)),
      identifier_(std::move(identifier)),
      displayName_(std::move(displayName)) {}

fs::path XdgAutostartLoginItem::entryFile() const { return autostartDir_ / (identifier_ + ".desktop"); }

// Takes the first *.app under Contents/Library/LoginItems whose bundle identifier equals
// identifier_. A folder that cannot be opened, or no match at all, gives nullopt.
std::optional<fs::path> XdgAutostartLoginItem::findHelper() const {
    std::error_code ec;
    fs::path loginItems = mainBundleRoot_ / "Contents" / "Library" / "LoginItems";
    fs::directory_iterator it(loginItems, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".app") continue;
        Bundle helper(it->path(), "en");
        if (helper.bundleIdentifier() != identifier_) continue;
        auto name = helper.infoString("CFBundleExecutable");
        // CFBundleExecutable must be a bare file name, so the path cannot leave the helper's
        // executable folder.
        if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            continue;
        fs::path exe = helper.executableDir() / *name;
        if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) continue;
        fs::path resolved = fs::canonical(exe, ec);
        // Symlinks are resolved when possible; if canonical fails, the absolute form of the
        // unresolved path is returned instead.
        return ec ? fs::absolute(exe, ec) : resolved;
    }
    return std::nullopt;
}

std::optional<std::string> XdgAutostartLoginItem::desktopEntry(const fs::path& executable,
                                                              const std::string& displayName,
                                                              const std::string& identifier) {
    const std::string path = executable.string();
    if (!executable.is_absolute() || hasControlCharacters(path)) return std::nullopt;
    // An empty display name is replaced by a default. Control characters are dropped and
    // backslashes escaped before Name and Comment use it.
    std::string name = stringValue(displayName.empty() ? std::string("Quilvex") : displayName);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Comment=Starts " + name + " at login\n"
           "Exec=" + quoteExecArgument(path) + "\n"
           // The entry lives in the user's home: once the program is gone (a purged package)
           // the session skips it instead of failing to start it at every login.
           "TryExec=" + stringValue(path) + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n"
           "X-Quilvex-Login-Item=" + stringValue(identifier) + "\n";
}

// The steps run in order and stop at the first failure, each with its own error code. The atomic
// write with mode 0644 replaces any earlier entry, which is why registering twice does no harm.
std::optional<Error> XdgAutostartLoginItem::registerItem() {
    auto helper = findHelper();
    if (!helper)
        return loginItemError(LoginItemError::HelperNotFound, "No login item helper " + identifier_ + " in the bundle");
    auto entry = desktopEntry(*helper, displayName_, identifier_);
    if (!entry) return loginItemError(LoginItemError::InvalidPath, "Login item helper path cannot be used");
    if (!writeFileAtomically(entryFile(), *entry, 0644))
        return loginItemError(LoginItemError::WriteFailed, "Cannot write " + entryFile().string());
    return std::nullopt;
}

std::optional<Error> XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    // remove returns true only when it deleted the file. A false result with no error code means
    // there was no entry, which is reported as NotRegistered.
    if (fs::remove(entryFile(), ec)) return std::nullopt;
    if (ec) return loginItemError(LoginItemError::RemoveFailed, "Cannot remove " + entryFile().string());
    return loginItemError(LoginItemError::NotRegistered, "Login item " + identifier_ + " is not registered");
}

bool XdgAutostartLoginItem::isRegistered() const {
    std::error_code ec;
    return fs::is_regular_file(entryFile(), ec);
}

std::unique_ptr<LoginItemService> makeLoginItemService(const Locations& locations, const Bundle& mainBundle) {
    // When Info.plist lacks these keys, a fixed identifier and the name Quilvex are used.
    std::string id = mainBundle.bundleIdentifier().value_or("com.dravenholt.quilvex");
    return std::make_unique<XdgAutostartLoginItem>(locations.autostartDir, mainBundle.root(),
                                                   loginItemIdentifier(id),
                                                   mainBundle.infoString("CFBundleName").value_or("Quilvex"));
}

bool setLaunchAtLogin(LoginItemService& service, bool enabled) {
    // The Error itself is dropped; only whether there was one is returned.
    auto error = enabled ? service.registerItem() : service.unregisterItem();
    return !error.has_value();
}

}  // namespace quilvex
