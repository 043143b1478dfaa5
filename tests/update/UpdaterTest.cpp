// The update task against nginx serving a distribution folder made here: check, download
// (with a transfer cut mid-way and resumed), verification, unpacking and the hand-over.
#include "DistributionServer.h"
#include "UpdateTestSupport.h"

#include "fakes/LoopbackListener.h"
#include "fakes/TempDir.h"
#include "platform/Random.h"
#include "update/DistributionClient.h"
#include "web/cache/ZipBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quilvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DistributionServer;

// Every test gets a fresh fixture, so the server folder, the temporary folders, the manual clock,
// the recorded pauses, the hand-off and the log lines all start empty. Members are initialised in
// declaration order, and several of them are built from ones declared above them.
struct UpdaterFixture : ::testing::Test {
    DistributionServer server;
    testing::TempDir temp;  // holds the updater's private folder
    // This path depends on `temp` being declared first. The folder is not created here: the
    // updater is expected to create it with mode 0700, and the tests that plant a folder create it
    // themselves.
    fs::path updateDir = temp / "update";
    testing::TempDir scratch;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Built on the same clock instance, so it must stay below `clock`. Each pause the updater
    // takes is recorded and later read back through `taken()`.
    std::shared_ptr<testing::ManualPauses> pauses = std::make_shared<testing::ManualPauses>(clock);
    std::shared_ptr<testing::RecordingHandOff> handOff = std::make_shared<testing::RecordingHandOff>();
    // True by default so that the update is not held back. Tests that store false exercise the
    // wait for the helper.
    Shared<bool> helperReady{true};
    // The updater reports from its own task thread while the test reads `log()`, so both sides
    // take this lock.
    std::mutex logMutex;
    std::vector<std::string> logLines;

    // Unsigned and plain-http releases are allowed here so that tests need no key and no TLS. The
    // current version "1.0" is what the release check compares against: "1.2.0" counts as newer,
    // while "1.0.0" and "0.9.9" do not.
    UpdaterSettings settings(const std::string& base) {
        UpdaterSettings s;
        s.distBaseURL = base;
        s.transfer.allowHttp = true;
        s.allowUnsigned = true;
        s.updateDir = updateDir;
        s.currentVersion = "1.0";
        return s;
    }
    std::unique_ptr<Updater> makeUpdater(UpdaterSettings s) {
        // `setHandOff` is called before the updater is returned, so the recording hand-off is in
        // place before any check can start. The log callback only appends lines under `logMutex`.
        auto u = std::make_unique<Updater>(std::move(s), helperReady, clock, pauses, SystemRandom::shared(),
                                           [this](const std::string& line) {
                                               std::lock_guard lock(logMutex);
                                               logLines.push_back(line);
                                           });
        u->setHandOff(handOff);
        return u;
    }
    std::unique_ptr<Updater> makeUpdater() { return makeUpdater(settings(server.baseURL())); }
    // Publishes a release; returns the archive bytes.
    std::string publish(const std::string& version, const std::string& name = "") {
        auto zip = testing::makeReleaseZip(scratch.path(), version);
        std::string file = name.empty() ? "quilvex-v" + version + ".zip" : name;
        server.put(file, zip);
        server.put("latest.info", testing::sha256HexForTest(zip) + "  " + file + "\n");
        return zip;
    }
    std::string log() {
        std::lock_guard lock(logMutex);
        std::string all;
        for (auto& l : logLines) all += l + "\n";
        return all;
    }
    // Nothing of a refused run is left in the update folder.
    void expectNothingLeft() {
        // With the error_code overload, a folder that was never created ends the loop at once
        // instead of throwing, so "nothing left" also holds when `updateDir` is absent.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(updateDir, ec)) ADD_FAILURE() << "left behind: " << e.path();
    }
    // A signed line for the published archive, believed until `expires`.
    std::string signedLine(const std::string& zip, const std::string& file, std::chrono::sys_seconds expires,
                           std::size_t size = 0) {
        // A size of 0 means the archive's real size. Passing a smaller size, such as zip.size() -
        // 1, announces a size the download will exceed. The expiry is written as whole seconds
        // since the epoch.
        return testing::sha256HexForTest(zip) + " " + file + " size=" + std::to_string(size ? size : zip.size()) +
               " expires=" + std::to_string(expires.time_since_epoch().count()) + "\n";
    }
    std::chrono::sys_seconds inADay() {
        // Uses the manual clock's wall time, truncated to seconds, plus 24 hours, so the expiry
        // lies safely in the future for the updater reading the same clock.
        return std::chrono::time_point_cast<std::chrono::seconds>(clock->wallNow()) + std::chrono::hours(24);
    }
    void publishSigned(const testing::Ed25519Pair& key, const std::string& line) {
        server.put("latest.info", line);
        // The signature covers exactly the bytes of `line`, so any change to latest.info
        // afterwards invalidates it.
        server.put("latest.info.sig", key.sign(line));
    }
    int requestsFor(const std::string& name) {
        int n = 0;
        for (const auto& line : server.accessLog())
            if (line.find("GET /" + name + " ") == 0) ++n;
        return n;
    }
};

