#pragma once
// The device's identity: the platform UUID, the device identifier built from it (sent to the
// service, which expects the "-MAC" suffix), and the encrypted store of the service's current
// host alias (the server alias) in the app-group defaults.
//
// Keeps no state of its own; any thread may call it (the defaults serialise themselves).
// Every failure of the defaults or of the cryptography ends as "no alias"; nothing is logged.
#include "platform/Defaults.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quilvex {

inline constexpr const char* kDeviceIdFallback = "devID_not_available";
inline constexpr const char* kRawServerAliasKey = "rawServerAlias";
inline constexpr const char* kServerAliasKey = "ServerAlias";

// Why a stored alias could not be opened.
enum class CryptoError {
    decryptionFailed,        // not Base64, or the plaintext is not UTF-8
    incorrectParameterSize,  // shorter than nonce + tag (28 bytes)
    authenticationFailed,    // sealed under another key, or altered
};

class DevUUIDManager {
public:
    // Where the platform UUID is read from.
    struct Sources {
        // The firmware's system UUID (readable by root only on most systems).
        std::filesystem::path dmiProductUuid = "/sys/class/dmi/id/product_uuid";
        // systemd's machine id, the fall-back.
        std::filesystem::path machineId = "/etc/machine-id";
    };

    // `groupDefaults`: the app-group defaults domain (null: it cannot be opened).
    explicit DevUUIDManager(std::shared_ptr<Defaults> groupDefaults);
    DevUUIDManager(std::shared_ptr<Defaults> groupDefaults, Sources sources);

    // The platform UUID in upper-case UUID form: the firmware's system UUID when readable and
    // real, else an identifier derived from the machine id; none when neither is available.
    std::optional<std::string> platformUUID() const;

    // The platform UUID followed by "-MAC", or "devID_not_available".
    std::string devUUID() const;

    // Writes the alias as plain text under "rawServerAlias" and sealed under "ServerAlias".
    void storeServerAlias(const std::string& alias) const;

    // The alias sealed under "ServerAlias" on this device; none when it is absent or cannot
    // be opened. "rawServerAlias" is never consulted.
    std::optional<std::string> loadServerAlias() const;

    // --- Building blocks, public for tests and tools -----------------------------------------
    // Parses a firmware UUID text ("4c4c4544-..." with optional surrounding white space) into
    // upper-case form; none for anything else and for the all-zero / all-one placeholders
    // firmware leaves when it has no real UUID.
    static std::optional<std::string> uuidFromDmiText(std::string_view text);
    // The machine id ("32 hex digits\n") turned into an application-specific UUID: the
    // machine id itself is confidential and must not leave the machine.
    static std::optional<std::string> uuidFromMachineIdText(std::string_view text);

    // The AES-128 key for the alias: the first 16 bytes of SHA-1 of the identifier's UTF-8.
    static std::array<std::uint8_t, 16> aliasKey(const std::string& deviceId);
    // Base64 of nonce (12 bytes) | ciphertext | tag (16 bytes) under AES-GCM with a fresh
    // random nonce; none if the cryptography fails.
    static std::optional<std::string> sealAlias(const std::string& alias, const std::string& deviceId);
    // The inverse of sealAlias.
    static std::variant<std::string, CryptoError> openAlias(const std::string& sealed,
                                                            const std::string& deviceId);

private:
    std::shared_ptr<Defaults> defaults_;
    Sources sources_;
};

// Strict standard Base64 (with padding, no white space); none for anything else.
std::optional<std::string> decodeBase64Strict(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace quilvex
