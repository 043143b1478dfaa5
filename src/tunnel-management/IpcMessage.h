#pragma once
// The messages between the application and the tunnel provider. Each is one length-prefixed
// JSON object on a local socket (UnixSocket.h): a call of a selector with its argument, or the
// reply to a call by its number. Anything else is malformed and ends the connection.
#include "platform/ProviderProtocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// The selectors of the two sides.
inline constexpr const char* kRegisterSelector = "registerWithCompletionHandler:";
inline constexpr const char* kSendConfigSelector = "appSendConfigToProviderWithConfig:completionHandler:";
inline constexpr const char* kGetConfigSelector = "getConfigFromNETunnelProviderProtocol:";

struct IpcMessage {
    enum class Kind { call, reply };
    Kind kind = Kind::call;
    std::uint64_t id = 0;       // a call's number; a reply carries its call's number
    std::string selector;       // calls only
    std::string text;           // the configuration text of a send, the text of a reply
    std::optional<ProviderProtocol> protocol;  // the argument of a configuration request

    friend bool operator==(const IpcMessage&, const IpcMessage&) = default;
};

std::string encodeIpcMessage(const IpcMessage& message);
// nullopt for anything but a well-formed message with a known selector.
std::optional<IpcMessage> decodeIpcMessage(std::string_view payload);

}  // namespace quilvex
