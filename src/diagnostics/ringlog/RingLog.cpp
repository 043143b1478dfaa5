#include "diagnostics/ringlog/RingLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace quilvex {

static_assert(std::endian::native == std::endian::little,
              "the ring file is little-endian and its counters are used in place");
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "atomics on a shared mapping must be lock-free to work across processes");
static_assert(kRingLogSlotSize % alignof(std::uint64_t) == 0 &&
              kRingLogHeaderSize % alignof(std::uint64_t) == 0);
static_assert((kRingLogSlots & (kRingLogSlots - 1)) == 0, "slot = index modulo a power of two");

namespace {

constexpr std::size_t kMaxText = kRingLogTextSize - 1;

std::uint8_t* bytes(void* base) { return static_cast<std::uint8_t*>(base); }
const std::uint8_t* bytes(const void* base) { return static_cast<const std::uint8_t*>(base); }

std::atomic_ref<std::uint32_t> indexOf(const void* base) {
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(bytes(base))));
}
std::uint8_t* slotAt(void* base, std::size_t i) {
    return bytes(base) + kRingLogHeaderSize + kRingLogSlotSize * i;
}
const std::uint8_t* slotAt(const void* base, std::size_t i) {
    return bytes(base) + kRingLogHeaderSize + kRingLogSlotSize * i;
}
std::atomic_ref<std::uint64_t> stampOf(const std::uint8_t* slot) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<std::uint8_t*>(slot)));
}
char* textOf(std::uint8_t* slot) { return reinterpret_cast<char*>(slot + 8); }
const char* textOf(const std::uint8_t* slot) { return reinterpret_cast<const char*>(slot + 8); }

std::uint32_t readMagic(const void* base) {
    std::uint32_t m;
    std::memcpy(&m, bytes(base) + kRingLogMagicOffset, sizeof m);
    return m;
}

// Asks the kernel to write a range of the mapping back without waiting for it.
void flushAsync(void* addr, std::size_t len) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(addr) & ~(page - 1);
    auto end = reinterpret_cast<std::uintptr_t>(addr) + len;
    ::msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC);
}

// The per-line flush requests. Linux writes dirty shared pages back by itself and treats
// MS_ASYNC as a no-op, so there the request would only cost a system call per line.
inline void flushLineAsync([[maybe_unused]] void* base, [[maybe_unused]] std::uint8_t* slot) {
#if !defined(__linux__)
    flushAsync(base, sizeof(std::uint32_t));
    flushAsync(slot, kRingLogSlotSize);
#endif
}

int writeAll(int fd, const char* p, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the mapping into `dst`. Each slot is read like a sequence lock: a slot whose time
// stamp changes while its text is copied was rewritten meanwhile, so it is read again (or
// left out), and a dump never shows a half-written line.
void snapshot(std::uint8_t* dst, const void* base) {
    std::memcpy(dst, base, kRingLogHeaderSize);
    std::uint32_t index = indexOf(base).load(std::memory_order_acquire);
    std::memcpy(dst, &index, sizeof index);
    for (std::size_t i = 0; i < kRingLogSlots; ++i) {
        const std::uint8_t* src = slotAt(base, i);
        std::uint8_t* out = slotAt(static_cast<void*>(dst), i);
        std::uint64_t kept = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::uint64_t before = stampOf(src).load(std::memory_order_acquire);
            if (before == 0) break;
            std::memcpy(out + 8, src + 8, kRingLogTextSize);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (stampOf(src).load(std::memory_order_relaxed) == before) {
                kept = before;
                break;
            }
        }
        std::memcpy(out, &kept, sizeof kept);
    }
    std::memcpy(dst + kRingLogMagicOffset, bytes(base) + kRingLogMagicOffset, 8);
}

// Writes the lines of a private copy, oldest slot first. Returns 0 or an errno value.
int writeLines(int fd, const std::uint8_t* copy) {
    ::tzset();
    std::uint32_t start;
    std::memcpy(&start, copy, sizeof start);
    constexpr std::size_t kBuf = 64 * 1024;
    constexpr std::size_t kMaxLine = 64 + kRingLogTextSize;
    auto buf = std::make_unique<char[]>(kBuf);
    std::size_t used = 0;
    for (std::size_t n = 0; n < kRingLogSlots; ++n) {
        const std::uint8_t* slot = slotAt(static_cast<const void*>(copy), (start + n) % kRingLogSlots);
        std::uint64_t stamp;
        std::memcpy(&stamp, slot, sizeof stamp);
        if (stamp == 0) continue;
        // A foreign or damaged slot may lack its terminator; never read past the slot.
        char text[kRingLogTextSize];
        std::memcpy(text, textOf(slot), kMaxText);
        text[kMaxText] = '\0';
        std::time_t secs = static_cast<std::time_t>(stamp / 1000000000u);
        int micros = static_cast<int>((stamp % 1000000000u) / 1000u);
        std::tm tm{};
        errno = 0;
        if (!::localtime_r(&secs, &tm)) return errno ? errno : EOVERFLOW;
        if (kBuf - used < kMaxLine) {
            if (int e = writeAll(fd, buf.get(), used)) return e;
            used = 0;
        }
        int len = std::snprintf(buf.get() + used, kBuf - used, "%04d-%02d-%02d %02d:%02d:%02d.%06d: %s\n",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, micros, text);
        if (len < 0) return errno ? errno : EIO;
        used += static_cast<std::size_t>(len);
    }
    return writeAll(fd, buf.get(), used);
}

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

