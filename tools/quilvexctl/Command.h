#pragma once
// quilvexctl command groups. Each cmd_*.cpp registers one group ("net", "key", ...) with
// QUILVEXCTL_GROUP; main() dispatches on the first argument.
#include "platform/Deployment.h"

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace quilvexctl {

using Args = std::vector<std::string>;  // the arguments after the group name

// A group's entry: returns the exit status. Exit 2 with a usage line on bad arguments.
using GroupMain = std::function<int(const Args&)>;

struct Group {
    std::string name;
    std::string usage;  // one or more usage lines, each starting with "quilvexctl <name>"
    GroupMain run;
};

std::vector<Group>& registry();

struct Registrar {
    Registrar(std::string name, std::string usage, GroupMain run) {
        registry().push_back({std::move(name), std::move(usage), std::move(run)});
    }
};

// Prints the group's usage to standard error and returns 2.
int usageError(const std::string& group);

struct Options;
// The deployment of "--deployment FILE", else of $QUILVEX_DEPLOYMENT or the built-in one. A file
// that cannot be read prints "quilvexctl GROUP: why" on standard error and gives nothing.
std::optional<quilvex::Deployment> loadDeployment(const Options& options, const std::string& group);

// Small argument helpers: "--name VALUE" options and flags.
struct Options {
    Args positional;
    std::vector<std::pair<std::string, std::string>> values;  // in order, repeats kept
    std::vector<std::string> flags;
    bool ok = true;  // false on an unknown option or a missing value
    // `withValue`: options that take a value; `flagNames`: options without one.
    Options(const Args& args, const std::vector<std::string>& withValue,
            const std::vector<std::string>& flagNames);
    const std::string* value(const std::string& name) const;  // last occurrence
    std::vector<std::string> all(const std::string& name) const;
    bool flag(const std::string& name) const;
};

}  // namespace quilvexctl

#define QUILVEXCTL_CONCAT2(a, b) a##b
#define QUILVEXCTL_CONCAT(a, b) QUILVEXCTL_CONCAT2(a, b)
#define QUILVEXCTL_GROUP(name, usage, fn) \
    static ::quilvexctl::Registrar QUILVEXCTL_CONCAT(quilvexctl_registrar_, __COUNTER__)(name, usage, fn)
