#pragma once
// The demo DoH server's answers (and the tunnel peer's DNS): A records for the names of its own
// domain, nothing else.
// Works on whole DNS messages (RFC 1035 wire format), owns no socket.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilvex::demo {

struct DohZone {
    std::string domain;            // "quilvex.localhost": the domain itself and every name below it
    std::string address = "127.0.0.1";
    std::uint32_t ttl = 60;
    // Names inside `domain` with an address of their own (the tunnel node, once the demo's peer
    // runs).
    std::vector<std::pair<std::string, std::string>> hosts;
};

// The answer to one query message: the query's id and question, flags "response, recursion
// desired and available"; one A record for an A query of a name in the zone; no record for
// another type of a name in the zone; NXDOMAIN for a name outside it. nullopt for a message
// that is not a query with exactly one readable question.
std::optional<std::vector<std::uint8_t>> answerQuery(const std::vector<std::uint8_t>& query, const DohZone& zone);

}  // namespace quilvex::demo
