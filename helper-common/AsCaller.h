#pragma once
// File work done with the caller's rights instead of root's: in a child process that has
// dropped to the caller's uid, gid and supplementary groups for good. Whatever the caller
// could not do itself, the work cannot do either, whatever links or folders it meets.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quilvex::privileged {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups; empty: none
};

struct WorkResult {
    bool ok = false;
    std::string error;  // what failed, when !ok
};

// Drops the calling thread's process image to `who`; false when any step fails or root
// rights could be regained. Only for a freshly forked child.
[[nodiscard]] bool dropTo(const Credentials& who);

// Runs `work` in a forked child dropped to `who` and returns its result. Descriptors stay
// shared with the child, so folders opened beforehand are worked on relative to those.
// A child that dies or cannot drop gives !ok.
WorkResult runAsCaller(const Credentials& who, const std::function<WorkResult()>& work);

}  // namespace quilvex::privileged
