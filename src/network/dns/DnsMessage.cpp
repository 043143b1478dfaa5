#include "network/dns/DnsMessage.h"

namespace quilvex::dns {

std::optional<Bytes> buildQuery(std::string_view domain, std::uint16_t id) {
    Bytes q = {std::uint8_t(id >> 8), std::uint8_t(id & 0xff), 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= domain.size()) {
        std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) dot = domain.size();
        std::string_view label = domain.substr(start, dot - start);
        if (!label.empty()) {
            if (label.size() > 255) return std::nullopt;
            q.push_back(std::uint8_t(label.size()));
            q.insert(q.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0x00, 0x01, 0x00, 0x01});
    return q;
}

const Bytes& healthQuery() {
    static const Bytes q = *buildQuery("health.local", kHealthQueryId);
    return q;
}

std::optional<ARecord> parseAResponse(std::span<const std::uint8_t> m) {
    const std::size_t n = m.size();
    if (n <= 12) return std::nullopt;
    // Question name: up to its zero byte, then QTYPE and QCLASS.
    std::size_t i = 12;
    while (i < n && m[i] != 0) ++i;
    if (i >= n) return std::nullopt;
    const std::size_t a = i + 5;
    if (n < a + 12) return std::nullopt;
    std::size_t r;
    if (m[a] < 192) {
        std::size_t j = a;
        while (j < n && m[j] != 0) ++j;
        if (j >= n) return std::nullopt;
        r = j + 1;
    } else {
        r = a + 2;
    }
    if (n < r + 10) return std::nullopt;
    const unsigned type = (unsigned(m[r]) << 8) | m[r + 1];
    const unsigned rdlength = (unsigned(m[r + 8]) << 8) | m[r + 9];
    if (type != 1 || rdlength != 4 || n < r + 10 + 4) return std::nullopt;
    ARecord rec;
    for (std::size_t k = 0; k < 4; ++k) {
        if (k) rec.address += '.';
        rec.address += std::to_string(unsigned(m[r + 10 + k]));
    }
    rec.ttl = (std::uint32_t(m[r + 4]) << 24) | (std::uint32_t(m[r + 5]) << 16) |
              (std::uint32_t(m[r + 6]) << 8) | std::uint32_t(m[r + 7]);
    return rec;
}

}  // namespace quilvex::dns
