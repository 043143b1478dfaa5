#pragma once
// The two DNS messages the resolver writes and the one answer shape it reads. Everything else
// passes through the local server as opaque bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex::dns {

using Bytes = std::vector<std::uint8_t>;

// The limits of a name on the wire (RFC 1035, 2.3.4).
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxNameLength = 255;  // length bytes and the final zero included

// An A query with recursion desired: 12-byte header (the given id, flags 0x0100, one
// question), the name's labels (empty ones dropped, so "a..b." equals "a.b"), QTYPE A,
// QCLASS IN. Empty when a label is longer than 63 bytes or the name longer than 255 on the
// wire: a server would take such a query as malformed.
std::optional<Bytes> buildQuery(std::string_view domain, std::uint16_t id);

// True for a well-formed standard query: QR 0, opcode QUERY, one question whose name is
// written out in labels within the limits above, no answer or authority records, additional
// records (EDNS) that each fit, and nothing after them. The local server forwards only these.
bool isDnsQuery(std::span<const std::uint8_t> message);

// The fixed health query: id 0xABCD, name "health.local", 30 bytes.
constexpr std::uint16_t kHealthQueryId = 0xABCD;
const Bytes& healthQuery();

struct ARecord {
    std::string address;  // dotted IPv4
    std::uint32_t ttl = 0;
    friend bool operator==(const ARecord&, const ARecord&) = default;
};

// Reads the first answer record only, and only when it is an A record with 4 bytes of data.
// The answer name may be a compression pointer or an uncompressed name. A CNAME first, an
// AAAA record, a message without answers or one cut short yields nothing.
std::optional<ARecord> parseAResponse(std::span<const std::uint8_t> message);

}  // namespace quilvex::dns
