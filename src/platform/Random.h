#pragma once
// Random source. Port choices, ids and jitter come from here so tests can script them.
// Configuration keys never do: they take bytes straight from the system's cryptographic source.
// The tunnel engine's ephemeral keys and cookie secrets do, so its handshake tests can be
// replayed; in production that source is the cryptographic one (OpenSslRandom).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quilvex {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer with random bytes. Thread-safe.
    virtual void fill(std::span<std::uint8_t> out) = 0;

    std::uint16_t nextU16();
    std::uint32_t nextU32();
    std::uint64_t nextU64();
    // A fresh random (version 4) UUID in upper case, as the platform formats UUIDs.
    std::string uuidString();
};

// getrandom(2); aborts the process when the kernel cannot supply randomness.
class SystemRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
    static std::shared_ptr<RandomSource> shared();
};

}  // namespace quilvex
