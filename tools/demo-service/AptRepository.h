#pragma once
// The demo's signed apt repository of the package built from the tree (publish-apt.sh makes
// it with the package's own scripts, signed with the state folder's own key), served over
// plain HTTP below "/apt/" on the admin port: apt trusts the signature, not the transport.
// An admin request publishes a newer version, so an install's upgrade runs on one machine.
#include "network/http/HttpRouter.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace quilvex::demo {

class AptRepository {
public:
    // `script` is publish-apt.sh; `bundleVersion` the built bundle's version.
    AptRepository(std::filesystem::path stateDir, std::filesystem::path bundleDir, std::filesystem::path script,
                  std::string bundleVersion);

    struct Outcome {
        bool ok = false;
        std::string text;  // the published package version, or why it failed
    };
    // Publishes the bundle's package at `version` (replacing the one before) for the
    // deployment file's repository URL; takes a while (the package is made afresh).
    Outcome publish(const std::string& version, const std::filesystem::path& deploymentFile);
    // Publishes the version after the one published last (the bundle's own when none was).
    Outcome publishNewer(const std::filesystem::path& deploymentFile);
    // The bundle version published last, or empty.
    std::string publishedVersion() const;
    const std::string& bundleVersion() const { return bundleVersion_; }

    // GET routes below "/apt/" for the repository's files.
    void addRoutes(HttpRouter& router) const;

private:
    std::filesystem::path stateDir_, bundleDir_, script_;
    std::string bundleVersion_;
    mutable std::mutex mutex_;  // one publication at a time
};

}  // namespace quilvex::demo
