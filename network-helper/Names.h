#pragma once
// The names and numbers the helper's changes carry on the system. Fixed, so that the undo at
// the next start finds every one of them from the record alone.
namespace quilvex::nethelper {

struct SystemNames {
    const char* device = "quilvex0";    // the TUN device
    unsigned table = 29046;             // our routing table for full tunnels
    unsigned mark = 0x7176;             // fwmark of the tunnel's own UDP packets
    unsigned rulePriority = 29040;      // first of our two policy rules per family
    const char* nftTable = "quilvex";  // inet table of the leak rules
};

}  // namespace quilvex::nethelper
