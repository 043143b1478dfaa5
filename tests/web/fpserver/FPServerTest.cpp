/*
 * Exercises FPServer, which answers HTTP on loopback from the Contents/Resources/FPAssets folder
 * of a bundle, with /index.html, /static/<name> and /images/<name> as its only routes. The fixture
 * writes a small asset tree and two secret.txt files just outside it. started() calls start() and
 * then drains the platform's queues, because the bind happens there and not inside start(). Most
 * tests then talk to the server through httpGet; others call the static serveAsset and
 * assetMimeType directly. The last test runs against the real built bundle instead of the fixture.
 */
#include "web/fpserver/FPServer.h"

#include "HttpTestClient.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using testing::httpGet;
using testing::TestPlatform;

class FPServerTest : public ::testing::Test {
protected:
    TestPlatform tp;
    // Asset and secret paths are all built from this, so the fixture tree sits under the test
    // platform's bundle root.
    fs::path resources() const { return tp.bundleRoot() / "Contents" / "Resources"; }
    void SetUp() override {
        auto assets = resources() / "FPAssets";
        ASSERT_TRUE(writeFileAtomically(assets / "index.html", "<html>front</html>"));
        // Upper-case extensions (.JS, .JPEG) and a name with no extension test that the MIME type
        // comes from the lower-cased extension, falling back to octet-stream.
        ASSERT_TRUE(writeFileAtomically(assets / "app.JS", "js();"));
        ASSERT_TRUE(writeFileAtomically(assets / "style.css", "body{}"));
        ASSERT_TRUE(writeFileAtomically(assets / "README", "plain"));
        // Lives in the images subfolder, so only /images/logo.png reaches it and /static/logo.png
        // must not.
        ASSERT_TRUE(writeFileAtomically(assets / "images" / "logo.png", "\x89PNG-bytes"));
        ASSERT_TRUE(writeFileAtomically(assets / "images" / "photo.JPEG", "jpeg"));
        // A directory whose name looks like a stylesheet: /static/folder.css must answer 404, not
        // read or list it.
        fs::create_directories(assets / "folder.css");
        // Files the server must never hand out.
        ASSERT_TRUE(writeFileAtomically(resources() / "secret.txt", "outside"));
        // These two files sit one and two levels above FPAssets, the goals of the "../" cases.
        ASSERT_TRUE(writeFileAtomically(tp.bundleRoot() / "Contents" / "secret.txt", "outside"));
    }
    // Starts the server and runs the global queue, where it binds.
    std::uint16_t started(FPServer& server) {
        server.start();
        // Right after start() no port exists yet, since the bind is queued work.
        EXPECT_EQ(server.port(), std::nullopt);  // not before the background work ran
        tp.queues->runUntilIdle();
        EXPECT_TRUE(server.port());
        // A failed bind yields port 0, so later requests get status 0 (no answer) and fail their
        // checks instead of throwing here.
        return server.port().value_or(0);
    }
};

