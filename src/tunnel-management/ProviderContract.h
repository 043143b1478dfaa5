#pragma once
// What passes between the application and the packet tunnel provider (a separate program
// shipped in the bundle's system extensions folder): names, keys and the files it leaves.
#include "platform/Bundle.h"
#include "platform/ProviderProtocol.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::provider {

inline constexpr const char* kExtensionIdentifier = "com.dravenholt.quilvex.packetTunnelSE";
// Start option carrying the activation attempt's UUID text.
inline constexpr const char* kActivationAttemptIdKey = "activationAttemptId";
// Registration answers over IPC.
inline constexpr const char* kRegistrationSuccess = "success";
inline constexpr const char* kRegistrationFailure = "failure";
// The application's answer when it has no configuration for the provider.
inline constexpr const char* kNoConfigAnswer = "falseTunnelConfigFromIPC";
// App-group default the provider may read: the user is located where the IP location applies.
inline constexpr const char* kCNIPFlagKey = "CNIPFlag";
// File the provider writes into the app-group container after a failed start.
inline constexpr const char* kLastErrorFileName = "last-error.txt";

// The provider's bundle identifier for a main bundle identifier.
std::string providerBundleIdentifier(const std::string& mainBundleIdentifier);

// The bundle identifier of the one "*.systemextension" bundle in
// Contents/Library/SystemExtensions. nullopt when the folder cannot be listed or holds zero or
// several such bundles. An entry without an identifier is a broken installation: it stops the
// program.
std::optional<std::string> findSystemExtensionBundleID(const Bundle& mainBundle);

// The error raw value from "last-error.txt" when the file holds exactly two non-empty lines
// (split at "\n") of valid UTF-8 and the first is `activationAttemptId`.
std::optional<std::string> readLastError(const std::filesystem::path& appGroupContainer,
                                         const std::string& activationAttemptId);

// The extension bundle the provider IPC talks to: the first entry (hidden ones skipped) of
// Contents/Library/SystemExtensions. A missing folder or entry stops the program.
std::filesystem::path extensionBundleForIPC(const Bundle& mainBundle);
// The extension's "NetworkExtension" → "NEMachServiceName"; a bundle without a usable one
// stops the program ("Mach service name is missing from the Info.plist").
std::string machServiceName(const Bundle& extensionBundle);
// Where the provider of that service name listens: <runtime folder>/<name>.sock. Empty when the
// runtime folder is refused: no socket is made or reached at an empty path.
std::filesystem::path providerSocketPath(const std::string& machServiceName);

// The bundle's programs that drive tunnels, the only ones the provider takes a connection
// from: the application (Contents/MacOS/<CFBundleExecutable>) and quilvexctl beside it.
std::vector<std::filesystem::path> clientExecutables(const Bundle& mainBundle);

// Stops the program for a broken installation: the message goes to standard error.
[[noreturn]] void fatalError(const std::string& message);

}  // namespace quilvex::provider
