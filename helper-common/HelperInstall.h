#pragma once
// What the installs of both root helpers share: the quoting of the one command a user runs to
// install a helper, and the call that has a running systemd take up a helper's socket unit.
#include <filesystem>
#include <string>

namespace quilvex::privileged {

// Single-quoted for a POSIX shell: any text, one word.
std::string shellQuoted(const std::string& word);

// Where systemd is looked for; tests point both elsewhere.
struct SystemdLocation {
    std::filesystem::path running = "/run/systemd/system";  // there while systemd is the init system
    std::filesystem::path systemctl = "/usr/bin/systemctl";
};

// With systemd running: reloads the unit files and (re)starts `socketUnit` ("NAME.socket"),
// through systemctl with an argument vector and a fixed environment. Without it nothing runs:
// the units take effect at systemd's next start. An error text, empty on success.
std::string startSocketUnit(const std::string& socketUnit, const SystemdLocation& at = {});

}  // namespace quilvex::privileged
