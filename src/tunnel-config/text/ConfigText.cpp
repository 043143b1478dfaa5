/*
 * Turns configuration text into a TunnelConfiguration and back. parseConfigText splits the text
 * into lines, strips comments and white space, and gathers each section's keys into a table keyed
 * by lower-cased names. When the next header or the last line closes a section, buildInterface or
 * buildPeer turns that table into a model object. Text that may hold a key stays in SecretText
 * throughout, and error payloads pass through withoutSecret so a secret never reaches a message.
 * configText writes the model back in a fixed order, with dnsValue guarding empty search domains
 * so that reparsing gives an equal configuration.
 */
#include "tunnel-config/text/ConfigText.h"

#include "tunnel-config/model/Decimal.h"
#include "tunnel-config/text/SecretText.h"

#include <algorithm>
#include <map>

namespace quilvex {
namespace {

using ParseError = TunnelConfiguration::ParseError;
using Kind = ParseError::Kind;

// Length of the line break (in bytes of UTF-8) that starts at text[i], or 0. The breaks are
// LF, VT, FF, CR, NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029).
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
    // Callers pass i < text.size(). Bytes 0x0a to 0x0d are LF, VT, FF and CR. The multi-byte forms
    // check the remaining length first, so a truncated sequence at the end of the text is not a
    // break.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0a && c <= 0x0d) return 1;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(text[i + 2]);
        if (c2 == 0xa8 || c2 == 0xa9) return 3;
    }
    return 0;
}

// Non-empty pieces between line breaks. (A CR LF pair leaves an empty piece between its two
// characters, which is dropped with the others.)
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        if (const std::size_t n = lineBreakAt(text, i)) {
            // Example: "a\r\nb" gives "a" at the CR. The LF leaves an empty piece that i > start
            // rejects, and "b" comes from the tail.
            if (i > start) lines.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // A last line without a break is kept here; text ending in a break leaves start at the end and
    // adds nothing.
    if (text.size() > start) lines.push_back(text.substr(start));
    return lines;
}

// Unicode white space and line breaks: U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000 (UTF-8 of 1 to 3 bytes).
bool isSpace(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Classifies the whole slice, which trim hands over as exactly one, two or three bytes; a
    // slice longer or shorter than a space's encoding never matches.
    switch (s.size()) {
    case 1: return (b(0) >= 0x09 && b(0) <= 0x0d) || b(0) == 0x20;
    case 2: return b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0);
    case 3:
        if (b(0) == 0xe1) return b(1) == 0x9a && b(2) == 0x80;
        if (b(0) == 0xe2 && b(1) == 0x80)
            return (b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf;
        if (b(0) == 0xe2 && b(1) == 0x81) return b(2) == 0x9f;
        if (b(0) == 0xe3) return b(1) == 0x80 && b(2) == 0x80;
        return false;
    default: return false;
    }
}

// Strips white space from both ends. At each edge it tries a one-, two- then three-byte slice and
// repeats while one matched. Example: a no-break space and a blank before "key" are removed in two
// rounds at the front.
std::string_view trim(std::string_view s) {
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            if (isSpace(s.substr(0, n))) {
                s.remove_prefix(n);
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            // The end is checked the same way, taking the last n bytes as the slice.
            if (isSpace(s.substr(s.size() - n))) {
                s.remove_suffix(n);
                changed = true;
                break;
            }
        }
    }
    return s;
}

// Lines and values are copied only into wiped memory: one of them is the private key.
SecretText lowered(std::string_view s) {
    SecretText out(s);
    // Only ASCII A to Z change. Every other byte, including each byte of a multi-byte character,
    // passes through, so the length stays that of s.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Pieces between commas, empty ones dropped, each trimmed (a piece of blanks becomes "").
std::vector<std::string_view> splitList(std::string_view value) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Example: "a, ,b," gives "a", then "" (the blank piece after trim), then "b". The empty piece
    // after the last comma is dropped because end equals start.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        if (end > start) pieces.push_back(trim(value.substr(start, end - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces;
}

enum class Section { none, interface, peer };

// Names are lower-case because keys are compared only after lowered(). A key outside its section's
// list is rejected.
constexpr std::string_view kInterfaceKeys[] = {"privatekey", "listenport", "address", "dns", "mtu"};
constexpr std::string_view kPeerKeys[] = {"publickey", "presharedkey", "allowedips", "endpoint",
                                          "persistentkeepalive"};

template <std::size_t N>
bool isOneOf(std::string_view key, const std::string_view (&keys)[N]) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// What a payload may show of a key or line as written: a text that starts with a secret key's
// name and goes on ("PrivateKey: ...", "PrivateKey <key>=" read as a key) is shown by that name
// alone, as the rest of it is likely the secret.
std::string withoutSecret(std::string_view asWritten) {
    // Matching is done on the lower-cased copy, so "privateKEY=..." is caught too. A text that is
    // exactly the key's name is returned as written, since it shows nothing more.
    const SecretText lower = lowered(asWritten);
    for (std::string_view secret : {std::string_view("privatekey"), std::string_view("presharedkey")})
        if (lower.starts_with(secret) && lower.size() > secret.size())
            return secret == "privatekey" ? "PrivateKey" : "PresharedKey";
    return std::string(asWritten);
}

