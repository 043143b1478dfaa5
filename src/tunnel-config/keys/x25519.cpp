// X25519 (RFC 7748) on sixteen 16-bit limbs held in 64-bit integers. Every step runs the same
// instructions whatever the key: the ladder swaps with a mask, the final reduction selects
// with a mask, and nothing indexes memory by a secret.
#include "tunnel-config/keys/x25519.h"

#include "tunnel-config/keys/ConstantTime.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quilvex {
namespace {

// A field element modulo 2^255 - 19: value = sum of limb[i] * 2^(16 i). Limbs may leave
// [0, 2^16) between operations; carry() brings them back.
using Fe = std::int64_t[16];

constexpr std::int64_t kA24 = 121665;  // (486662 - 2) / 4

void feCopy(Fe out, const Fe in) {
    for (int i = 0; i < 16; ++i) out[i] = in[i];
}

void feSetSmall(Fe out, std::int64_t v) {
    out[0] = v;
    for (int i = 1; i < 16; ++i) out[i] = 0;
}

// Moves everything above 16 bits of each limb into the next one; what leaves the top limb
// re-enters at the bottom times 38, because 2^256 = 38 (mod p). The right shift is an
// arithmetic one, so negative limbs carry correctly.
void carry(Fe o) {
    for (int i = 0; i < 16; ++i) {
        const std::int64_t c = o[i] >> 16;
        o[i] &= 0xffff;
        if (i < 15)
            o[i + 1] += c;
        else
            o[0] += 38 * c;
    }
}

// Swaps p and q when bit is 1, without a branch.
void cswap(Fe p, Fe q, std::int64_t bit) {
    const std::int64_t mask = -bit;
    for (int i = 0; i < 16; ++i) {
        const std::int64_t t = mask & (p[i] ^ q[i]);
        p[i] ^= t;
        q[i] ^= t;
    }
}

void add(Fe o, const Fe a, const Fe b) {
    for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
}

void sub(Fe o, const Fe a, const Fe b) {
    for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
}

// Schoolbook product with the upper half folded back at once: limb i gathers a[j] * b[i - j]
// and, for the products above 2^256, 38 * a[j] * b[16 + i - j].
void mul(Fe o, const Fe a, const Fe b) {
    std::int64_t b38[16];
    for (int i = 0; i < 16; ++i) b38[i] = 38 * b[i];
    std::int64_t r[16];
    for (int i = 0; i < 16; ++i) {
        std::int64_t sum = 0;
        for (int j = 0; j <= i; ++j) sum += a[j] * b[i - j];
        for (int j = i + 1; j < 16; ++j) sum += a[j] * b38[16 + i - j];
        r[i] = sum;
    }
    for (int i = 0; i < 16; ++i) o[i] = r[i];
    carry(o);
    carry(o);
}

// The same with each cross product computed once and doubled.
void square(Fe o, const Fe a) {
    std::int64_t r[16];
    for (int i = 0; i < 16; ++i) {
        std::int64_t low = 0, high = 0;
        for (int j = 0; 2 * j < i; ++j) low += a[j] * a[i - j];
        low *= 2;
        if (i % 2 == 0) low += a[i / 2] * a[i / 2];
        for (int j = i + 1; 2 * j < 16 + i; ++j) high += a[j] * a[16 + i - j];
        high *= 2;
        if (i % 2 == 0 && i < 15) high += a[8 + i / 2] * a[8 + i / 2];
        r[i] = low + 38 * high;
    }
    for (int i = 0; i < 16; ++i) o[i] = r[i];
    carry(o);
    carry(o);
}

// Multiplication by a small constant (below 2^17).
void mulSmall(Fe o, const Fe a, std::int64_t k) {
    for (int i = 0; i < 16; ++i) o[i] = a[i] * k;
    carry(o);
    carry(o);
}

// o = a^(2^n).
void squareTimes(Fe o, const Fe a, int n) {
    square(o, a);
    for (int i = 1; i < n; ++i) square(o, o);
}

// in^(p - 2) = 1 / in, with the usual addition chain for the public exponent 2^255 - 21:
// 254 squarings and 11 multiplications. The names say which power of `in` each holds.
void invert(Fe out, const Fe in) {
    Fe z2, z9, z11, t, z5_0, z10_0, z20_0, z50_0, z100_0;
    square(z2, in);                 // 2
    squareTimes(t, z2, 2);          // 8
    mul(z9, t, in);                 // 9
    mul(z11, z9, z2);               // 11
    square(t, z11);                 // 22
    mul(z5_0, t, z9);               // 2^5 - 1
    squareTimes(t, z5_0, 5);
    mul(z10_0, t, z5_0);            // 2^10 - 1
    squareTimes(t, z10_0, 10);
    mul(z20_0, t, z10_0);           // 2^20 - 1
    squareTimes(t, z20_0, 20);
    mul(t, t, z20_0);               // 2^40 - 1
    squareTimes(t, t, 10);
    mul(z50_0, t, z10_0);           // 2^50 - 1
    squareTimes(t, z50_0, 50);
    mul(z100_0, t, z50_0);          // 2^100 - 1
    squareTimes(t, z100_0, 100);
    mul(t, t, z100_0);              // 2^200 - 1
    squareTimes(t, t, 50);
    mul(t, t, z50_0);               // 2^250 - 1
    squareTimes(t, t, 5);           // 2^255 - 2^5
    mul(out, t, z11);               // 2^255 - 21
}

// Fully reduces and writes 32 little-endian bytes.
void pack(std::uint8_t out[32], const Fe in) {
    Fe t, m;
    feCopy(t, in);
    carry(t);
    carry(t);
    carry(t);
    // The value is now below 2^256 < 3p: subtract p at most twice, keeping the difference
    // only when it did not borrow.
    for (int round = 0; round < 2; ++round) {
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        const std::int64_t borrow = (m[15] >> 16) & 1;
        m[14] &= 0xffff;
        cswap(t, m, 1 - borrow);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
    }
}

void unpack(Fe out, const std::uint8_t in[32]) {
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<std::int64_t>(in[2 * i]) | (static_cast<std::int64_t>(in[2 * i + 1]) << 8);
    out[15] &= 0x7fff;  // the top bit of u is ignored
}

void clamp(std::uint8_t k[32]) {
    k[0] &= 0xf8;
    k[31] &= 0x3f;
    k[31] |= 0x40;
}

void wipe(void* p, std::size_t n) {
    volatile auto* b = static_cast<volatile std::uint8_t*>(p);
    while (n--) *b++ = 0;
}

bool systemRandomFill(std::uint8_t* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::getrandom(out + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void curve25519_scalarmult(std::uint8_t out[32], const std::uint8_t scalar[32],
                           const std::uint8_t u[32]) {
    std::uint8_t k[32];
    std::memcpy(k, scalar, 32);
    clamp(k);

    Fe x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb;
    unpack(x1, u);
    feSetSmall(x2, 1);
    feSetSmall(z2, 0);
    feCopy(x3, x1);
    feSetSmall(z3, 1);

    std::int64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::int64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        cswap(x2, x3, swap);
        cswap(z2, z3, swap);
        swap = bit;

        add(a, x2, z2);
        square(aa, a);
        sub(b, x2, z2);
        square(bb, b);
        sub(e, aa, bb);
        add(c, x3, z3);
        sub(d, x3, z3);
        mul(da, d, a);
        mul(cb, c, b);
        add(x3, da, cb);
        square(x3, x3);
        sub(z3, da, cb);
        square(z3, z3);
        mul(z3, z3, x1);
        mul(x2, aa, bb);
        mulSmall(z2, e, kA24);
        add(z2, z2, aa);
        mul(z2, z2, e);
    }
    cswap(x2, x3, swap);
    cswap(z2, z3, swap);

    invert(z2, z2);
    mul(x2, x2, z2);
    pack(out, x2);

    wipe(k, sizeof k);
    wipe(x2, sizeof x2);
    wipe(z2, sizeof z2);
    wipe(x3, sizeof x3);
    wipe(z3, sizeof z3);
}

void curve25519_derive_public_key(std::uint8_t public_key[32], const std::uint8_t private_key[32]) {
    static constexpr std::uint8_t kBasePoint[32] = {9};
    curve25519_scalarmult(public_key, private_key, kBasePoint);
}

namespace detail {
void curve25519_generate_private_key_from(std::uint8_t private_key[32],
                                          bool (*fill)(std::uint8_t* out, std::size_t len)) {
    if (!fill(private_key, 32)) {
        // A key from a failed source could be guessed: stop rather than hand it out.
        std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__,
                     "curve25519_generate_private_key",
                     "CCRandomGenerateBytes(private_key, 32) == kCCSuccess");
        std::fflush(stderr);
        std::abort();
    }
    clamp(private_key);
}
}  // namespace detail

void curve25519_generate_private_key(std::uint8_t private_key[32]) {
    detail::curve25519_generate_private_key_from(private_key, systemRandomFill);
}

}  // namespace quilvex
