/*
 * Builds tunnel configuration text around the given private key: a fixed interface address, then
 * one peer section per PeerSpec, each with a newly generated public key and an Endpoint line only
 * when the spec has one.
 */
#pragma once
// Configuration texts for the keychain tests, with fresh keys each time.
#include "tunnel-config/keys/Keys.h"

#include <optional>
#include <string>
#include <vector>

namespace quilvex::testing {

struct PeerSpec {
    std::optional<std::string> endpoint;
};

inline std::string configTextWith(const PrivateKey& key, const std::vector<PeerSpec>& peers) {
    std::string text = "[Interface]\nPrivateKey = " + key.base64Text() + "\nAddress = 10.7.0.2/32\n";
    for (const auto& peer : peers) {
        text += "\n[Peer]\nPublicKey = " + PrivateKey::generate().derivedPublicKey().base64Text() +
                "\nAllowedIPs = 0.0.0.0/0\n";
        if (peer.endpoint) text += "Endpoint = " + *peer.endpoint + "\n";
    }
    return text;
}

inline std::string sampleConfigText(const std::string& endpoint = "vpn.example:51820") {
    // The default gives one peer with an endpoint, and each call uses a new private key.
    return configTextWith(PrivateKey::generate(), {PeerSpec{endpoint}});
}

}  // namespace quilvex::testing
