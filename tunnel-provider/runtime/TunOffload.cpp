#include "TunOffload.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilvex::tunnel::offload {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void putU16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The TCP pseudo-header's sum for a segment of `tcpLength` bytes.
std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, bool v6, std::size_t tcpLength) {
    if (v6) {
        std::uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, kProtoTcp};
        putU32(tail, static_cast<std::uint32_t>(tcpLength));
        return checksumAdd({tail, 8}, checksumAdd({ip + 8, 32}));
    }
    std::uint8_t tail[4] = {0, kProtoTcp, 0, 0};
    putU16(tail + 2, tcpLength);
    return checksumAdd({tail, 4}, checksumAdd({ip + 12, 8}));
}

void storeChecksum(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, 2); }

void fixIpv4HeaderChecksum(std::uint8_t* ip) {
    const std::size_t length = std::size_t(ip[0] & 0x0F) * 4;
    ip[10] = ip[11] = 0;
    storeChecksum(ip + 10, static_cast<std::uint16_t>(~checksumFold(checksumAdd({ip, length}))));
}

}  // namespace

VirtioHeader VirtioHeader::read(const std::uint8_t* b) {
    VirtioHeader h;
    h.flags = b[0];
    h.gsoType = b[1];
    std::memcpy(&h.headerLength, b + 2, 2);
    std::memcpy(&h.gsoSize, b + 4, 2);
    std::memcpy(&h.checksumStart, b + 6, 2);
    std::memcpy(&h.checksumOffset, b + 8, 2);
    return h;
}

void VirtioHeader::write(std::uint8_t* b) const {
    b[0] = flags;
    b[1] = gsoType;
    std::memcpy(b + 2, &headerLength, 2);
    std::memcpy(b + 4, &gsoSize, 2);
    std::memcpy(b + 6, &checksumStart, 2);
    std::memcpy(b + 8, &checksumOffset, 2);
}

namespace {

#if defined(__x86_64__)
// 32 bytes a turn: eight 32-bit words widened into 64-bit lanes, which cannot carry out for
// anything under 2^32 words. Twice the rate of the add-with-carry loop on the sender's hottest
// path of its own (every segment's payload is summed once).
__attribute__((target("avx2"))) std::uint64_t sumWordsAvx2(const std::uint8_t* p, std::size_t blocks) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low = zero, high = zero;
    for (std::size_t i = 0; i < blocks; ++i, p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(v, zero));
        high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(v, zero));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(low, high));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
bool haveAvx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}
#endif

}  // namespace

std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
    // Words in memory order into a wide sum: one's-complement addition does not care about the
    // word size or byte order as long as the result is stored the way it was read. Eight bytes
    // at a time with the carries kept in the high half (add with carry), folded at the end.
    __extension__ using Wide = unsigned __int128;
    Wide acc = sum;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    if (n >= 128 && haveAvx2()) {
        const std::size_t blocks = n / 32;
        acc += sumWordsAvx2(p, blocks);
        p += blocks * 32;
        n -= blocks * 32;
    }
