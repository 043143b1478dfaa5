// Runs the key routines with every secret byte marked undefined for valgrind memcheck. Run
// under valgrind, any branch, conditional move or memory index that depends on a secret is
// reported and fails the test. Outside valgrind the markers do nothing and the program only
// checks its results.
#include "tunnel-config/keys/ConstantTime.h"
#include "tunnel-config/keys/x25519.h"

#include <cstdio>
#include <cstring>

using namespace quilvex;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Results computed from secrets are declassified before the harness looks at them.
template <class T>
T reveal(T value) {
    QUILVEX_CT_DECLASSIFY(&value, sizeof value);
    return value;
}

void reveal(void* p, std::size_t n) { QUILVEX_CT_DECLASSIFY(p, n); }

}  // namespace

// Code of the kind the routines avoid: a table look-up and a branch on secret bytes. Run
// with --canary, valgrind must report both, which shows that the check is live.
int canary() {
    std::uint8_t secret[2] = {0x2a, 0x91};
    QUILVEX_CT_SECRET(secret, sizeof secret);
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char c = table[secret[0] & 63];
    reveal(&c, 1);
    if (secret[1] > 0x80) std::puts("secret byte is large");
    return c == 'q' ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--canary") == 0) return canary();

    // Fixed keys: the check is about the code paths, not the values.
    std::uint8_t priv[32], priv2[32];
    for (int i = 0; i < 32; ++i) {
        priv[i] = static_cast<std::uint8_t>(i * 7 + 1);
        priv2[i] = static_cast<std::uint8_t>(255 - i * 3);
    }

    // Generation: the random bytes are secret from the start.
    std::uint8_t generated[32];
    curve25519_generate_private_key(generated);
    QUILVEX_CT_SECRET(generated, 32);
    std::uint8_t generatedPub[32];
    curve25519_derive_public_key(generatedPub, generated);
    reveal(generatedPub, 32);

    // Derivation, twice with different keys (the same instruction path is expected).
    std::uint8_t pub[32], pub2[32];
    QUILVEX_CT_SECRET(priv, 32);
    QUILVEX_CT_SECRET(priv2, 32);
    curve25519_derive_public_key(pub, priv);
    curve25519_derive_public_key(pub2, priv2);
    reveal(pub, 32);
    reveal(pub2, 32);

    // Diffie-Hellman with a public peer value.
    std::uint8_t shared[32];
    curve25519_scalarmult(shared, priv, pub2);
    reveal(shared, 32);

    // Base64 and hexadecimal of a secret key, and back.
    char b64[45], hex[65];
    key_encode_base64(b64, priv);
    key_encode_hex(hex, priv);
    std::uint8_t back[32];
    bool ok = reveal(key_decode_base64(back, b64));
    check(ok, "base64 decode of an encoded key");
    check(reveal(key_equal_ct(back, priv)), "base64 round trip");
    ok = reveal(key_decode_hex(back, hex));
    check(ok, "hex decode of an encoded key");
    check(reveal(key_equal_ct(back, priv)), "hex round trip");

    // Decoding text that carries a secret but is invalid: the failure is found without
    // branching on the characters.
    char badB64[45];
    std::memcpy(badB64, b64, sizeof badB64);
    reveal(badB64, sizeof badB64);
    badB64[5] = '-';
    QUILVEX_CT_SECRET(badB64, 43);
    check(!reveal(key_decode_base64(back, badB64)), "base64 with a character outside the alphabet");
    char badHex[65];
    std::memcpy(badHex, hex, sizeof badHex);
    reveal(badHex, sizeof badHex);
    badHex[7] = 'g';
    QUILVEX_CT_SECRET(badHex, 64);
    check(!reveal(key_decode_hex(back, badHex)), "hex with a non-digit");

    // Comparison of two secret keys that differ only in the last byte.
    std::uint8_t other[32];
    std::memcpy(other, priv, 32);
    reveal(other, 32);
    other[31] ^= 1;
    QUILVEX_CT_SECRET(other, 32);
    check(!reveal(key_equal_ct(priv, other)), "keys differing in one bit");

    // The results themselves, checked in the open.
    reveal(priv, 32);
    reveal(b64, sizeof b64);
    check(std::strlen(b64) == 44 && b64[43] == '=', "base64 shape");

    if (failures == 0) std::puts("constant-time check: all routines ran");
    return failures == 0 ? 0 : 1;
}
