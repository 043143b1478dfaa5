/*
 * Writes timed start-up lines to standard error only when QUILVEX_STARTUP_TRACE is exactly "1".
 * trace() builds one static record on first use, reading the flag and, when it is on, the process
 * start time. startupStep swaps in the current time atomically, so concurrent callers each measure
 * from a distinct previous step.
 */
#include "platform/StartupTrace.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace quilvex {

namespace {

double bootTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Milliseconds on the boot-time clock, the same clock the /proc start time is counted on, so
    // the two can be subtracted.
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// When the kernel started this process, on the boot-time clock (clock-tick resolution). The
// start time is the 22nd field of /proc/self/stat, counted after the command name's ")".
double processStartMs() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return bootTimeMs();
    // Skipping ")" and the following space lands on field 3; the loop then moves 19 spaces to
    // reach field 22.
    const char* p = stat.c_str() + close + 2;
    for (int field = 3; field < 22 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    // A stat line too short to reach field 22 falls back to the current time.
    if (!p) return bootTimeMs();
    // Clock ticks to milliseconds, e.g. 250 ticks at 100 ticks per second gives 2500 ms.
    return std::strtoull(p, nullptr, 10) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Trace {
    bool on;
    double start;
    std::atomic<double> last;
};

Trace& trace() {
    static Trace t{[] {
                       const char* v = std::getenv("QUILVEX_STARTUP_TRACE");
                       return v && std::strcmp(v, "1") == 0;
                   }(),
                   0, 0};
    // A second static, so the start time is read once, after t exists.
    static bool init = [] {
        if (t.on) {
            t.start = processStartMs();
            t.last = t.start;
        }
        return true;
    }();
    (void)init;
    return t;
}

}  // namespace

void startupStep(const char* step) {
    auto& t = trace();
    if (!t.on) return;
    double now = bootTimeMs();
    double previous = t.last.exchange(now);
    std::fprintf(stderr, "quilvex: start-up %6.0f ms (+%5.0f) %s\n", now - t.start, now - previous, step);
}

}  // namespace quilvex
