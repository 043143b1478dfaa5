#include "tunnel-data/handshake/SourceLimiter.h"

#include <cstring>

namespace quilvex::tunnel::handshake {
namespace {

constexpr std::size_t kProbes = 8;

std::uint64_t mix(std::uint64_t x) {
    // A 64-bit finaliser (multiply and shift): each input bit reaches every output bit.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

SourceLimiter::SourceLimiter(RandomSource& random, Limits limits) : limits_(limits), slots_(limits.slots) {
    random.fill({reinterpret_cast<std::uint8_t*>(hashKey_), sizeof hashKey_});
}

std::size_t SourceLimiter::hash(std::uint64_t high, std::uint64_t low) const {
    return static_cast<std::size_t>(mix(mix(high ^ hashKey_[0]) ^ low ^ hashKey_[1]));
}

bool SourceLimiter::allow(const boost::asio::ip::address& source, Time now) {
    std::uint64_t high = 0, low = 0;
    const bool mapped = source.is_v6() && source.to_v6().is_v4_mapped();  // a dual-stack socket's IPv4
    if (source.is_v4() || mapped) {
        const auto v4 = mapped ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, source.to_v6())
                               : source.to_v4();
        high = std::uint64_t{4} << 56 | v4.to_uint();
    } else {
        const auto bytes = source.to_v6().to_bytes();
        std::memcpy(&low, bytes.data(), 8);  // the /64
        high = std::uint64_t{6} << 56;
    }
    const std::size_t mask = slots_.size() - 1, start = hash(high, low);
    Slot* slot = nullptr;
    Slot* fullest = nullptr;
    for (std::size_t i = 0; i < kProbes && !slot; ++i) {
        Slot& s = slots_[(start + i) & mask];
        if (s.high == high && s.low == low) slot = &s;
        else if (!fullest || s.due < fullest->due) fullest = &s;
    }
    if (!slot) {
        // A new address: the free or fullest of the probed slots, with a full bucket.
        slot = fullest;
        slot->high = high;
        slot->low = low;
        slot->due = now;
    }
    // Generic cell rate: each message moves `due` one interval on; a bucket holds `burst`.
    const Time due = slot->due < now ? now : slot->due;
    if (due - now > limits_.interval * (limits_.burst - 1)) return false;
    slot->due = due + limits_.interval;
    return true;
}

}  // namespace quilvex::tunnel::handshake