TEST_F(FPServerTest, ServesTheThreeRoutesWithTheirTypes) {
    FPServer server(tp.platform);
    auto port = started(server);
    // Content type and body are only compared when the expected status is 200; a query string is
    // ignored, and a name must sit directly in the route's own folder.
    struct Case {
        const char* target;
        int status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/index.html", 200, "text/html", "<html>front</html>"},
        {"/index.html?lang=zh", 200, "text/html", "<html>front</html>"},
        {"/static/app.JS", 200, "application/javascript", "js();"},
        {"/static/style.css", 200, "text/css", "body{}"},
        {"/static/README", 200, "application/octet-stream", "plain"},
        {"/images/logo.png", 200, "image/png", "\x89PNG-bytes"},
        {"/images/photo.JPEG", 200, "image/jpeg", "jpeg"},
        {"/static/missing.css", 404, "", ""},
        {"/images/missing.png", 404, "", ""},
        {"/static/folder.css", 404, "", ""},
        {"/other", 404, "", ""},
        {"/", 404, "", ""},
        {"/static/", 404, "", ""},
        {"/images/", 404, "", ""},
        {"/static/logo.png", 404, "", ""},  // static/ is the top of FPAssets, not images/
    };
    for (const auto& c : cases) {
        auto reply = httpGet(port, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.contentType, c.type) << c.target;
            EXPECT_EQ(reply.body, c.body) << c.target;
        }
    }
    // The pages are read-only.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        EXPECT_EQ(testing::httpRequest(port, method, "/index.html").status, 405) << method;
    // HEAD gets GET's head, with its length and without its body.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(std::string(
                                   "HEAD /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the server closes (Connection: close), so ec ends as end-of-file and is not
    // checked.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // 18 is the byte length of "<html>front</html>": 6 + 5 + 7.
    EXPECT_NE(answer.find("Content-Length: 18\r\n"), std::string::npos) << answer;
    // Ending right after the blank line proves no body followed the headers.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST_F(FPServerTest, NamesThatLeaveTheAssetFolderAreNotFound) {
    FPServer server(tp.platform);
    auto port = started(server);
    // Escaped dots, slashes, backslashes and a NUL all reach the handler decoded or are refused by
    // the router; either way the reply must be 404, never a secret.txt nor even another FPAssets
    // file such as index.html reached from /images.
    for (const char* target : {
             "/static/..%2Fsecret.txt",
             "/static/..%2F..%2Fsecret.txt",
             "/static/%2E%2E%2Fsecret.txt",
             "/static/%2e%2e",
             "/static/..",
             "/static/.",
             "/static/../secret.txt",
             "/images/..%2F..%2Fsecret.txt",
             "/images/..%2Findex.html",
             "/images/%2E%2E",
             "/static/images%2Flogo.png",
             "/static/%2Fetc%2Fpasswd",
             "/static/..%5Csecret.txt",
             "/static/a%5Cb",
             "/static/index.html%00.png",
         }) {
        EXPECT_EQ(httpGet(port, target).status, 404) << target;
    }
}

TEST_F(FPServerTest, ServeAssetChecksEveryStep) {
    auto assets = resources() / "FPAssets";
    // serveAsset takes the asset folder and a name relative to it; it is checked here without any
    // HTTP in between.
    EXPECT_EQ(FPServer::serveAsset(assets, "images/logo.png").status, 200u);
    // Parent steps, an absolute name, an empty name, an empty segment, backslashes and a leading
    // "./" are each refused.
    for (const char* name : {"../secret.txt", "images/../../secret.txt", "/etc/passwd", "", "images//logo.png",
                             "images\\..\\x", "./index.html"})
        EXPECT_EQ(FPServer::serveAsset(assets, name).status, 404u) << name;
    // An empty folder path must also give 404 rather than resolve against the working directory.
    EXPECT_EQ(FPServer::serveAsset({}, "index.html").status, 404u);
}