// Only these keys may repeat. Their values are joined with commas and split again by splitList.
bool isMultiEntryKey(std::string_view key) {
    return key == "address" || key == "allowedips" || key == "dns";
}

using Table = std::map<SecretText, SecretText, std::less<>>;  // lower-case key to value

// The Table's transparent comparator lets a plain string look up a SecretText key without building
// one.
const SecretText* find(const Table& table, const char* key) {
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

InterfaceConfiguration buildInterface(const Table& table) {
    const SecretText* keyText = find(table, "privatekey");
    if (!keyText) throw ParseError(Kind::interfaceHasNoPrivateKey);
    auto key = PrivateKey::fromBase64(*keyText);
    // Which key, never its text: even a mistyped secret is mostly the secret.
    if (!key) throw ParseError(Kind::interfaceHasInvalidPrivateKey, "PrivateKey");
    InterfaceConfiguration interface(std::move(*key));

    if (const SecretText* v = find(table, "listenport")) {
        const auto port = parseUInt16(*v);
        if (!port) throw ParseError(Kind::interfaceHasInvalidListenPort, std::string(*v));
        interface.listenPort = *port;
    }
    if (const SecretText* v = find(table, "address")) {
        for (std::string_view piece : splitList(*v)) {
            auto range = IPAddressRange::fromText(piece);
            if (!range) throw ParseError(Kind::interfaceHasInvalidAddress, std::string(piece));
            interface.addresses.push_back(*range);
        }
    }
    if (const SecretText* v = find(table, "dns")) {
        // A piece that does not parse as a server is kept as a search domain, so this key has no
        // invalid-value error. A blank piece becomes an empty search domain.
        for (std::string_view piece : splitList(*v)) {
            if (auto server = DNSServer::fromText(piece))
                interface.dns.push_back(*server);
            else
                interface.dnsSearch.emplace_back(piece);
        }
    }
    if (const SecretText* v = find(table, "mtu")) {
        const auto mtu = parseUInt16(*v);
        if (!mtu) throw ParseError(Kind::interfaceHasInvalidMTU, std::string(*v));
        interface.mtu = *mtu;
    }
    return interface;
}

PeerConfiguration buildPeer(const Table& table) {
    const SecretText* keyText = find(table, "publickey");
    if (!keyText) throw ParseError(Kind::peerHasNoPublicKey);
    auto key = PublicKey::fromBase64(*keyText);
    // A public key is not secret, so unlike the private and preshared keys its text goes into the
    // payload.
    if (!key) throw ParseError(Kind::peerHasInvalidPublicKey, std::string(*keyText));
    PeerConfiguration peer(std::move(*key));

    if (const SecretText* v = find(table, "presharedkey")) {
        auto psk = PreSharedKey::fromBase64(*v);
        if (!psk) throw ParseError(Kind::peerHasInvalidPreSharedKey, "PresharedKey");
        peer.preSharedKey = std::move(*psk);
    }
    if (const SecretText* v = find(table, "allowedips")) {
        for (std::string_view piece : splitList(*v)) {
            auto range = IPAddressRange::fromText(piece);
            if (!range) throw ParseError(Kind::peerHasInvalidAllowedIP, std::string(piece));
            peer.allowedIPs.push_back(*range);
        }
    }
    if (const SecretText* v = find(table, "endpoint")) {
        auto endpoint = Endpoint::fromText(*v);
        if (!endpoint) throw ParseError(Kind::peerHasInvalidEndpoint, std::string(*v));
        peer.endpoint = std::move(*endpoint);
    }
    if (const SecretText* v = find(table, "persistentkeepalive")) {
        const auto keepAlive = parseUInt16(*v);
        if (!keepAlive) throw ParseError(Kind::peerHasInvalidPersistentKeepAlive, std::string(*v));
        peer.persistentKeepAlive = *keepAlive;
    }
    return peer;
}

template <class T>
std::string joined(const std::vector<T>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item.toText();
    }
    return out;
}

// The DNS value: servers, then search domains, joined by ", ". A search domain that is
// empty (the parser keeps one from a piece of blanks) would vanish at either end of the
// value, where the reader trims: an extra comma there keeps it a piece of its own.
std::string dnsValue(const InterfaceConfiguration& interface) {
    std::vector<std::string> items;
    for (const auto& server : interface.dns) items.push_back(server.toText());
    for (const auto& domain : interface.dnsSearch) items.push_back(domain);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    // dnsValue is called only when a server or domain exists, so front() and back() are valid.
    // Example: domains "" and "x" give ", x", which the reader splits into "x" alone. The prefix
    // makes ", , x", whose blank piece survives as "".
    if (items.front().empty()) out.insert(0, ", ");
    // Example: domains "x" and "" give "x, ", which trimming shortens to "x,". Adding " ," leaves
    // a blank piece between two commas that survives trimming.
    if (items.back().empty()) out += " ,";
    return out;
}

}  // namespace

