// The machine's price of a wake-up: two threads pass a byte back and forth through pipes, first
// on two cores, then on one. Each round trip is two wake-ups; a ping through the tunnel pays
// one at each hop, so this is the floor under the tunnel's round-trip figures on a given machine.
//   wake_cost [ROUND_TRIPS]   -> "two cores: X us, one core: Y us" (median of five runs each)
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

bool pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Microseconds per round trip with the two threads on `a` and `b`; negative if they cannot be
// placed there.
double roundTrip(int a, int b, int rounds) {
    int there[2], back[2];
    if (::pipe(there) != 0 || ::pipe(back) != 0) return -1;
    bool echoPlaced = false;
    std::thread echo([&] {
        echoPlaced = pin(b);
        char c;
        for (int i = 0; i < rounds; ++i)
            if (::read(there[0], &c, 1) != 1 || ::write(back[1], &c, 1) != 1) break;
    });
    const bool placed = pin(a);
    char c = 'x';
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (::write(there[1], &c, 1) != 1 || ::read(back[0], &c, 1) != 1) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    echo.join();
    for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
    return placed && echoPlaced ? std::chrono::duration<double, std::micro>(elapsed).count() / rounds : -1;
}

double median(int a, int b, int rounds) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(roundTrip(a, b, rounds));
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
    const double two = median(0, 1, rounds), one = median(0, 0, rounds);
    if (two < 0 || one < 0) {
        std::fprintf(stderr, "wake_cost: needs cores 0 and 1\n");
        return 1;
    }
    std::printf("two cores: %.1f us, one core: %.1f us\n", two, one);
}
