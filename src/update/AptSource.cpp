/*
 * Supports reporting how package updates reach this program on apt-based systems. It writes the
 * deb822 source stanza for the program's repository, and reads back the first URI of the first
 * enabled stanza in a source file. It runs apt-cache policy with the C locale forced to learn the
 * installed and candidate versions. capture spawns the program without a shell and collects its
 * output up to a limit, and parseAptPolicy picks the labelled fields out of it.
 * howPackageUpdatesArrive turns the source result into a sentence for the user.
 */
#include "update/AptSource.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace quilvex {

namespace {

// Casting to unsigned char keeps bytes above 127 from reaching isspace as negative values.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Runs a program (no shell) and returns its standard output, at most `limit` bytes; nullopt
// when it cannot start or does not exit with status 0.
std::optional<std::string> capture(const char* const argv[], std::size_t limit) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the copy dup2 places on its stdout,
    // so the reader sees end-of-file once the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The labels parsed are apt's untranslated ones.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0 && std::strncmp(*e, "LANGUAGE=", 9) != 0) env.push_back(*e);
    char cLocale[] = "LC_ALL=C";
    env.push_back(cLocale);
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    // The parent closed its write end first; otherwise read would never return zero.
    if (rc == 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Past the limit the rest is read and dropped, so the program never blocks on a full pipe.
            if (out.size() < limit) out.append(buf, std::min<std::size_t>(std::size_t(n), limit - out.size()));
        }
    }
    ::close(fds[0]);
    // A failed spawn leaves no child to wait for.
    if (rc != 0) return std::nullopt;
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal or a nonzero exit discards the output even if some was read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string aptSourceText(const std::string& repositoryURL) {
    // Builds one deb822 stanza; the URL is inserted as given, so a newline in it would break the
    // stanza.
    return std::string("# Quilvex packages: installed and removed with the quilvex package.\n"
                       "Types: deb\n"
                       "URIs: ") +
           repositoryURL + "\nSuites: " + kAptSuite + "\nComponents: " + kAptComponent +
           "\nSigned-By: " + kAptKeyringPath + "\n";
}

// Returns nullopt for an unreadable file or one with no enabled stanza holding URIs.
std::optional<std::string> aptSourceURI(const std::filesystem::path& file) {
    auto text = readFile(file);
    if (!text) return std::nullopt;
    // Stanzas are separated by blank lines; a field may go on over lines that start with a space.
    std::optional<std::string> uri;
    bool enabled = true;
    auto endStanza = [&]() -> std::optional<std::string> {
        // A stanza marked Enabled: no yields nothing, and the state resets for the next stanza.
        auto found = enabled ? uri : std::nullopt;
        uri.reset();
        enabled = true;
        return found;
    };
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Comment lines are skipped without ending a stanza.
        if (!line.empty() && line.front() == '#') continue;
        if (trimmed(line).empty()) {
            if (auto found = endStanza()) return found;
            continue;
        }
        // Continuation lines are ignored, so only URIs written on the field's own line are seen.
        if (line.front() == ' ' || line.front() == '\t') continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trimmed(line.substr(0, colon));
        auto value = trimmed(line.substr(colon + 1));
        // Only the first whitespace-separated URI is kept; "URIs: a b" gives "a".
        if (equalsNoCase(key, "URIs") && !value.empty()) uri = std::string(value.substr(0, value.find_first_of(" \t")));
        // Any value other than "no", in any case, keeps the stanza enabled.
        if (equalsNoCase(key, "Enabled")) enabled = !equalsNoCase(value, "no");
    }
    // The last stanza need not end with a blank line.
    return endStanza();
}

// Every line is read, so a later label overwrites an earlier one; "(none)" becomes an empty
// string, and nullopt comes only when neither label appears.
std::optional<AptPolicy> parseAptPolicy(std::string_view text) {
    AptPolicy policy;
    bool seen = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trimmed(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        for (auto [label, field] : {std::pair{std::string_view("Installed:"), &policy.installed},
                                    std::pair{std::string_view("Candidate:"), &policy.candidate}}) {
            if (line.substr(0, label.size()) != label) continue;
            auto value = trimmed(line.substr(label.size()));
            *field = value == "(none)" ? "" : std::string(value);
            seen = true;
        }
    }
    if (!seen) return std::nullopt;
    return policy;
}

std::optional<AptPolicy> readAptPolicy(const std::string& package) {
    const char* const argv[] = {"apt-cache", "policy", package.c_str(), nullptr};
    // Output is capped at 64 KiB; anything past it is read and dropped.
    auto out = capture(argv, 64 * 1024);
    if (!out) return std::nullopt;
    return parseAptPolicy(*out);
}

std::string howPackageUpdatesArrive(const std::optional<std::string>& sourceURI, bool packageKit) {
    // No source of ours found means updates are manual.
    if (!sourceURI)
        return "by hand: no apt source of ours is installed, so install a newer package the way this one was";
    std::string how = "from the apt repository " + *sourceURI + ": ";
    how += packageKit ? "the desktop's software updater installs it, or sudo apt update && sudo apt upgrade"
                      : "sudo apt update && sudo apt upgrade (or unattended-upgrades, where set up)";
    return how;
}

}  // namespace quilvex
