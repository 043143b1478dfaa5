#pragma once
// Text that may hold a secret (a configuration text holds a private key): its memory is wiped
// whenever it is released, on growth as well as at the end, so no copy lingers in freed heap.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

// Wipes `n` bytes in a way the compiler cannot drop.
void wipeMemory(void* p, std::size_t n);

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipeMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A string whose heap buffer is wiped when released. Short strings live inside the object;
// wipe those with `wipeMemory` where they must not stay on the stack.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The whole file, read into wiped memory (no stream buffer keeps a copy); none when it cannot
// be read.
std::optional<SecretText> readSecretFile(const std::filesystem::path& path);

}  // namespace quilvex
