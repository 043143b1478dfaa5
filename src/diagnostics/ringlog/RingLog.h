#pragma once
// The ring log: a fixed-size file of 2048 line slots, mapped shared and written in place.
// Writing never grows the file, never blocks on I/O and survives a crash of the writer.
// Any number of threads and processes may write the same file at once; each line takes the
// slot named by an atomic fetch-and-increment of the index in the mapping.
//
// File layout (little-endian, 1,064,976 bytes):
//   0                 u32  write index (slot = index % 2048)
//   4                 u32  reserved, zero
//   8 + 520*i         u64  slot i time stamp, ns since the Unix epoch; 0 = empty or being written
//   16 + 520*i        512  slot i text "[tag] message", NUL-terminated, at most 511 bytes
//   1,064,968         u32  magic 0xABADBEEF
//   1,064,972         u32  reserved, zero
//
// These routines know nothing of the rest of the program; they work on the mapping only.
#include <cstddef>
#include <cstdint>

namespace quilvex {

inline constexpr std::size_t kRingLogSlots = 2048;
inline constexpr std::size_t kRingLogSlotSize = 520;
inline constexpr std::size_t kRingLogTextSize = 512;
inline constexpr std::size_t kRingLogHeaderSize = 8;
inline constexpr std::size_t kRingLogMagicOffset = kRingLogHeaderSize + kRingLogSlots * kRingLogSlotSize;
inline constexpr std::size_t kRingLogFileSize = kRingLogMagicOffset + 8;
inline constexpr std::uint32_t kRingLogMagic = 0xABADBEEF;
static_assert(kRingLogFileSize == 1064976);

// Opens (creating with mode 0600) and maps the file at `path`, sized to exactly
// kRingLogFileSize. A file without the magic is zeroed once and stamped. Concurrent openers of
// a new file agree on one wipe; the lock for it is released before the call returns, so
// openers and writers never wait on a live mapping. Returns the mapping's base, or nullptr on failure (errno set).
void* ring_log_open(const char* path);

// Maps an existing ring log read-only, for dumping it from another tool. Nothing is created
// or changed. nullptr when the file cannot be opened (errno) or is not a ring log (EINVAL).
const void* ring_log_open_readonly(const char* path);

// Appends "[tag] message" (truncated to 511 bytes) in the next slot. Lock-free; performs no
// allocation and no file I/O. Safe from any thread. A null base does nothing; null texts
// count as empty.
void ring_log_write(void* base, const char* tag, const char* message);
// The same with explicit lengths (no NUL needed).
void ring_log_write_n(void* base, const char* tag, std::size_t tagLen, const char* message,
                      std::size_t messageLen);

// Empties every slot and resets the index. A null base is ignored. A line written during a
// clear may survive it.
void ring_log_clear(void* base);

// Writes the ring as text, oldest line first, one line per used slot:
// "YYYY-MM-DD HH:MM:SS.uuuuuu: [tag] message\n" in local time. The output file is created (0600)
// or truncated; only a regular file is written (anything else, such as a FIFO, gives -EINVAL
// at once, never a wait). Returns 0, or the negated errno of the first failure.
[[nodiscard]] int ring_log_dump_text(const char* outPath, const void* base);
// The same into an open descriptor, which stays open (for standard output).
[[nodiscard]] int ring_log_dump_fd(int fd, const void* base);

// Unmaps the whole file. A null base is ignored.
void ring_log_close(const void* base);

}  // namespace quilvex
