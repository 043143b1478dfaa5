// The hand-over between two starts of the client, with real sockets in a temporary runtime
// folder. Both sides run in this process; the one across two real programs is in tests/e2e.
#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "platform/ProviderStatusFile.h"
#include "platform/SingleInstance.h"
#include "platform/UnixSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <vector>

namespace quilvex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Serves the primary's socket until `done` is ready; the requests it received.
std::vector<std::string> serveUntil(SingleInstance& primary, std::future<SingleInstance::Claim>& done) {
    std::vector<std::string> requests;
    while (done.wait_for(0s) != std::future_status::ready) {
        pollfd p{primary.descriptor(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) primary.serve([&](const std::string& r) { requests.push_back(r); });
    }
    return requests;
}

TEST(SingleInstance, ALaterStartHandsOverToTheRunningOne) {
    TempDir dir;
    const fs::path folder = dir / "run/quilvex";
    fs::create_directories(folder.parent_path());
    auto first = SingleInstance::claim(folder);
    ASSERT_EQ(first.outcome, SingleInstance::Outcome::primary) << first.error;
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "app.sock"), 0600u);

    // A start from the menu asks for the window; one from the login item only says it came.
    for (const char* request : {SingleInstance::kReopen, SingleInstance::kHidden}) {
        auto second = std::async(std::launch::async, [&] { return SingleInstance::claim(folder, request); });
        EXPECT_EQ(serveUntil(*first.instance, second), std::vector<std::string>{request});
        auto claim = second.get();
        EXPECT_EQ(claim.outcome, SingleInstance::Outcome::handedOver) << claim.error;
        EXPECT_TRUE(claim.acknowledged);
        EXPECT_EQ(claim.instance, nullptr);
    }

    // Once the first ends, the next start is the one client again.
    first.instance.reset();
    EXPECT_FALSE(fs::exists(folder / "app.sock"));
    auto next = SingleInstance::claim(folder);
    EXPECT_EQ(next.outcome, SingleInstance::Outcome::primary) << next.error;
}

TEST(SingleInstance, AStaleSocketOfACrashedRunIsReplaced) {
    TempDir dir;
    const fs::path folder = dir / "quilvex";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);  // too open: tightened
    ASSERT_TRUE(writeFileAtomically(folder / "app.sock", "left behind"));
    auto claim = SingleInstance::claim(folder, SingleInstance::kReopen, 200ms);
    ASSERT_EQ(claim.outcome, SingleInstance::Outcome::primary) << claim.error;
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(fs::is_socket(folder / "app.sock"));
}

TEST(SingleInstance, AFolderThatIsNotPrivateIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    ASSERT_TRUE(writeFileAtomically(dir / "file", "x"));
    for (const fs::path& folder : {dir / "link", dir / "file"}) {
        auto claim = SingleInstance::claim(folder, SingleInstance::kReopen, 100ms);
        EXPECT_EQ(claim.outcome, SingleInstance::Outcome::failed) << folder;
        EXPECT_FALSE(claim.error.empty());
    }
}

