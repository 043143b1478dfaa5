#pragma once
// Allowed-IPs table: a binary trie per address family mapping prefixes to peer numbers, looked
// up longest prefix first. Built once from the configuration; lookups do not allocate. Not
// thread-safe, lookups included: the last answer of each family is kept, since a flow's
// packets come in runs and a walk is up to 128 steps.
#include "platform/TunnelNetwork.h"

#include <cstdint>
#include <vector>

namespace quilvex::tunnel {

class AllowedIps {
public:
    static constexpr int kNone = -1;

    AllowedIps();
    // Host bits beyond the length are ignored. A prefix given twice keeps the later peer.
    void insert(const IpPrefix& prefix, int peer);
    // `address` holds 4 bytes (IPv4) or 16 (IPv6), network order.
    int lookup(const std::uint8_t* address, bool v6) const;

private:
    struct Node {
        std::int32_t child[2] = {-1, -1};
        int peer = kNone;
    };
    std::vector<Node>& tree(bool v6) { return v6 ? v6_ : v4_; }
    std::vector<Node> v4_, v6_;
    struct Last {
        bool valid = false;
        std::uint8_t address[16] = {};
        int peer = kNone;
    };
    mutable Last last_[2];  // [v6]
};

}  // namespace quilvex::tunnel
