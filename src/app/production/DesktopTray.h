#pragma once
// The desktop session's tray icon and notifications in place of the headless recorders. Called
// once with a display, after GTK is initialised and with the GLib main loop as the main queue,
// before the shell's services are made (they take the adapters from the platform).
#include "platform/Platform.h"

namespace quilvex {

void useDesktopTray(Platform& platform);

}  // namespace quilvex
