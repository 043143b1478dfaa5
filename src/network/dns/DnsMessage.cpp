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
            if (label.size() > kMaxLabelLength) return std::nullopt;
            q.push_back(std::uint8_t(label.size()));
            q.insert(q.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    q.push_back(0);
    if (q.size() - 12 > kMaxNameLength) return std::nullopt;
    q.insert(q.end(), {0x00, 0x01, 0x00, 0x01});
    return q;
}

namespace {

// Reads big-endian fields from a message without ever stepping past its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> m) : m_(m) {}
    bool skip(std::size_t n) {
        if (m_.size() - at_ < n) return false;
        at_ += n;
        return true;
    }
    std::optional<unsigned> u16() {
        if (m_.size() - at_ < 2) return std::nullopt;
        unsigned v = (unsigned(m_[at_]) << 8) | m_[at_ + 1];
        at_ += 2;
        return v;
    }
    // A name of labels, ending in the root label or (when allowed) a compression pointer.
    bool name(bool pointerAllowed) {
        std::size_t length = 0;
        for (;;) {
            if (at_ >= m_.size()) return false;
            const std::uint8_t len = m_[at_];
            if ((len & 0xC0) == 0xC0) return pointerAllowed && skip(2);
            if (len > kMaxLabelLength) return false;  // 0x40 and 0x80 prefixes are not in use
            length += 1 + len;
            // Room for the final zero byte is kept until it is read.
            if (length + (len ? 1 : 0) > kMaxNameLength || !skip(1 + std::size_t(len))) return false;
            if (len == 0) return true;
        }
    }
    bool atEnd() const { return at_ == m_.size(); }

private:
    std::span<const std::uint8_t> m_;
    std::size_t at_ = 0;
};

}  // namespace

bool isDnsQuery(std::span<const std::uint8_t> message) {
    Reader r(message);
    const auto id = r.u16(), flags = r.u16(), qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (!ar) return false;  // shorter than a header
    (void)id;
    const bool response = *flags & 0x8000;
    const unsigned opcode = (*flags >> 11) & 0xF;
    if (response || opcode != 0 || *qd != 1 || *an != 0 || *ns != 0) return false;
    // The question's name comes first in the message: nothing earlier to point to.
    if (!r.name(false) || !r.skip(4)) return false;
    for (unsigned i = 0; i < *ar; ++i) {
        if (!r.name(true) || !r.skip(8)) return false;  // type, class, TTL
        const auto rdlength = r.u16();
        if (!rdlength || !r.skip(*rdlength)) return false;
    }
    return r.atEnd();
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
