/*
 * Answers DNS wire-format queries for one zone by building a response from the query's own id and
 * question. The query is checked for a single standard question, and the name is read label by
 * label. The name is compared case-insensitively against the zone and its per-host overrides. Only
 * an A query for a name in the zone gets a record.
 */
#include "DohAnswers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quilvex::demo {

namespace {

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool inZone(const std::string& name, const std::string& domain) {
    if (name == domain) return true;
    // The character before the suffix must be a dot, so "a.quilvex.localhost" is in the
    // "quilvex.localhost" zone but "aquilvex.localhost" is not.
    return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answerQuery(const std::vector<std::uint8_t>& query, const DohZone& zone) {
    if (query.size() < 12) return std::nullopt;
    // Byte 2 holds the QR bit (0x80) and the 4-bit opcode. Bytes 4 and 5 hold the question count.
    bool isResponse = query[2] & 0x80;
    unsigned opcode = (query[2] >> 3) & 0x0f;
    unsigned qdcount = unsigned(query[4]) << 8 | query[5];
    if (isResponse || opcode != 0 || qdcount != 1) return std::nullopt;

    // The question: uncompressed labels, then QTYPE and QCLASS.
    std::size_t at = 12;
    std::string name;
    for (;;) {
        if (at >= query.size()) return std::nullopt;
        unsigned len = query[at++];
        if (len == 0) break;
        // Lengths above 63 include compression pointers (0xC0 and up), so a compressed question
        // name is rejected.
        if (len > 63 || at + len > query.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&query[at]), len);
        at += len;
    }
    if (at + 4 > query.size()) return std::nullopt;
    unsigned qtype = unsigned(query[at]) << 8 | query[at + 1];
    unsigned qclass = unsigned(query[at + 2]) << 8 | query[at + 3];
    std::size_t questionEnd = at + 4;

    bool known = inZone(lowered(name), lowered(zone.domain));
    std::string address = zone.address;
    for (const auto& [host, hostAddress] : zone.hosts)
        if (lowered(name) == lowered(host)) address = hostAddress;
    bool answer = known && qtype == 1 && qclass == 1;
    std::vector<std::uint8_t> out(query.begin(), query.begin() + 2);  // id
    // The flags are QR 0x8000 and RA 0x0080, with RD copied from bit 0 of byte 2. RCODE is 3
    // (NXDOMAIN) outside the zone and 0 inside it.
    unsigned flags = 0x8000 | 0x0080 | (query[2] & 0x01) << 8 | (known ? 0 : 3);
    put16(out, flags);
    put16(out, 1);
    put16(out, answer ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query.begin() + 12, query.begin() + long(questionEnd));
    if (answer) {
        // The pointer 0xC00C refers to offset 12, where the copied question name starts.
        put16(out, 0xC00C);  // the question's name
        put16(out, 1);
        put16(out, 1);
        // The 32-bit TTL is sent as two 16-bit halves; a TTL of 60 becomes 0x0000 then 0x003C.
        put16(out, zone.ttl >> 16);
        put16(out, zone.ttl & 0xffff);
        put16(out, 4);
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::nullopt;
        for (unsigned v : {a, b, c, d}) out.push_back(std::uint8_t(v));
    }
    return out;
}

}  // namespace quilvex::demo
