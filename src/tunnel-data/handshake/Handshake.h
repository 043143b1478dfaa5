#pragma once
// The Noise IKpsk2 handshake core: the two messages' cryptographic parts (ephemeral ‖ sealed
// static ‖ sealed payload, and ephemeral ‖ sealed payload) with the chaining key and hash as
// explicit state. The engine puts its time stamp and empty payload in; the test vectors put
// their own payloads and initial values in. Each step works on a copy of the state and commits
// it only on success, so a message that fails authentication changes nothing.
#include "tunnel-data/crypto/Primitives.h"

#include <string_view>

namespace quilvex::tunnel::handshake {

using crypto::Bytes;
using crypto::Key;
using crypto::X25519Key;

inline constexpr std::size_t kStaticSealedSize = 32 + crypto::kTagSize;

// Chaining key C and hash H.
struct ChainState {
    Key ck{};
    Key h{};
    void wipe();
};

// CK0 and H0 of the tunnel protocol.
ChainState protocolStart();
// Initial values of another Noise protocol: name hashed (or padded) into h, ck = h, then the
// prologue mixed into h.
ChainState noiseStart(std::string_view protocolName, Bytes prologue);

// Initiator. `staticStatic` is DH(Si, Sr.pub), computed once per peer. Writes 32 + 48 +
// payload.size() + 16 bytes to `out`.
[[nodiscard]] bool writeInitiation(ChainState& state, const X25519Key& localStatic, const Key& remoteStatic,
                                   const Key& staticStatic, const X25519Key& ephemeral, Bytes payload,
                                   std::uint8_t* out);

// Responder, first half: the ephemeral and the sealed static (`msg` holds 80 bytes). Yields the
// initiator's ephemeral and static public keys.
[[nodiscard]] bool readInitiationStatic(ChainState& state, const X25519Key& localStatic, const std::uint8_t* msg,
                                        Key& remoteEphemeral, Key& remoteStatic);
// Responder, second half: the sealed payload, once the peer is known (`staticStatic` is
// DH(Sr, Si.pub)). `payloadOut` gets sealed.size() - 16 bytes.
[[nodiscard]] bool readInitiationPayload(ChainState& state, const Key& staticStatic, Bytes sealedPayload,
                                         std::uint8_t* payloadOut);

// Responder: writes 32 + payload.size() + 16 bytes.
[[nodiscard]] bool writeResponse(ChainState& state, const X25519Key& ephemeral, const Key& remoteEphemeral,
                                 const Key& remoteStatic, const Key& presharedKey, Bytes payload, std::uint8_t* out);

// Initiator: `msg` is the ephemeral (32) then the sealed payload.
[[nodiscard]] bool readResponse(ChainState& state, const X25519Key& localEphemeral, const X25519Key& localStatic,
                                const Key& presharedKey, Bytes msg, std::uint8_t* payloadOut);

// The transport keys; the state is wiped. The initiator sends with `initiatorToResponder`.
void split(ChainState& state, Key& initiatorToResponder, Key& responderToInitiator);

}  // namespace quilvex::tunnel::handshake
