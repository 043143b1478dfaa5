#pragma once
// Where given bytes lie in a process's memory (this one's too), for tests that show a secret is
// held once, in locked memory, and nowhere else. The needle is given masked (each byte XORed
// with `mask`) so the test never holds the secret itself; what is read passes through one
// scratch mapping of its own, left out of the scan and wiped after each piece.
//
// Only pages the process has are read (pagemap's present and swapped bits), and mappings over
// 64 GiB are passed over: only a sanitizer's shadow is that large, and it holds no program bytes.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <span>
#include <string>
#include <vector>

namespace quilvex::testing {

struct MemoryHit {
    std::uintptr_t address;
    bool locked;  // its mapping is locked in memory (VmFlags "lo")
};

inline std::vector<MemoryHit> findMaskedInMemory(pid_t pid, std::span<const std::uint8_t> masked, std::uint8_t mask) {
    struct Region {
        std::uintptr_t start = 0, end = 0;
        bool readable = false, locked = false, special = false;
        std::size_t rss = 0;
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<Region> regions;
    std::istringstream smaps(readFile(proc + "/smaps").value_or(""));
    for (std::string line; std::getline(smaps, line);) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (line.find(':') > line.find(' ') && std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3) {
            const bool special = line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos;
            regions.push_back({start, end, perms[0] == 'r', false, special});
        } else if (!regions.empty() && line.starts_with("Rss:")) {
            regions.back().rss = std::stoul(line.substr(4));
        } else if (!regions.empty() && line.starts_with("VmFlags:")) {
            regions.back().locked = (line + " ").find(" lo ") != std::string::npos;
        }
    }
    std::vector<MemoryHit> hits;
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPiece = 1 << 20;
    void* scratchMap = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem < 0 || pagemap < 0 || scratchMap == MAP_FAILED) return hits;
    auto* scratch = static_cast<std::uint8_t*>(scratchMap);
    const auto scratchAt = reinterpret_cast<std::uintptr_t>(scratch);
    std::vector<std::uint64_t> entries;
    for (const Region& r : regions) {
        if (!r.readable || r.special || r.rss == 0 || r.end - r.start > (std::uintptr_t{64} << 30)) continue;
        if (r.start <= scratchAt && scratchAt < r.end) continue;
        const std::size_t pages = (r.end - r.start) / page;
        entries.assign(pages, 0);
        if (::pread(pagemap, entries.data(), pages * 8, static_cast<off_t>(r.start / page * 8)) !=
            static_cast<ssize_t>(pages * 8))
            continue;
        for (std::size_t i = 0; i < pages;) {
            if (!(entries[i] >> 62)) {
                ++i;
                continue;
            }
            std::size_t run = i;
            while (run < pages && (entries[run] >> 62)) ++run;
            // The run in pieces that overlap by the needle's length less one.
            const std::uintptr_t runStart = r.start + i * page, runEnd = r.start + run * page;
            for (std::uintptr_t from = runStart; from < runEnd;) {
                const std::size_t want = std::min<std::size_t>(kPiece, runEnd - from);
                const ssize_t n = ::pread(mem, scratch, want, static_cast<off_t>(from));
                for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(masked.size()) <= n; ++at) {
                    std::size_t k = 0;
                    while (k < masked.size() && (scratch[at + static_cast<ssize_t>(k)] ^ mask) == masked[k]) ++k;
                    if (k == masked.size()) hits.push_back({from + static_cast<std::uintptr_t>(at), r.locked});
                }
                std::memset(scratch, 0, want);
                if (from + want >= runEnd || n <= 0) break;
                from += want - (masked.size() - 1);
            }
            i = run;
        }
    }
    ::munmap(scratchMap, kPiece);
    ::close(mem);
    ::close(pagemap);
    return hits;
}

}  // namespace quilvex::testing
