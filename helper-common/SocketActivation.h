#pragma once
// The listening socket of a root helper: the one systemd's socket unit hands over, or one the
// helper makes itself (tests, a run by hand).
#include <string>

namespace quilvex::privileged {

// The socket systemd passes (LISTEN_FDS for this very process: descriptor 3), or -1.
int activatedSocket();

// A Unix stream socket listening at `path` (replacing what is there), open to every local user
// (0666): the helper checks each caller itself. -1 on failure.
int listenOn(const std::string& path);

}  // namespace quilvex::privileged
