/*
 * Pins the on-disk format and behaviour of the shared ring log. The file holds a 32-bit write
 * counter at offset 0 and 2048 slots from offset 8, and it ends with a magic trailer. Each slot is
 * an 8-byte wall-clock stamp in nanoseconds followed by 512 bytes of NUL-terminated "[tag]
 * message" text. The helpers read that layout straight from the mapped base, so tests can check
 * bytes without going through a dump. Writes claim slots in counter order and wrap after 2048, and
 * dumps start from the oldest slot, skip zero stamps and print local time. Forked processes show
 * that concurrent openers and writers lose no line.
 */
#include "diagnostics/ringlog/RingLog.h"

#include "fakes/TempDir.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace quilvex {
namespace {

using testing::TempDir;

// Reads a 32-bit value at a byte offset; memcpy avoids an unaligned or type-punned load. Offset 0
// is the write counter, and kRingLogMagicOffset is the trailer.
std::uint32_t u32At(const void* base, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const char*>(base) + off, 4);
    return v;
}
// A slot's stamp starts 8 bytes into the file, past the counter. With the 520-byte slot size that
// the hand-written offsets below assume, slot 1's stamp is at 8 + 520 = 528.
std::uint64_t stampAt(const void* base, std::size_t slot) {
    std::uint64_t v;
    std::memcpy(&v, static_cast<const char*>(base) + 8 + kRingLogSlotSize * slot, 8);
    return v;
}
// The text follows its slot's 8-byte stamp, at 16 + slot size × slot.
const char* textAt(const void* base, std::size_t slot) {
    return static_cast<const char*>(base) + 16 + kRingLogSlotSize * slot;
}
// Stamps are wall-clock nanoseconds, so the bounds taken around a write come from CLOCK_REALTIME
// rather than a monotonic clock.
std::uint64_t wallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// Splits on newlines; the dump's final newline yields no empty last entry, so the size equals the
// number of dumped lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message part of a dumped line ("2026-01-01 10:00:00.000000: [T] msg" → "[T] msg").
std::string textOfLine(const std::string& line) {
    auto pos = line.find(": ");
    return pos == std::string::npos ? std::string() : line.substr(pos + 2);
}

// Uses EXPECT rather than ASSERT so that it can return a value; a failed read shows up as
// "<unreadable>" in the caller's comparison.
std::string dump(const void* base, const TempDir& dir) {
    auto out = dir / "dump.txt";
    EXPECT_EQ(ring_log_dump_text(out.c_str(), base), 0);
    return readFile(out).value_or("<unreadable>");
}

// Restores TZ when a test is done with its own time zone.
class ScopedTimeZone {
public:
    // tzset runs after each change to TZ so that local-time conversions in this process use the
    // new zone at once.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset, so the destructor unsets it again instead of setting an empty zone.
    std::optional<std::string> saved_;
};

