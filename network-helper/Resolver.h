#pragma once
// The tunnel's DNS servers on the system, and the previous state back afterwards.
//   - systemd-resolved running (its name owned on the system bus): the tunnel link gets the
//     servers, the routing domain "~." and the default route over resolved's D-Bus interface;
//     the link's settings go with the link, and RevertLink clears them anyway.
//   - otherwise the fallback: /etc/resolv.conf is saved into the helper's folder (a file with
//     its bytes and mode, a symbolic link with its target, or its absence) and replaced
//     atomically by one that names the tunnel's servers; restoring puts back exactly what was
//     saved, byte for byte.
// What was done is recorded in the helper's folder before it is done, so a helper that died
// restores it at its next start.
#include "HelperSettings.h"
#include "StateDir.h"

#include <optional>
#include <string>

namespace quilvex::nethelper {

class Resolver {
public:
    // `resolvConf`: the fallback's file (its folder is opened once, without following links).
    // `useResolved`: whether to look for systemd-resolved at all.
    Resolver(const DirHandle& state, std::string resolvConf, bool useResolved);

    // Applies the servers for the tunnel link; an error text when it could not, after undoing
    // its own part.
    std::optional<std::string> apply(unsigned ifindex, const HelperSettings& settings);
    // Puts back what the record says was changed; does nothing when nothing was.
    void restore();

private:
    std::optional<std::string> applyFile(const HelperSettings& settings);
    const DirHandle& state_;
    std::string resolvConf_;
    bool useResolved_;
};

}  // namespace quilvex::nethelper
