#pragma once
// The application's main menu and the about panel's text.
#include "platform/Bundle.h"
#include "platform/UI.h"

#include <memory>
#include <string>

namespace quilvex {

// The main menu: the application submenu (about, hide, hide others, show all, quit) and the
// window submenu (minimize, zoom, full screen), with localized titles.
std::shared_ptr<Menu> makeMainMenu(const Bundle& bundle);

// "2.1 (45)" from the bundle's short version and build; "Unknown" without a version; the
// build in parentheses only when there is one.
std::string aboutVersion(const Bundle& bundle);
// The about panel's application-version text: the localized "macAppVersion (%@)".
std::string aboutText(const Bundle& bundle);

}  // namespace quilvex
