// Cost of one ring log line, single-threaded and with two writers on the same ring, measured
// against a plain 512-byte memcpy (the least any slot write must do). After the timings the
// ring is checked: the index counts every line written (none lost) and every stored line is
// whole (none torn); then two threads write 1024 lines each and all 2048 must be found once.
#include "diagnostics/ringlog/RingLog.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quilvex;

void* gRing = nullptr;
std::atomic<std::uint64_t> gWrites{0};
std::map<std::string, double> gNsPerOp;     // real time
std::map<std::string, double> gCpuNsPerOp;  // CPU time: steadier on a busy machine

constexpr std::size_t kFill = 300;

// "t<thread> n=<seq> " followed by kFill copies of a letter that depends on both: a line
// mixed from two writers cannot pass lineIsWhole().
int formatLine(char* out, std::size_t size, unsigned thread, std::uint64_t seq) {
    int n = std::snprintf(out, size, "t%u n=%llu ", thread, static_cast<unsigned long long>(seq));
    std::memset(out + n, 'a' + static_cast<int>((seq + thread) % 26), kFill);
    out[n + kFill] = '\0';
    return n;
}

bool lineIsWhole(const char* text, unsigned* thread, std::uint64_t* seq) {
    unsigned t;
    unsigned long long s;
    int consumed = 0;
    if (std::sscanf(text, "[B] t%u n=%llu %n", &t, &s, &consumed) != 2 || consumed == 0) return false;
    char expected[512];
    formatLine(expected, sizeof expected, t, s);
    if (std::strcmp(text + 4, expected) != 0) return false;
    *thread = t;
    *seq = s;
    return true;
}

void BM_Memcpy512(benchmark::State& state) {
    alignas(64) static char src[512];
    alignas(64) char dst[512];
    std::memset(src, 'x', sizeof src);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        std::memcpy(dst, src, sizeof dst);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy512);

void BM_RingLogWrite(benchmark::State& state) {
    // Each thread numbers its own lines; the text is made before timing, as a caller would
    // have its message ready.
    const unsigned thread = static_cast<unsigned>(state.thread_index());
    static thread_local std::uint64_t seq = 0;
    constexpr int kPrepared = 64;
    std::vector<std::string> lines(kPrepared);
    std::uint64_t firstSeq = seq;
    char buf[512];
    for (int i = 0; i < kPrepared; ++i) {
        formatLine(buf, sizeof buf, thread, firstSeq + i);
        lines[i] = buf;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Reuse of the prepared texts keeps seq and text in step for the check.
        ring_log_write(gRing, "B", lines[n % kPrepared].c_str());
        ++n;
    }
    seq = firstSeq + kPrepared;
    gWrites.fetch_add(n, std::memory_order_relaxed);
}
BENCHMARK(BM_RingLogWrite)->Threads(1)->Threads(2);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            gNsPerOp[r.benchmark_name()] = r.GetAdjustedRealTime();
            gCpuNsPerOp[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Every used slot holds a whole line, and the index counts every line written.
bool checkRing(std::uint64_t expectedWrites) {
    std::uint32_t index;
    std::memcpy(&index, gRing, 4);
    bool ok = index == static_cast<std::uint32_t>(expectedWrites);
    std::printf("lines written %llu, ring index %u: %s\n", static_cast<unsigned long long>(expectedWrites), index,
                ok ? "none lost" : "LOST LINES");
    std::size_t torn = 0, used = 0;
    for (std::size_t i = 0; i < kRingLogSlots; ++i) {
        const char* slot = static_cast<const char*>(gRing) + 8 + kRingLogSlotSize * i;
        std::uint64_t stamp;
        std::memcpy(&stamp, slot, 8);
        if (!stamp) continue;
        ++used;
        unsigned t;
        std::uint64_t s;
        if (!lineIsWhole(slot + 8, &t, &s)) ++torn;
    }
    std::printf("slots in use %zu, torn %zu\n", used, torn);
    return ok && torn == 0;
}

// Two threads write 1024 numbered lines each at full speed; all 2048 must be there once.
bool checkTwoWritersExactlyOnce() {
    ring_log_clear(gRing);
    auto writer = [](unsigned t) {
        char buf[512];
        for (std::uint64_t s = 0; s < 1024; ++s) {
            formatLine(buf, sizeof buf, t, s);
            ring_log_write(gRing, "B", buf);
        }
    };
    std::thread a(writer, 0u), b(writer, 1u);
    a.join();
    b.join();
    std::set<std::pair<unsigned, std::uint64_t>> seen;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < kRingLogSlots; ++i) {
        const char* slot = static_cast<const char*>(gRing) + 8 + kRingLogSlotSize * i;
        unsigned t;
        std::uint64_t s;
        if (!lineIsWhole(slot + 8, &t, &s) || !seen.insert({t, s}).second) ++bad;
    }
    bool ok = bad == 0 && seen.size() == 2048;
    std::printf("two writers x 1024 lines: %zu distinct whole lines, %zu bad: %s\n", seen.size(), bad,
                ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    char path[] = "/tmp/quilvex-ringlog-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    gRing = ring_log_open(path);
    if (!gRing) return 1;

    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool ok = checkRing(gWrites.load());
    ok = checkTwoWritersExactlyOnce() && ok;
    double floor = gNsPerOp["BM_Memcpy512"], cpuFloor = gCpuNsPerOp["BM_Memcpy512"];
    for (const char* name : {"BM_RingLogWrite/threads:1", "BM_RingLogWrite/threads:2"}) {
        if (floor > 0 && cpuFloor > 0 && gNsPerOp.count(name))
            std::printf("%s: real %.1f ns per line = %.1f x the memcpy floor (%.1f ns); "
                        "CPU %.1f ns = %.1f x (%.1f ns)\n",
                        name, gNsPerOp[name], gNsPerOp[name] / floor, floor, gCpuNsPerOp[name],
                        gCpuNsPerOp[name] / cpuFloor, cpuFloor);
    }
    ring_log_close(gRing);
    unlink(path);
    return ok ? 0 : 1;
}
