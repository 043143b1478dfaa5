#pragma once
// The program's desktop front end: GTK 3 for the user interface, WebKitGTK for the web view.
#include "app/Application.h"

namespace quilvex {

// A DesktopOpener: opens the display, moves the main queue onto GLib's main loop and makes the
// WebKitGTK engine with its data under the user's data and cache folders.
std::optional<DesktopFrontEnd> openGtkDesktop(Platform& platform, std::string& why);

}  // namespace quilvex
