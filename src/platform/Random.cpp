/*
 * Builds integers and version 4 UUID strings from whatever bytes a source's fill supplies;
 * SystemRandom fills from the kernel's getrandom.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quilvex {

std::uint16_t RandomSource::nextU16() {
    std::uint8_t b[2];
    fill(b);
    // Little-endian: byte 0 is the low byte, so bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t RandomSource::nextU32() {
    std::uint8_t b[4];
    fill(b);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

std::uint64_t RandomSource::nextU64() {
    return std::uint64_t(nextU32()) | std::uint64_t(nextU32()) << 32;
}

std::string RandomSource::uuidString() {
    std::uint8_t b[16];
    fill(b);
    // Forces the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires of
    // random UUIDs. The output is 36 uppercase characters in groups of 8-4-4-4-12.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it
        // stopped; EINTR retries, and any other error aborts.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the system cannot supply random bytes\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::shared_ptr<RandomSource> SystemRandom::shared() {
    static const auto source = std::make_shared<SystemRandom>();
    return source;
}

}  // namespace quilvex
