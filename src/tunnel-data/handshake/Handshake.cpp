/*
 * Runs the Noise IKpsk2 handshake as free functions over an explicit chaining key and hash. Each
 * message function copies the caller's state into a Work, mixes keys and transcript into the copy,
 * and writes it back only through commit as its last step. The destructor then wipes the copy and
 * the scratch key whether or not it committed. The initiator calls writeInitiation and later
 * readResponse. The responder calls readInitiationStatic, readInitiationPayload once it knows the
 * peer, then writeResponse. Both sides finish with split.
 */
#include "tunnel-data/handshake/Handshake.h"

#include <cstring>

namespace quilvex::tunnel::handshake {
namespace {

using crypto::hash;
using crypto::kdf;

// HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") and HASH(CK0 ‖ prologue).
constexpr Key kCk0 = {0x60, 0xe2, 0x6d, 0xae, 0xf3, 0x27, 0xef, 0xc0, 0x2e, 0xc3, 0x35, 0xe2, 0xa0, 0x25, 0xd2, 0xd0,
                      0x16, 0xeb, 0x42, 0x06, 0xf8, 0x72, 0x77, 0xf5, 0x2d, 0x38, 0xd1, 0x98, 0x8b, 0x78, 0xcd, 0x36};
constexpr Key kH0 = {0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43, 0xdb, 0x45, 0x8a, 0xd5, 0x32,
                     0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93, 0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

// h becomes HASH(h ‖ data). Both sides must mix identical bytes in identical order, since h is the
// AEAD additional data and any difference makes the peer's open fail.
void mixHash(ChainState& s, Bytes data) { hash(s.h, {Bytes(s.h), data}); }

// A state copy that wipes itself unless committed.
struct Work {
    ChainState& target;
    ChainState s;
    Key k{};
    explicit Work(ChainState& t) : target(t), s(t) {}
    // Runs after commit too; by then target already holds the result, so only the scratch copy and
    // k are cleared.
    ~Work() {
        s.wipe();
        crypto::wipe(k);
    }
    // Returns true so each function can end with `return w.commit()`.
    bool commit() {
        target = s;
        return true;
    }
};

}  // namespace

void ChainState::wipe() {
    crypto::wipe(ck);
    crypto::wipe(h);
}

// Precomputed start values, so no hashing is done per handshake.
ChainState protocolStart() { return ChainState{kCk0, kH0}; }

// s.h starts zeroed, so a name of 32 bytes or fewer is copied in zero-padded, while a 37-byte name
// is hashed instead.
ChainState noiseStart(std::string_view protocolName, Bytes prologue) {
    ChainState s;
    if (protocolName.size() <= 32) {
        std::memcpy(s.h.data(), protocolName.data(), protocolName.size());
    } else {
        hash(s.h, {Bytes(reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size())});
    }
    // ck starts equal to h, so the prologue below changes only h.
    s.ck = s.h;
    mixHash(s, prologue);
    return s;
}

bool writeInitiation(ChainState& state, const X25519Key& localStatic, const Key& remoteStatic,
                     const Key& staticStatic, const X25519Key& ephemeral, Bytes payload, std::uint8_t* out) {
    Work w(state);
    Key shared;
    // The responder's static public key is mixed first; readInitiationStatic mixes its own public
    // key at the same point to match.
    mixHash(w.s, remoteStatic);
    const Key& e = ephemeral.publicKey();
    // A single output only advances ck; no key is taken from the ephemeral.
    kdf(w.s.ck, e, &w.s.ck);
    std::memcpy(out, e.data(), 32);
    mixHash(w.s, e);
    // A failed DH is recorded and checked after the key derivation, so ck and shared are still
    // processed and shared is wiped.
    const bool ok = ephemeral.dh(shared, remoteStatic);
    kdf(w.s.ck, shared, &w.s.ck, &w.k);
    crypto::wipe(shared);
    // Seals the local static public key into out[32..80) with counter 0 and h as additional data:
    // 32 bytes plus the 16-byte tag.
    if (!ok || !crypto::aeadSeal(out + 32, w.k, 0, localStatic.publicKey(), w.s.h)) return false;
    // The ciphertext, not the plaintext, enters the transcript, as readInitiationStatic does.
    mixHash(w.s, Bytes(out + 32, kStaticSealedSize));
    // A false return here leaves out partly written but the caller's state unchanged.
    if (crypto::isZero(staticStatic)) return false;
    kdf(w.s.ck, staticStatic, &w.s.ck, &w.k);
    std::uint8_t* sealed = out + 32 + kStaticSealedSize;
    if (!crypto::aeadSeal(sealed, w.k, 0, payload, w.s.h)) return false;
    // With an empty payload the message is 32 + 48 + 16 = 96 bytes.
    mixHash(w.s, Bytes(sealed, payload.size() + crypto::kTagSize));
    return w.commit();
}

bool readInitiationStatic(ChainState& state, const X25519Key& localStatic, const std::uint8_t* msg,
                          Key& remoteEphemeral, Key& remoteStatic) {
    Work w(state);
    Key shared;
    mixHash(w.s, localStatic.publicKey());
    // Bytes 0..32 of msg are the ephemeral and bytes 32..80 the sealed static. remoteEphemeral is
    // filled even if the call later fails.
    std::memcpy(remoteEphemeral.data(), msg, 32);
    kdf(w.s.ck, remoteEphemeral, &w.s.ck);
    mixHash(w.s, remoteEphemeral);
    // DH(local static, remote ephemeral) equals the initiator's DH(ephemeral, remote static), so
    // both chaining keys agree.
    const bool ok = localStatic.dh(shared, remoteEphemeral);
    kdf(w.s.ck, shared, &w.s.ck, &w.k);
    crypto::wipe(shared);
    if (!ok || !crypto::aeadOpen(remoteStatic.data(), w.k, 0, Bytes(msg + 32, kStaticSealedSize), w.s.h))
        return false;
    mixHash(w.s, Bytes(msg + 32, kStaticSealedSize));
    return w.commit();
}

// Continues from the state committed by readInitiationStatic. The caller looks up the peer by the
// returned static key and derives staticStatic in between.
bool readInitiationPayload(ChainState& state, const Key& staticStatic, Bytes sealedPayload, std::uint8_t* payloadOut) {
    Work w(state);
    if (crypto::isZero(staticStatic)) return false;
    kdf(w.s.ck, staticStatic, &w.s.ck, &w.k);
    if (!crypto::aeadOpen(payloadOut, w.k, 0, sealedPayload, w.s.h)) return false;
    mixHash(w.s, sealedPayload);
    return w.commit();
}

bool writeResponse(ChainState& state, const X25519Key& ephemeral, const Key& remoteEphemeral,
                   const Key& remoteStatic, const Key& presharedKey, Bytes payload, std::uint8_t* out) {
    Work w(state);
    Key shared, t;
    const Key& e = ephemeral.publicKey();
    kdf(w.s.ck, e, &w.s.ck);
    std::memcpy(out, e.data(), 32);
    mixHash(w.s, e);
    // The two DH results are ANDed into ok, but both derivation steps run whatever the result,
    // before the single check at the seal.
    bool ok = ephemeral.dh(shared, remoteEphemeral);
    kdf(w.s.ck, shared, &w.s.ck);
    ok = ephemeral.dh(shared, remoteStatic) && ok;
    kdf(w.s.ck, shared, &w.s.ck);
    crypto::wipe(shared);
    // Three outputs: the next ck, t for the transcript, and the payload key.
    kdf(w.s.ck, presharedKey, &w.s.ck, &t, &w.k);
    mixHash(w.s, t);
    crypto::wipe(t);
    // With an empty payload the response is 32 + 16 = 48 bytes.
    if (!ok || !crypto::aeadSeal(out + 32, w.k, 0, payload, w.s.h)) return false;
    mixHash(w.s, Bytes(out + 32, payload.size() + crypto::kTagSize));
    return w.commit();
}

bool readResponse(ChainState& state, const X25519Key& localEphemeral, const X25519Key& localStatic,
                  const Key& presharedKey, Bytes msg, std::uint8_t* payloadOut) {
    // 48 bytes is the smallest response: the ephemeral plus an empty sealed payload. A shorter one
    // fails before the state is copied.
    if (msg.size() < 32 + crypto::kTagSize) return false;
    Work w(state);
    Key remoteEphemeral, shared, t;
    std::memcpy(remoteEphemeral.data(), msg.data(), 32);
    kdf(w.s.ck, remoteEphemeral, &w.s.ck);
    mixHash(w.s, remoteEphemeral);
    bool ok = localEphemeral.dh(shared, remoteEphemeral);
    kdf(w.s.ck, shared, &w.s.ck);
    // DH(local static, remote ephemeral) matches the responder's DH(ephemeral, remote static).
    ok = localStatic.dh(shared, remoteEphemeral) && ok;
    kdf(w.s.ck, shared, &w.s.ck);
    crypto::wipe(shared);
    kdf(w.s.ck, presharedKey, &w.s.ck, &t, &w.k);
    mixHash(w.s, t);
    crypto::wipe(t);
    const Bytes sealed = msg.subspan(32);
    if (!ok || !crypto::aeadOpen(payloadOut, w.k, 0, sealed, w.s.h)) return false;
    mixHash(w.s, sealed);
    return w.commit();
}

// The empty-input KDF's first output is the initiator's sending key. The state is wiped so the
// handshake cannot be continued from it.
void split(ChainState& state, Key& initiatorToResponder, Key& responderToInitiator) {
    kdf(state.ck, {}, &initiatorToResponder, &responderToInitiator);
    state.wipe();
}

}  // namespace quilvex::tunnel::handshake