TunnelConfiguration parseConfigText(std::string_view text, std::optional<std::string> name) {
    // Text with no non-empty line skips the loop and ends in noInterface.
    const auto lines = splitLines(text);
    Section section = Section::none;
    Table table;
    std::optional<InterfaceConfiguration> interface;
    std::vector<PeerConfiguration> peers;

    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        // Everything after the first '#' is a comment, so no key or value can contain '#'.
        const std::string_view content = trim(line.substr(0, line.find('#')));
        const SecretText lower = lowered(content);
        // Headers are matched whole after trimming and lower-casing. "[ Peer ]" is not a header,
        // and since it has no '=' it fails as an invalid line.
        const bool isHeader = lower == "[interface]" || lower == "[peer]";

        if (!content.empty()) {
            const auto equals = content.find('=');
            if (equals == std::string_view::npos) {
                if (!isHeader) throw ParseError(Kind::invalidLine, withoutSecret(line));
            } else {
                const std::string_view keyAsWritten = trim(content.substr(0, equals));
                const SecretText key = lowered(keyAsWritten);
                const std::string_view value = trim(content.substr(equals + 1));
                if (auto it = table.find(key); it != table.end()) {
                    if (!isMultiEntryKey(key))
                        throw ParseError(Kind::multipleEntriesForKey, withoutSecret(keyAsWritten));
                    it->second += ",";
                    it->second += value;
                } else {
                    table.emplace(key, SecretText(value));
                }
                // Keys before the first header get no such check; the table holding them is
                // cleared when that header arrives.
                if (section == Section::interface && !isOneOf(key, kInterfaceKeys))
                    throw ParseError(Kind::interfaceHasUnrecognizedKey, withoutSecret(keyAsWritten));
                if (section == Section::peer && !isOneOf(key, kPeerKeys))
                    throw ParseError(Kind::peerHasUnrecognizedKey, withoutSecret(keyAsWritten));
            }
        }

        // A header or the last line closes the current section: its table becomes a peer or the
        // interface before a header starts a new section with an empty table.
        if (index + 1 == lines.size() || isHeader) {
            if (section == Section::peer) {
                peers.push_back(buildPeer(table));
            } else if (section == Section::interface) {
                auto built = buildInterface(table);
                // The second interface is built before this check, so an error inside it is
                // reported instead of multipleInterfaces.
                if (interface) throw ParseError(Kind::multipleInterfaces);
                interface.emplace(std::move(built));
            }
        }

        if (isHeader) {
            section = lower == "[interface]" ? Section::interface : Section::peer;
            table.clear();
        }
    }

    // This check is needed here because the TunnelConfiguration constructor stops the process on
    // duplicate keys. It runs before the noInterface test, so it wins when both apply.
    if (TunnelConfiguration::hasDuplicatePublicKeys(peers)) throw ParseError(Kind::multiplePeersWithSamePublicKey);
    if (!interface) throw ParseError(Kind::noInterface);
    return TunnelConfiguration(std::move(name), std::move(*interface), std::move(peers));
}

// Keys are written in their usual capitalisation, and the parser lowers them when reading back.
// Optional fields and empty lists produce no line.
std::string configText(const TunnelConfiguration& configuration) {
    const InterfaceConfiguration& interface = configuration.interface();
    std::string out = "[Interface]\n";
    out += "PrivateKey = " + interface.privateKey.base64Text() + "\n";
    if (interface.listenPort) out += "ListenPort = " + std::to_string(*interface.listenPort) + "\n";
    if (!interface.addresses.empty()) out += "Address = " + joined(interface.addresses) + "\n";
    if (!interface.dns.empty() || !interface.dnsSearch.empty()) out += "DNS = " + dnsValue(interface) + "\n";
    if (interface.mtu) out += "MTU = " + std::to_string(*interface.mtu) + "\n";
    for (const PeerConfiguration& peer : configuration.peers()) {
        // Each peer follows a blank line and its own header, in stored order.
        out += "\n[Peer]\n";
        out += "PublicKey = " + peer.publicKey.base64Text() + "\n";
        if (peer.preSharedKey) out += "PresharedKey = " + peer.preSharedKey->base64Text() + "\n";
        if (!peer.allowedIPs.empty()) out += "AllowedIPs = " + joined(peer.allowedIPs) + "\n";
        if (peer.endpoint) out += "Endpoint = " + peer.endpoint->toText() + "\n";
        if (peer.persistentKeepAlive)
            out += "PersistentKeepalive = " + std::to_string(*peer.persistentKeepAlive) + "\n";
    }
    return out;
}

}  // namespace quilvex
