#pragma once
// Opening a URL in the user's default browser (the workspace's open on the original system).
#include <string>

namespace quilvex {

// Hands an http or https URL to xdg-open (no shell involved); any other scheme, or a URL with
// control characters, is refused. True when xdg-open was started; it is not waited for.
[[nodiscard]] bool openInBrowser(const std::string& url);

// Opens the desktop's network settings (the system settings application on the original
// system). True when the settings program was started.
[[nodiscard]] bool openNetworkSettings();

}  // namespace quilvex
