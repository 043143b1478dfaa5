#pragma once
// Runs one of the system's tools as root (ip, nft, systemctl): a fixed program path, an argument vector
// (never a shell), a fixed minimal environment (never the caller's), standard input from a
// text the helper built from validated values.
#include <string>
#include <vector>

namespace quilvex::privileged {

struct CommandResult {
    bool ok = false;          // exit status 0
    std::string diagnostics;  // the tool's standard error, cut to a log line
};

CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = {});

// The first of the usual places that holds an executable `name` (/usr/sbin, /sbin, /usr/bin,
// /bin); empty when none does.
std::string systemTool(const std::string& name);

}  // namespace quilvex::privileged