// Without XDG_RUNTIME_DIR the folders live in the temporary folder. One that someone else made
// there in advance (another user's, a link, a file) is never used: the user's own caches
// folder takes its place, and the client still starts.
TEST(SingleInstance, ATemporaryFolderMadeInAdvanceBySomeoneElseIsPassedOver) {
    struct Environment {
        std::map<std::string, std::optional<std::string>> saved;
        void set(const char* name, const std::optional<std::string>& value) {
            const char* old = std::getenv(name);
            saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        ~Environment() {
            for (auto& [name, value] : saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    };
    const std::string uid = std::to_string(::getuid());
    enum class Planted { otherUser, link, file };
    for (bool alsoInCaches : {false, true}) {
        for (Planted planted : {Planted::otherUser, Planted::link, Planted::file}) {
            if (planted == Planted::otherUser && ::getuid() != 0) continue;  // needs root to give a folder away
            TempDir dir;
            Environment env;
            env.set("XDG_RUNTIME_DIR", std::nullopt);
            env.set("TMPDIR", (dir / "tmp").string());
            env.set("XDG_CACHE_HOME", (dir / "cache").string());
            fs::create_directories(dir / "theirs");
            // The caches folder lies in a shared place too when HOME is unset (/tmp/.cache):
            // planted there as well, no folder is handed out at all.
            for (const fs::path& parent : {dir / "tmp", dir / "cache"}) {
                if (parent == dir / "cache" && !alsoInCaches) continue;
                fs::create_directories(parent);
                for (const std::string& name : {"quilvex-" + uid, "quilvex-runtime-" + uid}) {
                    fs::path p = parent / name;
                    if (planted == Planted::otherUser) {
                        ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
                        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                    } else if (planted == Planted::link) {
                        fs::create_symlink(dir / "theirs", p);
                    } else {
                        ASSERT_TRUE(writeFileAtomically(p, "x"));
                    }
                }
            }
            const fs::path folder = SingleInstance::defaultFolder();
            if (alsoInCaches) {
                EXPECT_EQ(folder, fs::path());
                EXPECT_EQ(SingleInstance::claim(folder).outcome, SingleInstance::Outcome::failed);
                EXPECT_EQ(userRuntimeDir(), std::nullopt);
                EXPECT_EQ(providerStatusDir(), fs::path());
                EXPECT_FALSE(writeProviderStatus(providerStatusDir(), "ABC-1", {VpnStatus::connected, 1}));
            } else {
                EXPECT_EQ(folder, dir / "cache" / ("quilvex-" + uid));
                auto claim = SingleInstance::claim(folder);
                EXPECT_EQ(claim.outcome, SingleInstance::Outcome::primary) << claim.error;
                EXPECT_EQ(modeOf(folder), 0700u);
                EXPECT_EQ(userRuntimeDir(), dir / "cache" / ("quilvex-runtime-" + uid) / "quilvex");
            }
            EXPECT_TRUE(fs::is_empty(dir / "theirs"));
        }
    }
}

// Only the known requests count; anything else is closed unanswered.
TEST(SingleInstance, OnlyAReopenRequestCounts) {
    TempDir dir;
    const fs::path folder = dir / "quilvex";
    auto first = SingleInstance::claim(folder);
    ASSERT_EQ(first.outcome, SingleInstance::Outcome::primary) << first.error;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"other request", std::string("\0\0\0\4quit", 8)},
        {"too long", std::string("\0\0\x10\0", 4) + std::string(4096, 'x')},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (folder / "app.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
        if (!c.bytes.empty()) {
            ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        }
        // Served as the main loop does: whenever its descriptor is readable. A connection that
        // says nothing is closed once its deadline passes.
        int requests = 0;
        pollfd closed{fd, POLLIN, 0};
        for (auto until = std::chrono::steady_clock::now() + 5s; ::poll(&closed, 1, 0) == 0 && std::chrono::steady_clock::now() < until;) {
            pollfd p{first.instance->descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) first.instance->serve([&](const std::string&) { ++requests; });
        }
        EXPECT_EQ(requests, 0) << c.name;
        char answer;
        EXPECT_LE(::recv(fd, &answer, 1, MSG_DONTWAIT), 0) << c.name << ": closed without an answer";
        ::close(fd);
    }
}

// Connections that say nothing never hold the serving loop: a second start among ten of them
// is still handed over within its time-out.
TEST(SingleInstance, SilentConnectionsDoNotHoldUpAHandOver) {
    TempDir dir;
    const fs::path folder = dir / "quilvex";
    auto first = SingleInstance::claim(folder);
    ASSERT_EQ(first.outcome, SingleInstance::Outcome::primary) << first.error;
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (folder / "app.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        silent.push_back(fd);
    }
    auto second = std::async(std::launch::async, [&] { return SingleInstance::claim(folder, SingleInstance::kReopen); });
    EXPECT_EQ(serveUntil(*first.instance, second), std::vector<std::string>{SingleInstance::kReopen});
    auto claim = second.get();
    EXPECT_EQ(claim.outcome, SingleInstance::Outcome::handedOver) << claim.error;
    EXPECT_TRUE(claim.acknowledged);
    for (int fd : silent) ::close(fd);
}

// A tool asks the running client something and waits for its answer; nobody running is no answer.
TEST(SingleInstance, AToolAsksTheRunningClientAndGetsItsAnswer) {
    TempDir dir;
    const fs::path folder = dir / "quilvex";
    EXPECT_EQ(SingleInstance::ask(folder, "snapshot a", 200ms), std::nullopt);
    auto first = SingleInstance::claim(folder);
    ASSERT_EQ(first.outcome, SingleInstance::Outcome::primary) << first.error;
    struct Case {
        std::string request;
        std::optional<std::string> answer;
    } cases[] = {{"snapshot front", "ok front"}, {"unknown", std::nullopt}};
    for (const auto& c : cases) {
        auto asked = std::async(std::launch::async, [&] { return SingleInstance::ask(folder, c.request, 2s); });
        std::vector<std::string> seen;
        while (asked.wait_for(0s) != std::future_status::ready) {
            pollfd p{first.instance->descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            first.instance->serveRequests([&](const std::string& r) -> std::optional<std::string> {
                seen.push_back(r);
                if (r.starts_with("snapshot ")) return "ok " + r.substr(9);
                return std::nullopt;
            });
        }
        EXPECT_EQ(asked.get(), c.answer) << c.request;
        EXPECT_EQ(seen, std::vector<std::string>{c.request});
    }
}

}  // namespace
}  // namespace quilvex::testing