void* ring_log_open(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // Several processes may open a new file at once: the check for the magic and the wipe
    // happen under an exclusive lock, so a late opener never wipes lines already written.
    // The lock is advisory and held only for that check. It belongs to the open file, which
    // the mapping keeps alive after close(): it must be released explicitly, or every later
    // opener would wait for as long as this mapping lives.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto fail = [fd] {
        int e = errno;
        ::close(fd);  // also drops the lock
        errno = e;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    if (st.st_size != static_cast<off_t>(kRingLogFileSize) &&
        ::ftruncate(fd, static_cast<off_t>(kRingLogFileSize)) != 0)
        return fail();
    void* base = ::mmap(nullptr, kRingLogFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail();
    if (readMagic(base) != kRingLogMagic) {
        std::memset(base, 0, kRingLogFileSize);
        std::memcpy(bytes(base) + kRingLogMagicOffset, &kRingLogMagic, sizeof kRingLogMagic);
        flushAsync(base, kRingLogFileSize);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return base;
}

const void* ring_log_open_readonly(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kRingLogFileSize)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    void* base = ::mmap(nullptr, kRingLogFileSize, PROT_READ, MAP_SHARED, fd, 0);
    int e = errno;
    ::close(fd);
    if (base == MAP_FAILED) {
        errno = e;
        return nullptr;
    }
    if (readMagic(base) != kRingLogMagic) {
        ::munmap(base, kRingLogFileSize);
        errno = EINVAL;
        return nullptr;
    }
    return base;
}

void ring_log_write(void* base, const char* tag, const char* message) {
    if (!base) return;
    // Only as much as can be kept is measured: a huge message costs no more than a short one.
    std::size_t tagLen = tag ? ::strnlen(tag, kMaxText) : 0;
    std::size_t messageLen = message ? ::strnlen(message, kMaxText) : 0;
    ring_log_write_n(base, tag, tagLen, message, messageLen);
}

void ring_log_write_n(void* base, const char* tag, std::size_t tagLen, const char* message,
                      std::size_t messageLen) {
    if (!base) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint32_t index = indexOf(base).fetch_add(1, std::memory_order_relaxed);
    std::uint8_t* slot = slotAt(base, index % kRingLogSlots);
    auto stamp = stampOf(slot);
    // The stamp is 0 while the text changes; the release fence keeps the text writes after it.
    stamp.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    char* text = textOf(slot);
    std::size_t used = 0;
    auto put = [&](const char* p, std::size_t len) {
        len = std::min(len, kMaxText - used);
        if (len) std::memcpy(text + used, p, len);
        used += len;
    };
    put("[", 1);
    if (tag) put(tag, tagLen);
    put("] ", 2);
    if (message) put(message, messageLen);
    std::memset(text + used, 0, kRingLogTextSize - used);
    std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                       static_cast<std::uint64_t>(now.tv_nsec);
    stamp.store(ns != 0 ? ns : 1, std::memory_order_release);
    flushLineAsync(base, slot);
}

void ring_log_clear(void* base) {
    if (!base) return;
    indexOf(base).store(0, std::memory_order_release);
    for (std::size_t i = 0; i < kRingLogSlots; ++i) {
        std::uint8_t* slot = slotAt(base, i);
        stampOf(slot).store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::memset(textOf(slot), 0, kRingLogTextSize);
    }
    flushAsync(base, kRingLogFileSize);
}

int ring_log_dump_fd(int fd, const void* base) {
    if (!base) return -EINVAL;
    std::unique_ptr<std::uint8_t, FreeDeleter> copy(static_cast<std::uint8_t*>(std::malloc(kRingLogFileSize)));
    if (!copy) return -ENOMEM;
    snapshot(copy.get(), base);
    return -writeLines(fd, copy.get());
}

int ring_log_dump_text(const char* outPath, const void* base) {
    if (!base || !outPath) return -EINVAL;
    // The snapshot is taken before the output file is touched.
    std::unique_ptr<std::uint8_t, FreeDeleter> copy(static_cast<std::uint8_t*>(std::malloc(kRingLogFileSize)));
    if (!copy) return -ENOMEM;
    snapshot(copy.get(), base);
    // Non-blocking, so a FIFO or a device cannot hold the dump up; only a regular file is
    // truncated and written.
    int fd = ::open(outPath, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENXIO ? -EINVAL : -errno;  // ENXIO: a FIFO without a reader
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    if (::ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    int err = writeLines(fd, copy.get());
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return -err;
}

void ring_log_close(const void* base) {
    if (base) ::munmap(const_cast<void*>(base), kRingLogFileSize);
}

}  // namespace quilvex
