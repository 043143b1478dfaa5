/*
 * Keeps each sender's count of held places in held_ and mirrors it in byCount_, ordered by count,
 * so the largest holder is byCount_'s last element. add() and release() keep both in step by
 * erasing and reinserting a sender's pair. At the bound, admit() takes one place from the largest
 * holder, then adds one for the asker.
 */
#include "network/dns/PendingShares.h"

namespace quilvex::dns {

std::size_t PendingShares::held(std::uint64_t sender) const {
    auto it = held_.find(sender);
    return it == held_.end() ? 0 : it->second;
}

void PendingShares::add(std::uint64_t sender, std::size_t by) {
    auto [it, fresh] = held_.try_emplace(sender, 0);
    // The old (count, sender) pair goes before the count changes, or byCount_ would keep a stale
    // entry.
    if (!fresh) byCount_.erase({it->second, sender});
    it->second += by;
    byCount_.insert({it->second, sender});
    total_ += by;
}

void PendingShares::release(std::uint64_t sender) {
    auto it = held_.find(sender);
    if (it == held_.end()) return;
    byCount_.erase({it->second, sender});
    --total_;
    if (--it->second == 0) {
        held_.erase(it);
    } else {
        byCount_.insert({it->second, sender});
    }
}

bool PendingShares::wouldAdmit(std::uint64_t sender) const {
    if (total_ < bound_) return true;
    // At the bound, with A holding 5 and B 1: B is admitted (5 > 1), and A is refused (5 > 5
    // fails).
    return !byCount_.empty() && byCount_.rbegin()->first > held(sender);
}

PendingShares::Admission PendingShares::admit(std::uint64_t sender) {
    if (!wouldAdmit(sender)) return {};
    if (total_ < bound_) {
        add(sender, 1);
        return {true, std::nullopt};
    }
    const std::uint64_t holder = byCount_.rbegin()->second;
    release(holder);
    add(sender, 1);
    return {true, holder};
}

}  // namespace quilvex::dns