#endif
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, 32);
        acc += Wide(w[0]) + w[1] + w[2] + w[3];
    }
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        acc += w;
    }
    if (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        acc += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    if (n) {
        const std::uint8_t last[2] = {*p, 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    const auto low = static_cast<std::uint64_t>(acc), high = static_cast<std::uint64_t>(acc >> 64);
    const std::uint64_t folded = low + high;
    return folded + (folded < low);  // the end-around carry
}

std::uint16_t checksumFold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

Segmenter::Segmenter() : segment_(kMaxIpPacket) {}

bool Segmenter::start(const VirtioHeader& h, std::span<std::uint8_t> packet) {
    packet_ = packet;
    offset_ = 0;
    index_ = 0;
    const std::uint8_t gso = h.gsoType & static_cast<std::uint8_t>(~VirtioHeader::kGsoEcn);
    if (gso == VirtioHeader::kGsoNone) {
        whole_ = true;
        if (!(h.flags & VirtioHeader::kNeedsChecksum)) return !packet.empty();
        // The kernel left the checksum to us: the field holds the pseudo-header's sum.
        const std::size_t start = h.checksumStart, field = start + h.checksumOffset;
        if (field + 2 > packet.size()) return false;
        std::uint16_t sum = static_cast<std::uint16_t>(~checksumFold(checksumAdd(packet.subspan(start))));
        if (sum == 0) sum = 0xFFFF;  // zero means "no checksum" to UDP; both mean the same to TCP
        storeChecksum(packet.data() + field, sum);
        return true;
    }
    whole_ = false;
    const bool v6 = gso == VirtioHeader::kGsoTcpV6;
    if (!v6 && gso != VirtioHeader::kGsoTcpV4) return false;  // no other kind was offered
    if (packet.empty() || (packet[0] >> 4) != (v6 ? 6 : 4) || h.gsoSize == 0) return false;
    // The TCP header is where the kernel wants its checksum to start.
    transport_ = h.checksumStart;
    if (transport_ < (v6 ? 40u : 20u) || transport_ + 20 > packet.size()) return false;
    if (!v6 && std::size_t(packet[0] & 0x0F) * 4 != transport_) return false;
    headers_ = transport_ + std::size_t(packet[transport_ + 12] >> 4) * 4;
    mss_ = h.gsoSize;
    if (headers_ < transport_ + 20 || headers_ > packet.size() || headers_ + mss_ > segment_.size()) return false;
    return true;
}

std::span<const std::uint8_t> Segmenter::next() {
    if (whole_) {
        auto p = packet_;
        packet_ = {};
        return p;
    }
    const std::size_t payload = packet_.size() - headers_;
    if (packet_.empty() || (index_ > 0 && offset_ >= payload)) return {};
    const std::size_t chunk = std::min(mss_, payload - offset_);
    const bool last = offset_ + chunk >= payload;
    const bool v6 = (packet_[0] >> 4) == 6;
    std::uint8_t* s = segment_.data();
    std::memcpy(s, packet_.data(), headers_);
    std::memcpy(s + headers_, packet_.data() + headers_ + offset_, chunk);
    const std::size_t length = headers_ + chunk;
    if (v6) {
        putU16(s + 4, length - 40);
    } else {
        putU16(s + 2, length);
        putU16(s + 4, static_cast<std::uint16_t>(getU16(packet_.data() + 4) + index_));
        fixIpv4HeaderChecksum(s);
    }
    std::uint8_t* tcp = s + transport_;
    putU32(tcp + 4, getU32(packet_.data() + transport_ + 4) + static_cast<std::uint32_t>(offset_));
    if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (index_ > 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
    tcp[16] = tcp[17] = 0;
    const std::size_t tcpLength = length - transport_;
    const auto sum = checksumAdd({tcp, tcpLength}, pseudoHeaderSum(s, v6, tcpLength));
    storeChecksum(tcp + 16, static_cast<std::uint16_t>(~checksumFold(sum)));
    offset_ += chunk;
    ++index_;
    return {s, length};
}

namespace {

// A TCP packet that may start or join a group: its IP header length (0: it may not).
std::size_t coalescableIpLength(std::span<const std::uint8_t> p, bool& v6) {
    if (p.size() < 40) return 0;
    v6 = (p[0] >> 4) == 6;
    std::size_t ip;
    if (v6) {
        if (p.size() < 60 || p[6] != kProtoTcp || 40 + std::size_t(getU16(p.data() + 4)) != p.size()) return 0;
        ip = 40;
    } else {
        // No options, no fragments, and the length as the packet says.
        if (p[0] != 0x45 || p[9] != kProtoTcp || (getU16(p.data() + 6) & 0x3FFF) || getU16(p.data() + 2) != p.size())
            return 0;
        ip = 20;
    }
    const std::size_t headers = ip + std::size_t(p[ip + 12] >> 4) * 4;
    if (headers < ip + 20 || headers >= p.size()) return 0;  // no payload: nothing to join
    if (p[ip + 13] & (kFin | kSyn | kRst | kUrg | kCwr | 0x40)) return 0;
    return (p[ip + 13] & kAck) ? ip : 0;
}

const std::uint8_t kPlainHeader[kVirtioHeaderSize] = {};

// Whether a segment's checksums hold: the IPv4 header's and the TCP segment's. A joined write
// tells the kernel its checksum is still to be computed, and the kernel trusts that: a segment
// damaged on the way must never be joined, or its bytes would reach the application.
bool checksumsValid(std::span<const std::uint8_t> p, std::size_t ip, bool v6) {
    if (!v6 && checksumFold(checksumAdd(p.first(ip))) != 0xFFFF) return false;
    const std::size_t tcpLength = p.size() - ip;
    return checksumFold(checksumAdd(p.subspan(ip), pseudoHeaderSum(p.data(), v6, tcpLength))) == 0xFFFF;
}

}  // namespace

Coalescer::Coalescer() {
    heads_.reserve(64 * (kVirtioHeaderSize + 120));
    writes_.reserve(64);
    payloads_.reserve(256);
}

void Coalescer::clear() {
    heads_.clear();
    writes_.clear();
    payloads_.clear();
    open_ = false;
}

void Coalescer::add(std::span<const std::uint8_t> packet) {
    if (open_) {
        switch (tryAppend(packet)) {
        case Append::joined:
            return;
        case Append::corrupt:
            // Written alone and unchanged: the kernel checks it and drops it.
            close();
            writes_.push_back({{}, payloads_.size(), 1});
            payloads_.push_back(packet);
            return;
        case Append::apart:
            break;
        }
    }
    close();
    open(packet);
}

void Coalescer::open(std::span<const std::uint8_t> packet) {
    bool v6 = false;
    const std::size_t ip = coalescableIpLength(packet, v6);
    writes_.push_back({{}, payloads_.size(), 1});
    if (!ip) {
        payloads_.push_back(packet);  // written as it is
        return;
    }
    open_ = true;
    first_ = packet;
    v6_ = v6;
    ipLength_ = ip;
    headers_ = ip + std::size_t(packet[ip + 12] >> 4) * 4;
    mss_ = packet.size() - headers_;
    total_ = packet.size();
    count_ = 1;
    nextSeq_ = getU32(packet.data() + ip + 4) + static_cast<std::uint32_t>(mss_);
    push_ = packet[ip + 13] & kPsh;
    closedBySize_ = push_;  // a pushed segment ends its group
    firstChecked_ = false;
    payloads_.push_back(packet.subspan(headers_));
}

Coalescer::Append Coalescer::tryAppend(std::span<const std::uint8_t> p) {
    if (closedBySize_ || count_ == kMaxJoined) return Append::apart;
    bool v6 = false;
    if (coalescableIpLength(p, v6) != ipLength_ || v6 != v6_) return Append::apart;
    const std::uint8_t* a = first_.data();
    const std::uint8_t* b = p.data();
    const std::size_t ip = ipLength_;
    if (b[ip + 12] != a[ip + 12] || p.size() - headers_ > mss_ || total_ + (p.size() - headers_) > kMaxIpPacket)
        return Append::apart;
    // Everything but lengths, identification and checksums must match: addresses, class or
    // TOS, hop limit or TTL, ports, acknowledgment, window and options.
    if (v6) {
        if (std::memcmp(a, b, 4) || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32)) return Append::apart;
    } else {
        if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8)) return Append::apart;
    }
    if (std::memcmp(a + ip, b + ip, 4) || getU32(b + ip + 4) != nextSeq_ || std::memcmp(a + ip + 8, b + ip + 8, 4) ||
        std::memcmp(a + ip + 14, b + ip + 14, 2) || std::memcmp(a + ip + 20, b + ip + 20, headers_ - ip - 20))
        return Append::apart;
    // Checksums last, as they read every byte: the group's first segment only once a second
    // one would join it (a segment left alone goes to the kernel unchanged, which checks it).
    if (!firstChecked_) {
        if (!checksumsValid(first_, ip, v6_)) return Append::apart;
        firstChecked_ = true;
    }
    if (!checksumsValid(p, ip, v6_)) return Append::corrupt;
    const std::size_t payload = p.size() - headers_;
    payloads_.push_back(p.subspan(headers_));
    ++writes_.back().payloadCount;
    total_ += payload;
    ++count_;
    nextSeq_ += static_cast<std::uint32_t>(payload);
    if (b[ip + 13] & kPsh) push_ = true;
    // Only the last segment may be shorter, and a push ends the group.
    closedBySize_ = payload < mss_ || push_;
    return Append::joined;
}

