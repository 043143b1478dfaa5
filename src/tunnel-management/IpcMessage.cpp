/*
 * Converts messages to and from one JSON object. Kind, id and text are always present, the
 * selector only on calls and the protocol only when set. Decoding checks the type of each field
 * and returns nullopt for anything else.
 */
#include "tunnel-management/IpcMessage.h"

#include "platform/VpnConfigurationCodec.h"

#include <boost/json.hpp>

namespace quilvex {
namespace json = boost::json;

std::string encodeIpcMessage(const IpcMessage& m) {
    json::object o;
    o["kind"] = m.kind == IpcMessage::Kind::call ? "call" : "reply";
    o["id"] = m.id;
    if (m.kind == IpcMessage::Kind::call) o["selector"] = m.selector;
    o["text"] = m.text;
    if (m.protocol) o["protocol"] = encodeProviderProtocol(*m.protocol);
    return json::serialize(o);
}

std::optional<IpcMessage> decodeIpcMessage(std::string_view payload) {
    boost::system::error_code ec;
    json::value v = json::parse(payload, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    IpcMessage m;
    auto* kind = o.if_contains("kind");
    auto* id = o.if_contains("id");
    auto* text = o.if_contains("text");
    if (!kind || !kind->is_string() || !id || !text || !text->is_string()) return std::nullopt;
    // Boost.JSON stores a non-negative integer that fits as int64, so both forms are accepted; a
    // negative id is refused.
    if (id->is_uint64()) m.id = id->as_uint64();
    else if (id->is_int64() && id->as_int64() >= 0) m.id = static_cast<std::uint64_t>(id->as_int64());
    else return std::nullopt;
    m.text = std::string(text->as_string());
    // A reply needs only kind, id and text; any selector or protocol on it is ignored.
    if (kind->as_string() == "reply") {
        m.kind = IpcMessage::Kind::reply;
        return m;
    }
    if (kind->as_string() != "call") return std::nullopt;
    auto* selector = o.if_contains("selector");
    if (!selector || !selector->is_string()) return std::nullopt;
    m.selector = std::string(selector->as_string());
    if (m.selector != kRegisterSelector && m.selector != kSendConfigSelector && m.selector != kGetConfigSelector)
        return std::nullopt;
    if (auto* p = o.if_contains("protocol")) {
        if (!p->is_string()) return std::nullopt;
        // The protocol travels as a string inside the object and must decode as well.
        m.protocol = decodeProviderProtocol(p->as_string());
        if (!m.protocol) return std::nullopt;
    }
    // A configuration request is valid only with its protocol argument.
    if (m.selector == kGetConfigSelector && !m.protocol) return std::nullopt;
    return m;
}

}  // namespace quilvex
