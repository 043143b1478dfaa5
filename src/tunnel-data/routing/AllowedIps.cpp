/*
 * Keeps one bit trie per address family in a vector of nodes. Node 0 is the root, and -1 marks a
 * missing child. insert walks the prefix bits and creates nodes. lookup walks the address bits,
 * keeping the last peer it passes, and caches the answer per family.
 */
#include "tunnel-data/routing/AllowedIps.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quilvex::tunnel {
namespace {
// Bit 0 is the most significant bit of byte 0. For example, i = 9 reads byte 1, mask 0x40.
int bitAt(const std::uint8_t* a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }
}  // namespace

// Each tree starts with its root node.
AllowedIps::AllowedIps() : v4_(1), v6_(1) {}

void AllowedIps::insert(const IpPrefix& prefix, int peer) {
    std::array<std::uint8_t, 16> bytes{};
    const bool v6 = prefix.isV6();
    if (v6) {
        const auto b = prefix.address.to_v6().to_bytes();
        std::memcpy(bytes.data(), b.data(), 16);
    } else {
        const auto b = prefix.address.to_v4().to_bytes();
        std::memcpy(bytes.data(), b.data(), 4);
    }
    // Lengths past the family width are clipped. Length 0 sets the root's peer, the default route.
    const int length = std::min<int>(prefix.length, v6 ? 128 : 32);
    // A new prefix can change any answer, so both cached answers are dropped.
    last_[0].valid = last_[1].valid = false;
    auto& t = tree(v6);
    std::size_t node = 0;
    for (int i = 0; i < length; ++i) {
        const int b = bitAt(bytes.data(), i);
        if (t[node].child[b] < 0) {
            t[node].child[b] = static_cast<std::int32_t>(t.size());
            t.emplace_back();
        }
        node = static_cast<std::size_t>(t[node].child[b]);
    }
    t[node].peer = peer;
}

int AllowedIps::lookup(const std::uint8_t* address, bool v6) const {
    Last& last = last_[v6 ? 1 : 0];
    const std::size_t size = v6 ? 16 : 4;
    if (last.valid && std::memcmp(last.address, address, size) == 0) return last.peer;
    const auto& t = v6 ? v6_ : v4_;
    const int bits = v6 ? 128 : 32;
    // The root's peer is the answer when no longer prefix matches.
    int best = t[0].peer;
    std::int32_t node = 0;
    for (int i = 0; i < bits; ++i) {
        node = t[static_cast<std::size_t>(node)].child[bitAt(address, i)];
        if (node < 0) break;
        const int p = t[static_cast<std::size_t>(node)].peer;
        if (p != kNone) best = p;
    }
    // Misses are cached too, as kNone.
    std::memcpy(last.address, address, size);
    last.peer = best;
    last.valid = true;
    return best;
}

}  // namespace quilvex::tunnel