TEST_F(UpdaterFixture, NewReleaseIsDownloadedVerifiedUnpackedAndHandedOver) {
    publish("1.2.0");
    auto updater = makeUpdater();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // A missing total is stored as 0, so the final check only passes if the updater reported a
    // known total.
    updater->setProgressHandler([&](std::uint64_t written, std::optional<std::uint64_t> total) {
        progress.emplace_back(written, total.value_or(0));
    });
    updater->checkForUpdates();
    updater->waitUntilFinished();
    EXPECT_EQ(updater->state(), UpdateState::finished);
    auto apps = handOff->apps();
    ASSERT_EQ(apps.size(), 1u) << log();
    EXPECT_EQ(apps[0].filename(), "quilvex.app");
    // The bundle sits one level below the update folder, in an extraction folder of its own.
    EXPECT_EQ(apps[0].parent_path().parent_path(), updateDir);
    // `rfind(prefix, 0) == 0` is a starts-with test on the extraction folder's name.
    EXPECT_EQ(apps[0].parent_path().filename().string().rfind("quilvex-extract-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((apps[0] / "Contents/MacOS/quilvex").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the program keeps its execute bit";
    ASSERT_EQ(::stat(apps[0].parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the extraction folder is private";
    // The archive is gone once the hand-over returned; the bundle stays for the helper.
    EXPECT_FALSE(fs::exists(updateDir / "quilvex-v1.2.0.zip"));
    EXPECT_FALSE(fs::exists(updateDir / "quilvex-update.resume"));
    // `lstat` does not follow links, so a symbolic link in place of the update folder would not
    // pass as a private folder.
    ASSERT_EQ(::lstat(updateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the update folder is private";
    ASSERT_FALSE(progress.empty());
    // The last report has written == total, so the transfer reached the announced size.
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_GT(progress.back().second, 256u * 1024);
    // No pause was taken, so there was neither a retry nor a wait for the helper.
    EXPECT_TRUE(pauses->taken().empty());
}

TEST_F(UpdaterFixture, SameOrOlderReleaseIsNotDownloaded) {
    for (const char* version : {"1.0.0", "0.9.9"}) {
        // With the same fixture for both versions, publish replaces latest.info each time. "1.0.0"
        // against the current "1.0" must be treated as the same release, not a newer one.
        publish(version);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        updater->waitUntilFinished();
        EXPECT_EQ(updater->state(), UpdateState::finished);
        EXPECT_EQ(requestsFor(std::string("quilvex-v") + version + ".zip"), 0);
    }
    EXPECT_TRUE(handOff->apps().empty());
    expectNothingLeft();
}

TEST_F(UpdaterFixture, SystemInstallOnlyAnnouncesTheNewerRelease) {
    publish("1.2.0");
    // Despite the helper not being ready, the test expects no pauses at all, so this path never
    // enters the helper wait.
    helperReady.store(false);  // a package install's check does not wait for the helper
    auto s = settings(server.baseURL());
    s.systemInstall = true;
    auto updater = makeUpdater(std::move(s));
    std::vector<std::string> announced;
    updater->setSystemUpdateNotice([&](const std::string& version) { announced.push_back(version); });
    updater->checkForUpdates();
    updater->waitUntilFinished();
    EXPECT_EQ(updater->state(), UpdateState::finished);
    EXPECT_EQ(announced, std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(requestsFor("quilvex-v1.2.0.zip"), 0) << "nothing is downloaded";
    EXPECT_TRUE(handOff->apps().empty());
    EXPECT_TRUE(pauses->taken().empty());
    expectNothingLeft();
}

TEST_F(UpdaterFixture, RefusedReleasesInstallNothingAndLeaveNothing) {
    auto pair = testing::Ed25519Pair::generate();
    auto other = testing::Ed25519Pair::generate();
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string key;
        const char* logged;
        // Defaults to empty, so cases that keep the standard settings can leave it out; the loop
        // checks for it before calling.
        std::function<void(UpdaterSettings&)> adjust = nullptr;
    };
    const std::string file = "quilvex-v1.2.0.zip";
    // Truncation rounds down, so this expiry is no later than the manual clock's current wall time
    // and a line carrying it counts as expired.
    auto expired = std::chrono::time_point_cast<std::chrono::seconds>(clock->wallNow());
    auto good = [&] { return publish("1.2.0"); };
    // The digest line matches the hostile archive, so verification passes and any refusal must
    // come from unpacking.
    auto hostile = [&](std::vector<testing::ZipEntry> entries) {
        auto zipFile = scratch / "hostile.zip";
        testing::writeZip(zipFile, entries);
        std::ifstream in(zipFile, std::ios::binary);
        std::string zip((std::istreambuf_iterator<char>(in)), {});
        server.put(file, zip);
        server.put("latest.info", testing::sha256HexForTest(zip) + " " + file + "\n");
    };
    const Case cases[] = {
        {"wrong digest", [&] { good(); server.put("latest.info", std::string(64, 'a') + " " + file + "\n"); }, "",
         "digest mismatch"},
        {"upper-case digest",
         [&] {
             auto zip = good();
             auto d = testing::sha256HexForTest(zip);
             // The same digest in upper case is expected to be refused, so the comparison is with
             // lower-case hex only.
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             server.put("latest.info", d + " " + file + "\n");
         },
         "", "digest mismatch"},
        {"malformed latest.info", [&] { good(); server.put("latest.info", "abc " + file + " third\n"); }, "",
         "latest.info malformed"},
        {"unsigned without a release key", [&] { good(); }, "", "no release key configured",
         [](UpdaterSettings& s) { s.allowUnsigned = false; }},
        {"signed line without size and expiry",
         [&] {
             auto zip = good();
             publishSigned(pair, testing::sha256HexForTest(zip) + " " + file + "\n");
         },
         pair.publicKeyBase64, "lacks its size or expiry"},
        {"old signed line replayed after its expiry", [&] { publishSigned(pair, signedLine(good(), file, expired)); },
         pair.publicKeyBase64, "latest.info expired"},
        {"archive larger than the signed size",
         [&] {
             auto zip = good();
             publishSigned(pair, signedLine(zip, file, inADay(), zip.size() - 1));
         },
         pair.publicKeyBase64, "larger than announced"},
        {"unsigned archive beyond the cap", [&] { good(); }, "", "larger than announced",
         [](UpdaterSettings& s) { s.maxArchiveBytes = 1000; }},
        {"archive expanding beyond the cap", [&] { good(); }, "", "expands beyond its limit",
         [](UpdaterSettings& s) { s.maxExtractedBytes = 1000; }},
        {"no latest.info", [&] { ::unlink((server.folder() / "latest.info").c_str()); }, "", "latest.info unreadable"},
        {"signature missing", [&] { good(); }, pair.publicKeyBase64, "signature missing"},
        {"signature by another key",
         [&] {
             good();
             std::ifstream in(server.folder() / "latest.info");
             std::string text((std::istreambuf_iterator<char>(in)), {});
             server.put("latest.info.sig", other.sign(text));
         },
         pair.publicKeyBase64, "signature invalid"},
        {"signature over other bytes",
         [&] {
             good();
             std::ifstream in(server.folder() / "latest.info");
             std::string text((std::istreambuf_iterator<char>(in)), {});
             server.put("latest.info.sig", pair.sign(text + "\n"));
         },
         pair.publicKeyBase64, "signature invalid"},
        {"entry leaving the folder",
         [&] {
             hostile({{"quilvex.app/Contents/MacOS/quilvex", "x", false, true}, {"../../escaped", "evil"}});
         },
         "", "unsafe entry"},
        {"symbolic link", [&] { hostile({{"quilvex.app/Contents/MacOS/quilvex", "/bin/sh", true}}); }, "",
         "unsafe entry"},
        {"no bundle", [&] { hostile({{"other.app/Contents/MacOS/quilvex", "x"}}); }, "", "no quilvex.app"},
        {"not an archive",
         [&] {
             server.put(file, "not a zip");
             server.put("latest.info", testing::sha256HexForTest("not a zip") + " " + file + "\n");
         },
         "", "archive unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the server folder before each case keeps files such as a stale latest.info.sig
        // from carrying over into the next case.
        for (const auto& e : fs::directory_iterator(server.folder())) fs::remove(e.path());
        c.setUp();
        auto s = settings(server.baseURL());
        // The key is empty for the unsigned cases. The cases that sign set the matching public
        // key, so only the signature decides.
        s.publicKey = c.key;
        if (c.adjust) c.adjust(s);
        auto updater = makeUpdater(s);
        updater->checkForUpdates();
        updater->waitUntilFinished();
        EXPECT_EQ(updater->state(), UpdateState::finished);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        expectNothingLeft();
        // Confirms that the ".." entry of the hostile case wrote nothing outside the temporary
        // folder.
        EXPECT_FALSE(fs::exists(temp.path().parent_path() / "escaped"));
    }
    EXPECT_TRUE(handOff->apps().empty());
}

TEST_F(UpdaterFixture, ValidSignatureLetsTheUpdateThrough) {
    auto pair = testing::Ed25519Pair::generate();
    auto zip = publish("1.2.0");
    // Replaces the unsigned latest.info from `publish` with a signed line that expires in a day.
    publishSigned(pair, signedLine(zip, "quilvex-v1.2.0.zip", inADay()));
    auto s = settings(server.baseURL());
    s.publicKey = pair.publicKeyBase64;
    // With unsigned releases refused, only the valid signature can let this update through.
    s.allowUnsigned = false;
    auto updater = makeUpdater(s);
    updater->checkForUpdates();
    updater->waitUntilFinished();
    EXPECT_EQ(handOff->apps().size(), 1u) << log();
}

TEST_F(UpdaterFixture, TransferCutMidwayResumesFromItsOffset) {
    auto zip = publish("1.2.0");
    // The relay forwards at most this many bytes of the first answer and then drops the
    // connection. Because the response head counts toward the cut, fewer body bytes than this
    // reach the partial file.
    const std::size_t cut = 100 * 1024;  // bytes of the first answer, its head included
    testing::CuttingRelay relay(server.port(), cut);
    auto updater = makeUpdater(settings("http://127.0.0.1:" + std::to_string(relay.port()) + "/"));
    updater->checkForUpdates();
    updater->waitUntilFinished();
    ASSERT_EQ(handOff->apps().size(), 1u) << log();
    // One failed attempt, its pause, then a Range request that nginx answered with 206.
    EXPECT_EQ(pauses->taken(), (std::vector<Clock::Monotonic::duration>{500ms}));
    std::vector<std::string> archiveRequests;
    for (const auto& line : server.accessLog())
        if (line.find("GET /quilvex-v1.2.0.zip ") == 0) archiveRequests.push_back(line);
    ASSERT_EQ(archiveRequests.size(), 2u);
    // The first request carries no Range, which the access log shows as "-" after the status 200.
    EXPECT_NE(archiveRequests[0].find(" 200 -"), std::string::npos) << archiveRequests[0];
    auto at = archiveRequests[1].find(" 206 bytes=");
    ASSERT_NE(at, std::string::npos) << archiveRequests[1];
    // Skips " 206 bytes=", which is 11 characters: 1 space, 3 digits, 1 space, then the 6
    // characters of "bytes=".
    auto offset = std::stoull(archiveRequests[1].substr(at + 11));
    EXPECT_GT(offset, 0u);
    // The resumed offset is positive and below the cut, so bytes saved before the drop were kept
    // rather than fetched again.
    EXPECT_LT(offset, cut);
    EXPECT_LT(offset, zip.size());
    std::cout << "[ resumed ] " << archiveRequests[1] << " of " << zip.size() << " bytes\n";
}

TEST_F(UpdaterFixture, OtherErrorsDropTheResumeDataAndEndAfterThreeAttempts) {
    // A port with nothing behind it: connection refused, not a lost connection.
    std::uint16_t closedPort;
    {
        // The relay is created and destroyed inside this block, so its port is freed and a
        // connection attempt is refused outright.
        testing::CuttingRelay gone(server.port(), 0);
        closedPort = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    fs::create_directory(updateDir);
    ::chmod(updateDir.c_str(), 0700);
    // A resume record as the updater would have left it: the archive's URL on the first line and
    // an ETag on the second.
    std::ofstream(updateDir / "quilvex-update.resume") << base << "quilvex-v1.2.0.zip\n\"etag\"\n";
    std::ofstream(updateDir / "quilvex-v1.2.0.zip.part") << "partial";
    auto updater = makeUpdater(settings(base));
    // The digest of "x" and the missing size and expiry do not matter here, since no byte is ever
    // received.
    LatestInfo info{testing::sha256HexForTest("x"), "quilvex-v1.2.0.zip", "1.2.0", std::nullopt, std::nullopt};
    EXPECT_FALSE(updater->downloadZip(info));
    // Three attempts give two pauses, and the pause doubles each time: 500 ms, then 1000 ms.
    EXPECT_EQ(pauses->taken(), (std::vector<Clock::Monotonic::duration>{500ms, 1000ms}));
    EXPECT_NE(log().find("download failed"), std::string::npos);
    // The test requires both the resume record and the partial file to be removed after this
    // failure, not kept for a later resume.
    expectNothingLeft();
}

TEST_F(UpdaterFixture, WaitsForTheHelperAtMostFiveMinutes) {
    publish("1.2.0");
    helperReady.store(false);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    updater->waitUntilFinished();
    EXPECT_EQ(updater->state(), UpdateState::finished);
    auto taken = pauses->taken();
    // 1200 pauses of 250 ms add up to 300 seconds, the five-minute limit.
    EXPECT_EQ(taken.size(), 1200u);
    EXPECT_EQ(taken.front(), 250ms);
    // The access log is empty, so not even latest.info was requested while the helper was not
    // ready.
    EXPECT_TRUE(server.accessLog().empty()) << "nothing is fetched before the helper is ready";
    EXPECT_NE(log().find("helper is not ready"), std::string::npos);
}

TEST_F(UpdaterFixture, PlainHttpOnlyWhenTheDeploymentAllowsIt) {
    publish("1.2.0");
    auto s = settings(server.baseURL());
    s.transfer.allowHttp = false;
    auto updater = makeUpdater(s);
    // The http base URL is refused before any connection is made, which the empty access log
    // confirms.
    EXPECT_FALSE(updater->fetchLatestInfo());
    EXPECT_NE(log().find("must use https"), std::string::npos);
    EXPECT_TRUE(server.accessLog().empty());
}

TEST_F(UpdaterFixture, CallsWhileAnUpdateRunsAreIgnored) {
    publish("1.2.0");
    // This replaces the fixture's hand-off before `makeUpdater` reads it. The hand-off created
    // with true blocks until `release()`, which keeps the update in the updating state.
    handOff = std::make_shared<testing::RecordingHandOff>(true);
    auto updater = makeUpdater();
    updater->checkForUpdates();
    handOff->waitEntered();
    EXPECT_EQ(updater->state(), UpdateState::updating);
    updater->checkForUpdates();
    updater->checkForUpdates();
    handOff->release();
    updater->waitUntilFinished();
    // Only one request for latest.info arrived, so the two calls made during the update started
    // nothing.
    EXPECT_EQ(requestsFor("latest.info"), 1);
    // Once finished, a new call starts over.
    updater->checkForUpdates();
    updater->waitUntilFinished();
    EXPECT_EQ(requestsFor("latest.info"), 2);
}

// Quitting stops a check at once, even one whose server never answers (the transfer's own
// time-out is minutes): the process must not end while a transfer still runs on its thread.
TEST_F(UpdaterFixture, StopEndsACheckWhoseServerNeverAnswers) {
    // The listener accepts connections but never answers, so the check stays blocked in its
    // transfer until `stop()`.
    testing::LoopbackListener silent;
    auto updater = makeUpdater(settings("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    updater->checkForUpdates();
    ASSERT_TRUE(silent.waitForConnection(10000)) << "the check reaches the server";
    auto start = std::chrono::steady_clock::now();
    updater->stop();
    // Ten seconds is far below the transfer's own time-out, so meeting it shows that `stop` cut
    // the transfer short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(updater->running());
    updater->checkForUpdates();
    // After a stop the updater stays stopped: a new check starts no task.
    EXPECT_FALSE(updater->running()) << "no task after a stop";
    EXPECT_EQ(log().find("latest.info unreadable"), std::string::npos) << "a stop is no failure: " << log();
}

}  // namespace
}  // namespace quilvex

namespace quilvex {
namespace {

// An update folder that is not this user's alone may hold what another user planted (a
// forged resume record, a link as the partial file): nothing is read from or written into it.
TEST_F(UpdaterFixture, UpdateFolderNotTheUsersAloneIsRefused) {
    auto zip = publish("1.2.0");
    fs::path victim = temp / "victim";
    // A file outside the update folder. A planted link points at it, and its content must survive
    // every case.
    std::ofstream(victim) << "precious";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* logged;
        // Handing files to user and group 65534 with `chown` needs root, so this case is skipped
        // for other users.
        bool needsRoot;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             fs::create_directory(updateDir);
             ::chmod(updateDir.c_str(), 0777);
         },
         "is open to other users", false},
        {"a link to elsewhere", [&] { fs::create_directory_symlink(temp / "elsewhere", updateDir); }, "is not a folder",
         false},
        {"another user's leftovers",
         [&] {
             fs::create_directory(updateDir);
             ::chmod(updateDir.c_str(), 0700);
             // A resume record that points at the published archive and has an empty ETag line.
             std::ofstream(updateDir / "quilvex-update.resume") << server.baseURL() << "quilvex-v1.2.0.zip\n\n";
             fs::create_symlink(victim, updateDir / "quilvex-v1.2.0.zip.part");
             ::lchown((updateDir / "quilvex-v1.2.0.zip.part").c_str(), 65534, 65534);
             ::chown((updateDir / "quilvex-update.resume").c_str(), 65534, 65534);
             ::chown(updateDir.c_str(), 65534, 65534);
         },
         "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        // `remove_all` removes a planted link itself without following it, so `temp/elsewhere` and
        // the victim file are not touched.
        fs::remove_all(updateDir);
        fs::create_directories(temp / "elsewhere");
        c.plant();
        auto updater = makeUpdater();
        LatestInfo info{testing::sha256HexForTest(zip), "quilvex-v1.2.0.zip", "1.2.0", std::nullopt, std::nullopt};
        EXPECT_FALSE(updater->downloadZip(info));
        // `extractApp` is called directly on an archive path in the refused folder, so extraction
        // is checked on its own, apart from any download.
        EXPECT_FALSE(updater->extractApp(updateDir / "quilvex-v1.2.0.zip"));
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_EQ(requestsFor("quilvex-v1.2.0.zip"), 0);
        std::ifstream in(victim);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
        // The link case must not have created anything in the folder the link points to.
        EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
    }
}

}  // namespace
}  // namespace quilvex
