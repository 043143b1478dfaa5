// quilvexctl: diagnostic command-line tool. Each command group lives in its own cmd_*.cpp.
#include "Command.h"

#include <algorithm>
#include <csignal>

namespace quilvexctl {

// A function-local static is built on first call, so it exists even when called during static
// initialisation in any order of translation units.
std::vector<Group>& registry() {
    static std::vector<Group> groups;
    return groups;
}

static void printUsage(std::ostream& out = std::cerr) {
    // Takes a copy, so sorting by name for display leaves the registry's own order untouched.
    auto groups = registry();
    std::sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.name < b.name; });
    out << "usage: quilvexctl GROUP COMMAND [ARGS...]\n";
    // A newline is added only when the group's usage text lacks a trailing one.
    for (const auto& g : groups) out << g.usage << (g.usage.ends_with('\n') ? "" : "\n");
}

// When a group has this name, only its usage is printed; otherwise the whole list is. Both paths
// return 2, the tool's usage-error status.
int usageError(const std::string& group) {
    for (const auto& g : registry()) {
        if (g.name == group) {
            std::cerr << "usage: " << g.usage << (g.usage.ends_with('\n') ? "" : "\n");
            return 2;
        }
    }
    printUsage();
    return 2;
}

// Scans left to right. An argument longer than two characters starting with "--" must be in
// withValue, which consumes the next argument, or in flagNames. Everything else, including a bare
// "--" and "-x", is positional. An unknown option, or a value option with nothing after it, sets
// ok to false and returns with the lists partly filled.
Options::Options(const Args& args, const std::vector<std::string>& withValue,
                 const std::vector<std::string>& flagNames) {
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.starts_with("--")) {
            if (has(withValue, a)) {
                if (i + 1 >= args.size()) {
                    ok = false;
                    return;
                }
                values.emplace_back(a, args[++i]);
            } else if (has(flagNames, a)) {
                flags.push_back(a);
            } else {
                ok = false;
                return;
            }
        } else {
            positional.push_back(a);
        }
    }
}

// Keeps the last match, so "--deployment a --deployment b" yields "b"; returns nullptr when
// absent. The pointer refers into values and is valid while this Options lives.
const std::string* Options::value(const std::string& name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : values)
        if (k == name) found = &v;
    return found;
}

// Every value given for a repeatable option, in command-line order; empty when none.
std::vector<std::string> Options::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values)
        if (k == name) out.push_back(v);
    return out;
}

// With --deployment FILE that file is loaded; otherwise the deployment comes from the environment
// alone, with no program arguments. Any exception is reported under the group's name and becomes
// nullopt.
std::optional<quilvex::Deployment> loadDeployment(const Options& options, const std::string& group) {
    try {
        const std::string* file = options.value("--deployment");
        return file ? quilvex::Deployment::fromFile(*file) : quilvex::Deployment::fromArgsAndEnvironment(0, nullptr);
    } catch (const std::exception& e) {
        std::cerr << "quilvexctl " << group << ": " << e.what() << "\n";
        return std::nullopt;
    }
}

bool Options::flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

}  // namespace quilvexctl

int main(int argc, char** argv) {
    // A closed pipe on standard output ends the tool quietly instead of killing it mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program name, so args[0] is the group.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        quilvexctl::printUsage();
        return 2;
    }
    // Asked for, the usage is the answer: standard output and success (the shell completion reads it).
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        quilvexctl::printUsage(std::cout);
        return 0;
    }
    for (const auto& g : quilvexctl::registry()) {
        // The group receives the arguments after its name, and its return value is the exit
        // status.
        if (g.name == args[0]) return g.run(quilvexctl::Args(args.begin() + 1, args.end()));
    }
    quilvexctl::printUsage();
    return 2;
}