TEST(RingLog, NewFileHasExactLayoutAndPrivateMode) {
    TempDir dir;
    auto path = dir / "tunnel-log.bin";
    void* base = ring_log_open(path.c_str());
    ASSERT_NE(base, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 2048 slots of 520 bytes after the 8-byte header end at 8 + 2048 × 520 = 1064968, where the
    // 8-byte trailer begins, giving 1064976 bytes.
    EXPECT_EQ(st.st_size, 1064976);
    // Created with mode 0600, so only the owner can read the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ring_log_close(base);

    auto bytes = readFile(path).value();
    ASSERT_EQ(bytes.size(), 1064976u);
    EXPECT_EQ(bytes.substr(1064968, 8), std::string("\xEF\xBE\xAD\xAB\0\0\0\0", 8));
    // Apart from the trailer every byte of a new file is zero: the counter, all stamps and all
    // texts.
    EXPECT_EQ(bytes.find_first_not_of('\0'), 1064968u);
}

TEST(RingLog, ForeignFilesAreWipedOnceToTheRightSize) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Too short, the right size without the trailer, and too long: each of these is reformatted,
    // not rejected.
    for (Case c : {Case{"shorter", 5000}, Case{"same size, no magic", kRingLogFileSize},
                   Case{"longer", kRingLogFileSize + 4096}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "tunnel-log.bin";
        ASSERT_TRUE(writeFileAtomically(path, std::string(c.size, 'x')));
        void* base = ring_log_open(path.c_str());
        ASSERT_NE(base, nullptr);
        // After open the file is exactly kRingLogFileSize, whether it had to be shortened or
        // extended.
        EXPECT_EQ(std::filesystem::file_size(path), kRingLogFileSize);
        EXPECT_EQ(u32At(base, 0), 0u);
        EXPECT_EQ(u32At(base, kRingLogMagicOffset), kRingLogMagic);
        EXPECT_EQ(u32At(base, kRingLogMagicOffset + 4), 0u);
        EXPECT_EQ(stampAt(base, 0), 0u);
        // Byte 511 of slot 2047 is the last byte before the trailer, so a zero there shows that
        // the wipe reaches the end.
        EXPECT_EQ(textAt(base, 2047)[511], '\0');
        ring_log_write(base, "APP", "kept");
        ring_log_close(base);

        // The second open sees the magic and keeps the line.
        base = ring_log_open(path.c_str());
        ASSERT_NE(base, nullptr);
        EXPECT_EQ(u32At(base, 0), 1u);
        EXPECT_STREQ(textAt(base, 0), "[APP] kept");
        ring_log_close(base);
    }
}

TEST(RingLog, OpenFailsForUnusablePaths) {
    TempDir dir;
    EXPECT_EQ(ring_log_open((dir / "missing" / "tunnel-log.bin").c_str()), nullptr);
    // The failing open leaves its errno for the caller, here ENOENT because the parent folder is
    // missing.
    EXPECT_EQ(errno, ENOENT);
    // A directory and a null path both give nullptr.
    EXPECT_EQ(ring_log_open(dir.path().c_str()), nullptr);
    EXPECT_EQ(ring_log_open(nullptr), nullptr);
}

TEST(RingLog, WriteFillsTheNextSlotInPlace) {
    TempDir dir;
    auto path = dir / "tunnel-log.bin";
    void* base = ring_log_open(path.c_str());
    ASSERT_NE(base, nullptr);
    std::uint64_t before = wallNs();
    ring_log_write(base, "APP", "hello");
    ring_log_write(base, "NE", "second");
    std::uint64_t after = wallNs();

    // The counter holds the number of lines written so far.
    EXPECT_EQ(u32At(base, 0), 2u);
    EXPECT_GE(stampAt(base, 0), before);
    EXPECT_LE(stampAt(base, 1), after);
    EXPECT_LE(stampAt(base, 0), stampAt(base, 1));
    // The text is zero-padded to all 512 bytes: "[APP] hello" takes 11 bytes, which leaves 501
    // zeros.
    EXPECT_EQ(std::string(textAt(base, 0), 512), std::string("[APP] hello") + std::string(501, '\0'));
    EXPECT_STREQ(textAt(base, 1), "[NE] second");
    // A zero stamp in slot 2 shows that the writes touched only slots 0 and 1.
    EXPECT_EQ(stampAt(base, 2), 0u);
    ring_log_close(base);

    // Written through the shared mapping: the file holds the line without any explicit sync.
    auto bytes = readFile(path).value();
    EXPECT_EQ(bytes.substr(16, 12), std::string("[APP] hello\0", 12));
}

TEST(RingLog, TextIsTruncatedTo511Bytes) {
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    struct Case {
        std::string tag, message, stored;
    };
    const std::string longMsg(600, 'm');
    const std::string longTag(600, 't');
    // The stored text is "[" tag "] " message cut to 511 bytes, which keeps byte 511 for the
    // terminator. "[APP] " takes 6 bytes, so 505 of the 600 m's fit. A 600-byte tag fills the
    // limit with "[" and 510 t's, so "] " never appears. The third case is exactly 511 bytes and
    // is kept whole.
    std::vector<Case> cases = {
        {"APP", longMsg, "[APP] " + std::string(505, 'm')},
        {longTag, "x", "[" + std::string(510, 't')},
        {"APP", std::string(505, 'm'), "[APP] " + std::string(505, 'm')},
        {"", "", "[] "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ring_log_write(base, cases[i].tag.c_str(), cases[i].message.c_str());
        EXPECT_EQ(std::string(textAt(base, i)), cases[i].stored) << "case " << i;
        EXPECT_EQ(textAt(base, i)[511], '\0');
    }
    // A previous longer text leaves nothing behind in a reused slot.
    ring_log_clear(base);
    // After the clear the long text lands in slot 0 and 2047 more lines fill slots 1 to 2047, so
    // "short" wraps back into slot 0 over the 511-byte text.
    ring_log_write(base, "APP", longMsg.c_str());
    for (int i = 1; i < 2048; ++i) ring_log_write(base, "X", "y");
    ring_log_write(base, "A", "short");
    EXPECT_EQ(std::string(textAt(base, 0), 512), std::string("[A] short") + std::string(503, '\0'));
    // Null texts count as empty; a null base is ignored.
    ring_log_write(base, nullptr, nullptr);
    EXPECT_STREQ(textAt(base, 1), "[] ");
    ring_log_write(nullptr, "A", "b");
    ring_log_close(base);
}

TEST(RingLog, WrapsAfter2048LinesAndDumpsOldestFirst) {
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    for (int i = 1; i <= 2049; ++i) ring_log_write(base, "T", ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(u32At(base, 0), 2049u);
    EXPECT_STREQ(textAt(base, 0), "[T] line 2049");
    EXPECT_STREQ(textAt(base, 1), "[T] line 2");

    auto out = lines(dump(base, dir));
    ASSERT_EQ(out.size(), 2048u);
    EXPECT_EQ(textOfLine(out.front()), "[T] line 2");
    EXPECT_EQ(textOfLine(out[1]), "[T] line 3");
    EXPECT_EQ(textOfLine(out.back()), "[T] line 2049");
    ring_log_close(base);
}

TEST(RingLog, DumpPrintsLocalTimeWithMicroseconds) {
    // In a POSIX TZ string the offset counts hours west, so -3 means UTC+3; the name sits in angle
    // brackets because it contains a sign.
    ScopedTimeZone tz("<+03>-3");  // three hours east of UTC, no daylight saving
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    // 2026-03-14 09:05:03.0001234 local = 06:05:03 UTC; a second line a year earlier in slot 1.
    std::tm utc{};
    utc.tm_year = 2026 - 1900, utc.tm_mon = 2, utc.tm_mday = 14, utc.tm_hour = 6, utc.tm_min = 5, utc.tm_sec = 3;
    std::uint64_t secs = std::uint64_t(timegm(&utc));
    // Nanoseconds are cut to microseconds, not rounded: 123400 ns prints as 000123 and 999999999
    // ns as 999999. The second stamp is 365 days earlier, and no 29 February falls in between, so
    // it shows the same date one year before.
    std::uint64_t stamps[2] = {secs * 1000000000u + 123400u, (secs - 86400u * 365) * 1000000000u + 999999999u};
    const char* texts[2] = {"[APP] first", "[NE] second"};
    auto* b = static_cast<char*>(base);
    for (int i = 0; i < 2; ++i) {
        // The slots are filled by hand, bypassing ring_log_write, to set exact stamps; 8 and 16
        // are slot 0's stamp and text offsets, and 520 is the slot size.
        std::memcpy(b + 8 + 520 * i, &stamps[i], 8);
        std::strcpy(b + 16 + 520 * i, texts[i]);
    }
    // A counter of 2 marks slots 0 and 1 as written. The dump prints them in slot order even
    // though slot 1's stamp is a year older.
    std::uint32_t index = 2;
    std::memcpy(b, &index, 4);

    EXPECT_EQ(dump(base, dir),
              "2026-03-14 09:05:03.000123: [APP] first\n"
              "2025-03-14 09:05:03.999999: [NE] second\n");
    ring_log_close(base);
}

TEST(RingLog, DumpNeverReadsPastAnUnterminatedSlot) {
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    ring_log_write(base, "T", "x");
    // All 512 text bytes of slot 0 are overwritten, including the terminator.
    std::memset(static_cast<char*>(base) + 16, 'z', 512);  // damaged: no terminator
    auto out = lines(dump(base, dir));
    ASSERT_EQ(out.size(), 1u);
    // The dump reads at most 511 bytes of a slot, as if byte 511 always ended the text.
    EXPECT_EQ(textOfLine(out[0]), std::string(511, 'z'));
    ring_log_close(base);
}

TEST(RingLog, ClearEmptiesEverySlotAndDumpGivesAnEmptyFile) {
    TempDir dir;
    auto path = dir / "r.bin";
    void* base = ring_log_open(path.c_str());
    ASSERT_NE(base, nullptr);
    // 3000 lines wrap the ring, so every slot holds text before the clear.
    for (int i = 0; i < 3000; ++i) ring_log_write(base, "T", "some text");
    ring_log_clear(base);
    ring_log_clear(nullptr);
    EXPECT_EQ(u32At(base, 0), 0u);
    auto bytes = readFile(path).value();
    // The first non-zero byte is the trailer: clear zeroes the counter, the stamps and the texts
    // but keeps the magic, so the file is still a ring.
    EXPECT_EQ(bytes.find_first_not_of('\0'), kRingLogMagicOffset);

    auto out = dir / "dump.txt";
    // An empty ring still creates the output, as a file of zero bytes.
    EXPECT_EQ(ring_log_dump_text(out.c_str(), base), 0);
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(std::filesystem::file_size(out), 0u);

    // Writing resumes at slot 0 after a clear.
    ring_log_write(base, "T", "after");
    EXPECT_STREQ(textAt(base, 0), "[T] after");
    ring_log_close(base);
}

TEST(RingLog, DumpReportsNegatedErrno) {
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    ring_log_write(base, "T", "x");
    // Errors come back as negative errno values; here the output's folder does not exist.
    EXPECT_EQ(ring_log_dump_text((dir / "no" / "dump.txt").c_str(), base), -ENOENT);
    // Only a regular file is written: a device (or a FIFO) is refused at once.
    EXPECT_EQ(ring_log_dump_text("/dev/full", base), -EINVAL);
    // A null base is refused with -EINVAL instead of being read.
    EXPECT_EQ(ring_log_dump_text((dir / "d.txt").c_str(), nullptr), -EINVAL);
    // An existing file is truncated, not appended to.
    ASSERT_TRUE(writeFileAtomically(dir / "d.txt", std::string(10000, 'q')));
    // The 10000 q's are replaced by the single dumped line.
    EXPECT_EQ(ring_log_dump_text((dir / "d.txt").c_str(), base), 0);
    EXPECT_EQ(lines(readFile(dir / "d.txt").value()).size(), 1u);
    ring_log_close(base);
}

TEST(RingLog, ReadOnlyOpenAcceptsOnlyRingFiles) {
    TempDir dir;
    auto path = dir / "r.bin";
    void* base = ring_log_open(path.c_str());
    ASSERT_NE(base, nullptr);
    ring_log_write(base, "T", "shared");
    // A read-only mapping sees a line written through a writable mapping of the same file that is
    // still open.
    const void* ro = ring_log_open_readonly(path.c_str());
    ASSERT_NE(ro, nullptr);
    EXPECT_STREQ(textAt(ro, 0), "[T] shared");
    // ring_log_close also takes the const base that the read-only open returns.
    ring_log_close(ro);
    ring_log_close(base);

    EXPECT_EQ(ring_log_open_readonly((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(writeFileAtomically(dir / "short", "abc"));
    // Unlike ring_log_open, a file of the wrong size is refused with EINVAL instead of being
    // reformatted.
    EXPECT_EQ(ring_log_open_readonly((dir / "short").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::filesystem::file_size(dir / "short"), 3u);  // untouched
    // A file of the right size with no trailer is refused too, so the magic is required and not
    // just the length.
    ASSERT_TRUE(writeFileAtomically(dir / "nomagic", std::string(kRingLogFileSize, '\0')));
    EXPECT_EQ(ring_log_open_readonly((dir / "nomagic").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A directory gives nullptr as well.
    EXPECT_EQ(ring_log_open_readonly(dir.path().c_str()), nullptr);
}

// N processes open one new file at the same moment and write M lines each (N × M = 2048):
// every line is in the dump exactly once.
TEST(RingLog, ConcurrentProcessesLoseNoLine) {
    // 8 × 256 = 2048 is exactly one full ring, so no line is lost to wrapping, and any loss must
    // come from the concurrency itself.
    constexpr int kProcesses = 8;
    constexpr int kLines = 256;
    TempDir dir;
    auto path = dir / "tunnel-log.bin";
    int gate[2];
    // The gate: every child blocks reading this pipe until the parent closes the write end, and
    // then all their reads return end of file at once.
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child closes its own copy of the write end, or its read would never see end of
            // file.
            close(gate[1]);
            char c;
            // A read interrupted by a signal is retried; any other result, including 0 at end of
            // file, releases the child.
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            void* base = ring_log_open(path.c_str());
            // Exit code 3 marks a failed open, which the parent's status check then reports.
            if (!base) _exit(3);
            char msg[64];
            for (int i = 0; i < kLines; ++i) {
                std::snprintf(msg, sizeof msg, "p%d line %d", p, i);
                ring_log_write(base, "P", msg);
            }
            ring_log_close(base);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // all children start together
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    void* base = ring_log_open(path.c_str());
    ASSERT_NE(base, nullptr);
    // The counter equals the total number of lines, so no claim of a slot was lost.
    EXPECT_EQ(u32At(base, 0), std::uint32_t(kProcesses * kLines));
    std::map<std::string, int> seen;
    for (const auto& l : lines(dump(base, dir))) ++seen[textOfLine(l)];
    // 2048 distinct texts, each seen once, means no two writers shared a slot.
    EXPECT_EQ(seen.size(), std::size_t(kProcesses * kLines));
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(seen["[P] p" + std::to_string(p) + " line " + std::to_string(i)], 1) << p << " " << i;
    ring_log_close(base);
}

// One process holds a live mapping of a new ring while a second opens the same file: the
// second open must not wait for the first mapping to go, and both then write at the same
// time. A blocked open ends the child through its alarm instead of hanging the test.
TEST(RingLog, OpenAndWriteWhileAnotherProcessHoldsTheMapping) {
    constexpr int kLines = 1000;
    TempDir dir;
    auto path = dir / "tunnel-log.bin";
    void* base = ring_log_open(path.c_str());  // creates and wipes the file, stays mapped
    ASSERT_NE(base, nullptr);
    // ready tells the parent that the child's open succeeded; gate holds the child back until the
    // parent starts writing as well.
    int ready[2], gate[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(gate[1]);
        // SIGALRM ends the child after 10 s if its open blocks.
        alarm(10);
        void* mine = ring_log_open(path.c_str());
        if (!mine) _exit(3);
        // Exit code 4 marks a failure to signal readiness.
        if (write(ready[1], "r", 1) != 1) _exit(4);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        char msg[32];
        for (int i = 0; i < kLines; ++i) {
            std::snprintf(msg, sizeof msg, "child %d", i);
            ring_log_write(mine, "C", msg);
        }
        ring_log_close(mine);
        _exit(0);
    }
    close(ready[1]);
    close(gate[0]);
    char c = 0;
    ssize_t n;
    // n is 0 when the child ends without writing to ready, for example when the alarm kills it, so
    // the test fails here instead of hanging.
    while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(n, 1) << "the second process could not open the ring while it was mapped here";
    close(gate[1]);  // both write from now on
    char msg[32];
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(msg, sizeof msg, "parent %d", i);
        ring_log_write(base, "P", msg);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ready[0]);

    // 2 × 1000 = 2000 lines fit in 2048 slots without wrapping, so both the counter and the number
    // of distinct texts must equal 2000.
    EXPECT_EQ(u32At(base, 0), std::uint32_t(2 * kLines));
    std::set<std::string> seen;
    for (const auto& l : lines(dump(base, dir))) seen.insert(textOfLine(l));
    EXPECT_EQ(seen.size(), std::size_t(2 * kLines));
    // The child's first line and the parent's last line are both in the dump.
    EXPECT_TRUE(seen.count("[C] child 0") && seen.count("[P] parent 999"));
    ring_log_close(base);
}

// A slot caught mid-write has a zero stamp and is left out of the dump, text or not.
TEST(RingLog, DumpSkipsSlotsBeingWritten) {
    TempDir dir;
    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    ring_log_write(base, "T", "one");
    ring_log_write(base, "T", "half-writ");
    ring_log_write(base, "T", "three");
    // 8 + 520 is slot 1's stamp offset. Zeroing it leaves the text in place, so the skip depends
    // on the stamp alone.
    std::memset(static_cast<char*>(base) + 8 + 520, 0, 8);  // slot 1: stamp back to 0
    auto out = lines(dump(base, dir));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(textOfLine(out[0]), "[T] one");
    EXPECT_EQ(textOfLine(out[1]), "[T] three");
    ring_log_close(base);
}

}  // namespace
}  // namespace quilvex
