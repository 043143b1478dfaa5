// Run alone (outside scripts/test.sh), this program starts itself again inside
// scripts/with-session.sh, which gives it a private session bus and an unlocked throwaway
// keyring: the tests never touch the user's own keyring, and need no desktop session.
// Listing the tests (CTest's discovery) needs no bus and is left alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool listingOnly(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--gtest_list_tests") return true;
    return false;
}

[[maybe_unused]] const bool restartedInSession = [] {
    if (std::getenv("QUILVEX_IN_SESSION") || std::getenv("QUILVEX_SESSION_RESTARTED")) return false;
    if (const char* v = std::getenv("QUILVEX_USE_SESSION_BUS"); v && std::strcmp(v, "1") == 0) return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty() || listingOnly(args)) return false;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    std::string script = QUILVEX_SOURCE_DIR "/scripts/with-session.sh";
    std::vector<char*> argv;
    argv.push_back(script.data());
    argv.push_back(exe);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::setenv("QUILVEX_SESSION_RESTARTED", "1", 1);  // never loop
    ::execv(script.c_str(), argv.data());
    std::fprintf(stderr, "cannot start %s: the Secret Service tests will fail\n", script.c_str());
    return false;
}();

}  // namespace