// assetMimeType takes the extension without its dot; unlisted ones such as svg and the empty
// extension fall back to octet-stream.
TEST(FPServerMime, ByLowerCasedExtension) {
    struct Case {
        const char* ext;
        const char* type;
    } cases[] = {{"html", "text/html"},      {"HTML", "text/html"},  {"css", "text/css"},
                 {"js", "application/javascript"}, {"Js", "application/javascript"},
                 {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
                 {"gif", "image/gif"},       {"ico", "image/x-icon"}, {"svg", "application/octet-stream"},
                 {"", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(FPServer::assetMimeType(c.ext), c.type) << c.ext;
}

// listenAddresses reads the kernel's socket table, so this proves the bind address, not just that
// loopback answers.
TEST_F(FPServerTest, ListensOnLoopbackOnly) {
    FPServer server(tp.platform);
    auto port = started(server);
    auto where = testing::listenAddresses(port);
    EXPECT_TRUE(where.loopback);
    EXPECT_FALSE(where.other);
}

TEST_F(FPServerTest, StopClearsThePortAndClosesConnections) {
    FPServer server(tp.platform);
    auto port = started(server);
    // An idle client connection must not hold stop() up.
    boost::asio::io_context ioc;
    // Connected before stop() and never used, so stop() must close accepted connections, not only
    // the listener.
    boost::asio::ip::tcp::socket idle(ioc);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    server.stop();
    EXPECT_EQ(server.port(), std::nullopt);
    // Status 0 means the connection was refused: the listener is gone.
    EXPECT_EQ(httpGet(port, "/index.html").status, 0);
    char byte;
    boost::system::error_code ec;
    // Any error (end-of-file or reset) shows the server closed the idle socket.
    idle.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);  // closed by the server
    server.stop();  // again: harmless
}

TEST_F(FPServerTest, StopBeforeTheServerBoundLeavesNoServer) {
    FPServer server(tp.platform);
    // stop() runs while the bind is still only queued; the queued start must then see it was
    // stopped and leave no server behind.
    server.start();
    server.stop();
    tp.queues->runUntilIdle();  // the background start runs after stop()
    EXPECT_EQ(server.port(), std::nullopt);
}

TEST_F(FPServerTest, StartAgainReplacesTheServer) {
    FPServer server(tp.platform);
    auto first = started(server);
    // Calling start() on a running server binds a new port and closes the old one.
    auto second = started(server);
    EXPECT_NE(first, second);
    EXPECT_EQ(httpGet(first, "/index.html").status, 0);
    EXPECT_EQ(httpGet(second, "/index.html").status, 200);
}

TEST_F(FPServerTest, WithoutAssetsEverythingIsNotFound) {
    // With no asset folder the server still starts, and every route answers 404.
    fs::remove_all(resources() / "FPAssets");
    FPServer server(tp.platform);
    auto port = started(server);
    EXPECT_EQ(httpGet(port, "/index.html").status, 404);
}

// The front page the bundle ships: index.html and every file it links through the routes.
TEST(FPServerBundle, ShippedFrontPageIsComplete) {
    testing::ManualQueues queues;
    // Uses the real app folder the build produces, not the fixture tree.
    auto bundle = std::make_shared<Bundle>(QUILVEX_APP_DIR, "en");
    // The deleter does nothing, so the shared_ptr never frees queues, a stack object; queues is
    // declared before server and so outlives it.
    FPServer server(bundle, std::shared_ptr<Queues>(&queues, [](Queues*) {}));
    server.start();
    queues.runUntilIdle();
    ASSERT_TRUE(server.port());
    auto index = httpGet(*server.port(), "/index.html");
    ASSERT_EQ(index.status, 200) << "build the quilvex_bundle target";
    EXPECT_EQ(index.contentType, "text/html");
    // Every href="static/..." or src="images/..." of the page.
    std::vector<std::string> targets;
    for (const char* attr : {"href=\"", "src=\""}) {
        // Searching from at + 1 moves past each match; a value missing its closing quote runs to
        // the end of the page.
        for (auto at = index.body.find(attr); at != std::string::npos; at = index.body.find(attr, at + 1)) {
            auto start = at + std::strlen(attr);
            auto end = index.body.find('"', start);
            std::string value = index.body.substr(start, end - start);
            // The page links relative to "/", so only static/ and images/ values are kept and "/"
            // is prepended when they are fetched.
            if (value.starts_with("static/") || value.starts_with("images/")) targets.push_back(value);
        }
    }
    std::set<std::string> types;
    int links = 0;
    for (const auto& target : targets) {
        auto reply = httpGet(*server.port(), "/" + target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_FALSE(reply.body.empty());
        types.insert(reply.contentType);
        ++links;
    }
    // At least three links, and between them a stylesheet, a script and a PNG, each answered 200
    // with a non-empty body.
    EXPECT_GE(links, 3);
    EXPECT_TRUE(types.count("text/css"));
    EXPECT_TRUE(types.count("application/javascript"));
    EXPECT_TRUE(types.count("image/png"));
    EXPECT_NE(index.body.find("lang=\"zh-Hans\""), std::string::npos);
}

}  // namespace
}  // namespace quilvex
