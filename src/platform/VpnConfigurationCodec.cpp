/*
 * Converts stored VPN configurations and provider protocols to and from JSON with boost::json.
 * Encoding builds a json::object field by field and serializes it. Decoding parses the text, then
 * checks each member's type and returns nullopt at the first mismatch, so a partly filled result
 * is never returned. protocolValue and protocolFrom serve both the standalone protocol form and
 * the "protocol" member of a stored configuration. Password references travel as lowercase hex
 * strings that unhex turns back into bytes.
 */
#include "platform/VpnConfigurationCodec.h"

#include "platform/Digest.h"

#include <boost/json.hpp>

namespace quilvex {
namespace json = boost::json;

namespace {

// Writes two lowercase hex characters per byte, so a 3-byte reference becomes a 6-character string
// that unhex reverses.
std::string hex(const PersistentRef& bytes) {
    return lowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Accepts only the lowercase digits that hex writes. Uppercase or any other character, or an odd
// length, yields nullopt. An empty string gives an empty reference, not none. Example: "0aff"
// gives bytes 10 (0*16+10) and 255 (15*16+15).
std::optional<PersistentRef> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    PersistentRef out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int h = val(s[i]), l = val(s[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
    return out;
}

// Absent optionals are written as JSON null rather than left out. Each configuration value takes
// the JSON type of the alternative its variant holds, chosen by std::visit.
json::value protocolValue(const ProviderProtocol& p) {
    json::object o;
    o["providerBundleIdentifier"] = p.providerBundleIdentifier;
    o["passwordReference"] = p.passwordReference ? json::value(hex(*p.passwordReference)) : json::value(nullptr);
    json::object conf;
    for (const auto& [k, v] : p.providerConfiguration) {
        std::visit([&](const auto& x) { conf[k] = x; }, v);
    }
    o["providerConfiguration"] = std::move(conf);
    o["serverAddress"] = p.serverAddress ? json::value(*p.serverAddress) : json::value(nullptr);
    return o;
}

// Reads an optional string member: absent or null is none; another type fails.
bool optionalString(const json::object& o, const char* key, std::optional<std::string>& out) {
    auto* v = o.if_contains(key);
    // `out` is left untouched when the member is absent or null, so a value it already holds
    // survives.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
}

// Only providerBundleIdentifier is required, and it must be a string. A passwordReference that is
// present but not valid hex fails the protocol rather than being dropped.
std::optional<ProviderProtocol> protocolFrom(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    ProviderProtocol p;
    auto* id = o.if_contains("providerBundleIdentifier");
    if (!id || !id->is_string()) return std::nullopt;
    p.providerBundleIdentifier = std::string(id->as_string());
    std::optional<std::string> ref;
    if (!optionalString(o, "passwordReference", ref)) return std::nullopt;
    if (ref) {
        p.passwordReference = unhex(*ref);
        if (!p.passwordReference) return std::nullopt;
    }
    if (auto* conf = o.if_contains("providerConfiguration")) {
        if (!conf->is_object()) return std::nullopt;
        for (const auto& [k, x] : conf->as_object()) {
            std::string key(k);
            // Values map back by JSON kind: booleans, signed integers, doubles and strings. An
            // unsigned integer above INT64_MAX, a null, or a nested array or object rejects the
            // whole protocol.
            if (x.is_bool()) p.providerConfiguration[key] = x.as_bool();
            else if (x.is_int64()) p.providerConfiguration[key] = x.as_int64();
            else if (x.is_uint64() && x.as_uint64() <= INT64_MAX) p.providerConfiguration[key] = static_cast<std::int64_t>(x.as_uint64());
            else if (x.is_double()) p.providerConfiguration[key] = x.as_double();
            else if (x.is_string()) p.providerConfiguration[key] = std::string(x.as_string());
            else return std::nullopt;
        }
    }
    // Reads straight into the field. Absent or null leaves serverAddress unset.
    if (!optionalString(o, "serverAddress", p.serverAddress)) return std::nullopt;
    return p;
}

// Parse errors come back through the error code rather than an exception, so malformed text
// becomes nullopt.
std::optional<json::value> parse(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace

std::string encodeProviderProtocol(const ProviderProtocol& protocol) { return json::serialize(protocolValue(protocol)); }

// Text that fails to parse, or is not an object, yields nullopt.
std::optional<ProviderProtocol> decodeProviderProtocol(std::string_view text) {
    auto v = parse(text);
    return v ? protocolFrom(*v) : std::nullopt;
}

// Writes every field, with null for absent optionals, so the decoder sees a fixed shape. The
// action is written as "connect" or "disconnect", and the interface type as its raw value (any 0,
// ethernet 1, wiFi 2).
std::string encodeStoredVpnConfiguration(const StoredVpnConfiguration& c) {
    json::object o;
    o["identifier"] = c.identifier;
    o["localizedDescription"] = c.localizedDescription ? json::value(*c.localizedDescription) : json::value(nullptr);
    o["enabled"] = c.enabled;
    o["onDemandEnabled"] = c.onDemandEnabled;
    if (c.onDemandRules) {
        json::array rules;
        for (const auto& r : *c.onDemandRules) {
            json::object ro;
            ro["action"] = r.action == OnDemandRule::Action::connect ? "connect" : "disconnect";
            ro["interfaceTypeMatch"] = static_cast<int>(r.interfaceTypeMatch);
            if (r.ssidMatch) {
                json::array ssids;
                for (const auto& s : *r.ssidMatch) ssids.emplace_back(s);
                ro["ssidMatch"] = std::move(ssids);
            } else {
                ro["ssidMatch"] = nullptr;
            }
            rules.emplace_back(std::move(ro));
        }
        o["onDemandRules"] = std::move(rules);
    } else {
        o["onDemandRules"] = nullptr;
    }
    o["protocol"] = c.protocol ? protocolValue(*c.protocol) : json::value(nullptr);
    return json::serialize(o);
}

std::optional<StoredVpnConfiguration> decodeStoredVpnConfiguration(std::string_view text) {
    auto v = parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    StoredVpnConfiguration c;
    auto* id = o.if_contains("identifier");
    if (!id || !id->is_string()) return std::nullopt;
    c.identifier = std::string(id->as_string());
    if (!optionalString(o, "localizedDescription", c.localizedDescription)) return std::nullopt;
    // Loops over name/pointer pairs so both flags share one check. Unlike the optional strings,
    // each flag must be present and boolean, or the document is rejected.
    for (auto [key, field] : {std::pair{"enabled", &c.enabled}, std::pair{"onDemandEnabled", &c.onDemandEnabled}}) {
        auto* b = o.if_contains(key);
        if (!b || !b->is_bool()) return std::nullopt;
        *field = b->as_bool();
    }
    // An absent or null onDemandRules stays none. An empty array is different: it yields an empty
    // rule list.
    if (auto* rules = o.if_contains("onDemandRules"); rules && !rules->is_null()) {
        if (!rules->is_array()) return std::nullopt;
        c.onDemandRules.emplace();
        for (const auto& r : rules->as_array()) {
            if (!r.is_object()) return std::nullopt;
            const auto& ro = r.as_object();
            OnDemandRule rule;
            auto* action = ro.if_contains("action");
            auto* type = ro.if_contains("interfaceTypeMatch");
            if (!action || !action->is_string() || !type || !type->is_int64()) return std::nullopt;
            if (action->as_string() == "connect") rule.action = OnDemandRule::Action::connect;
            else if (action->as_string() == "disconnect") rule.action = OnDemandRule::Action::disconnect;
            else return std::nullopt;
            // Only 0 to 2, the raw values of OnDemandRule::InterfaceType, are accepted, so the
            // cast below always lands on a named enumerator.
            if (type->as_int64() < 0 || type->as_int64() > 2) return std::nullopt;
            rule.interfaceTypeMatch = static_cast<OnDemandRule::InterfaceType>(type->as_int64());
            if (auto* ssids = ro.if_contains("ssidMatch"); ssids && !ssids->is_null()) {
                if (!ssids->is_array()) return std::nullopt;
                rule.ssidMatch.emplace();
                for (const auto& s : ssids->as_array()) {
                    if (!s.is_string()) return std::nullopt;
                    rule.ssidMatch->emplace_back(s.as_string());
                }
            }
            c.onDemandRules->push_back(std::move(rule));
        }
    }
    // A protocol that is present and not null must decode fully. A bad one fails the whole
    // configuration instead of being dropped.
    if (auto* p = o.if_contains("protocol"); p && !p->is_null()) {
        c.protocol = protocolFrom(*p);
        if (!c.protocol) return std::nullopt;
    }
    return c;
}

}  // namespace quilvex