void Coalescer::close() {
    if (!open_) return;
    open_ = false;
    Write& w = writes_.back();
    if (count_ == 1) {
        payloads_[w.firstPayload] = first_;  // alone: the packet as it came
        return;
    }
    // Heads are placed once every write is known (`finish`); record where this one goes.
    const std::size_t at = heads_.size();
    heads_.resize(at + kVirtioHeaderSize + headers_);
    std::uint8_t* head = heads_.data() + at;
    VirtioHeader h;
    h.flags = VirtioHeader::kNeedsChecksum;
    h.gsoType = v6_ ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4;
    h.headerLength = static_cast<std::uint16_t>(headers_);
    h.gsoSize = static_cast<std::uint16_t>(mss_);
    h.checksumStart = static_cast<std::uint16_t>(ipLength_);
    h.checksumOffset = 16;
    h.write(head);
    std::uint8_t* ip = head + kVirtioHeaderSize;
    std::memcpy(ip, first_.data(), headers_);
    if (v6_) {
        putU16(ip + 4, total_ - 40);
    } else {
        putU16(ip + 2, total_);
        fixIpv4HeaderChecksum(ip);
    }
    std::uint8_t* tcp = ip + ipLength_;
    if (push_) tcp[13] |= kPsh;
    // A partial checksum: the pseudo-header's sum, which the kernel completes or trusts.
    storeChecksum(tcp + 16, checksumFold(pseudoHeaderSum(ip, v6_, total_ - ipLength_)));
    w.headAt = at;  // a span once `finish` knows the buffer stops growing
    w.head = {head, kVirtioHeaderSize + headers_};
}

const std::vector<Coalescer::Write>& Coalescer::finish() {
    close();
    for (auto& w : writes_) {
        if (w.headAt == Write::kPlain)
            w.head = {kPlainHeader, kVirtioHeaderSize};
        else
            w.head = {heads_.data() + w.headAt, w.head.size()};
    }
    return writes_;
}

}  // namespace quilvex::tunnel::offload
