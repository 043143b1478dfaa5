/*
 * Tests CurlDohTransport against a local ScriptedDohServer over HTTPS, using one set of test
 * certificates created per suite in a temporary directory. Each test gives a server a reply
 * function, points a transport at it through settings(), and runs exchanges one at a time with
 * exchange(), which turns the callback-based post() into a blocking wait. Results are checked from
 * both ends: what the transport reported (status, body, transport error) and what the server
 * recorded (requests, connection count). The cases cover request shape, connection reuse,
 * verification by CA or pin, setup errors, cancellation, the home queue's ordering and teardown.
 */
#include "DnsTestSupport.h"
#include "ScriptedDohServer.h"
#include "TestPki.h"
#include "fakes/TempDir.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsErrors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <vector>

namespace quilvex::dns {
namespace {

using testing::ScriptedDohServer;
using testing::TestPki;

class TransportTest : public ::testing::Test {
protected:
    // Runs once before the first test, so every test shares the same certificate files; the PKI is
    // created inside the directory, which must therefore exist first.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        pki_ = new TestPki(TestPki::create(dir_->path()));
    }
    // Deletes in reverse order of creation: the PKI object before the directory holding its files.
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }
    static const TestPki& pki() { return *pki_; }

    // Prefixes the request body so a test can see that the body made the round trip unchanged.
    static ScriptedDohServer::Reply echo(const ScriptedDohServer::Request& r) { return {200, "A:" + r.body}; }

    static CurlDohSettings settings(const ScriptedDohServer& server, DohTrust trust) {
        CurlDohSettings s;
        s.url = server.url();
        s.trust = std::move(trust);
        return s;
    }
    // The first DohTrust member is a list of pinned certificate files and the second a CA file;
    // ca() leaves the pin list empty and pin() leaves the CA empty.
    static DohTrust ca(const std::filesystem::path& file) { return DohTrust{{}, file.string()}; }
    static DohTrust pin(const std::filesystem::path& file) { return DohTrust{{file.string()}, {}}; }

    // One exchange, waited for in real time (socket work cannot be simulated).
    static DohResponse exchange(DohTransport& t, Bytes query) {
        // The promise is shared with the completion so that a completion arriving after the
        // timeout below still has a live promise to set.
        auto promise = std::make_shared<std::promise<DohResponse>>();
        auto future = promise->get_future();
        t.post(std::move(query), [promise](DohResponse r) { promise->set_value(std::move(r)); });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        return future.get();
    }
    static std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

private:
    static inline testing::TempDir* dir_ = nullptr;
    static inline TestPki* pki_ = nullptr;
};

TEST_F(TransportTest, PostsTheWireMessageAsDnsMessage) {
    ScriptedDohServer server(pki().serverCert, pki().serverKey, echo);
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    // The zero and 0xff bytes show that binary content passes through unchanged.
    const Bytes q = {0, 1, 0xff, 'x', 0};
    auto r = exchange(t, q);
    // The streamed message dereferences the error only when the assertion fails, which is exactly
    // when one is present.
    ASSERT_FALSE(r.transportError) << *r.transportError;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), "A:" + std::string(q.begin(), q.end()));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/dns-query");
    EXPECT_EQ(reqs[0].contentType, "application/dns-message");
}

TEST_F(TransportTest, StatusAndEmptyBodyAreReportedAsTheyCame) {
    int next = 0;
    // The first call answers 503 "busy", every later one 200 with no body.
    ScriptedDohServer server(pki().serverCert, pki().serverKey, [&next](const auto&) {
        return ++next == 1 ? ScriptedDohServer::Reply{503, "busy"} : ScriptedDohServer::Reply{200, ""};
    });
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    auto r1 = exchange(t, {1});
    EXPECT_EQ(r1.status, 503);
    auto r2 = exchange(t, {1});
    EXPECT_EQ(r2.status, 200);
    ASSERT_TRUE(r2.body);
    // An empty body must come back as a present but empty value, not as no body.
    EXPECT_TRUE(r2.body->empty());
}

TEST_F(TransportTest, ConnectionIsReusedAcrossExchanges) {
    ScriptedDohServer server(pki().serverCert, pki().serverKey, echo);
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    // Five exchanges on default settings share one connection.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(t, {std::uint8_t(i)}).status, 200);
    EXPECT_EQ(server.connections(), 1);

    CurlDohSettings fresh = settings(server, ca(pki().caCert));
    fresh.reuseConnections = false;
    CurlDohTransport once(fresh);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(once, {std::uint8_t(i)}).status, 200);
    // With reuse off, each of the three exchanges opens its own connection, so the same server has
    // counted 1 + 3 = 4.
    EXPECT_EQ(server.connections(), 1 + 3);
}

TEST_F(TransportTest, ServerIsVerifiedByTrustStoreAndAddressOrByPin) {
    struct Case {
        const char* what;
        std::filesystem::path cert, key;
        DohTrust trust;
        bool accepted;
    } cases[] = {
        {"CA, certificate for 127.0.0.1", pki().serverCert, pki().serverKey, ca(pki().caCert), true},
        {"another CA", pki().serverCert, pki().serverKey, ca(pki().otherCaCert), false},
        {"CA, certificate for another address", pki().wrongNameCert, pki().wrongNameKey, ca(pki().caCert), false},
        {"self-signed, CA trust", pki().selfSignedCert, pki().selfSignedKey, ca(pki().caCert), false},
        {"system store, test CA unknown there", pki().serverCert, pki().serverKey, DohTrust{}, false},
        {"pinned self-signed", pki().selfSignedCert, pki().selfSignedKey, pin(pki().selfSignedCert), true},
        {"pinned, other address in the certificate", pki().wrongNameCert, pki().wrongNameKey,
         pin(pki().wrongNameCert), true},
        {"pin does not match", pki().selfSignedCert, pki().selfSignedKey, pin(pki().serverCert), false},
        {"pinned CA is not the server's certificate", pki().serverCert, pki().serverKey, pin(pki().caCert), false},
    };
    for (const auto& c : cases) {
        ScriptedDohServer server(c.cert, c.key, echo);
        CurlDohTransport t(settings(server, c.trust));
        auto r = exchange(t, {7});
        if (c.accepted) {
            EXPECT_FALSE(r.transportError) << c.what << ": " << *r.transportError;
            EXPECT_EQ(r.status, 200) << c.what;
        } else {
            // A refused server must give a transport error, status 0 and no recorded request, so
            // the query never went out before verification.
            EXPECT_TRUE(r.transportError) << c.what;
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_TRUE(server.requests().empty()) << c.what << ": the query must not reach an unverified server";
        }
    }
}

TEST_F(TransportTest, ServerAskingForClientCertificateIsRefused) {
    // The transport is expected to refuse the handshake rather than proceed without a client
    // certificate.
    ScriptedDohServer server(pki().serverCert, pki().serverKey, echo, /*requestClientCertificate=*/true);
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    auto r = exchange(t, {7});
    EXPECT_TRUE(r.transportError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransportTest, UnreadableTrustFilesAreASetupError) {
    testing::TempDir dir;
    std::ofstream(dir / "junk.pem") << "not a certificate\n";
    // A missing file, a junk PEM as pin or as CA, and a pin list with one good and one missing
    // file are all rejected.
    for (const auto& trust : {pin(dir / "missing.pem"), pin(dir / "junk.pem"), ca(dir / "junk.pem"),
                              DohTrust{{pki().selfSignedCert.string(), (dir / "missing.pem").string()}, {}}}) {
        // setupError() is read right after construction with nothing posted, so these cases need
        // no server at the port-1 address.
        CurlDohTransport t(CurlDohSettings{"https://127.0.0.1:1/dns-query", trust});
        EXPECT_EQ(t.setupError(), certificatePoolError());
    }
    CurlDohTransport good(CurlDohSettings{"https://127.0.0.1:1/dns-query", pin(pki().selfSignedCert)});
    EXPECT_FALSE(good.setupError());
}

TEST_F(TransportTest, CancelledExchangeNeverCompletes) {
    std::atomic<int> seen{0};
    ScriptedDohServer server(pki().serverCert, pki().serverKey, [&seen](const auto& r) {
        ++seen;
        // A "hang" body makes the server hold the exchange open; other bodies are echoed.
        return r.body == "hang" ? ScriptedDohServer::Reply{200, "", true} : echo(r);
    });
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    std::atomic<bool> completed{false};
    auto ex = t.post(Bytes{'h', 'a', 'n', 'g'}, [&completed](DohResponse) { completed = true; });
    while (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ex->cancel();
    // The transport stays usable after giving an exchange up.
    auto r = exchange(t, {1});
    EXPECT_EQ(r.status, 200);
    // Checked after a later exchange has completed, giving a stray completion of the cancelled one
    // time to show up.
    EXPECT_FALSE(completed);
}

TEST_F(TransportTest, HomeQueueRunsTasksAndTimersInOrderOnTheTransportThread) {
    ScriptedDohServer server(pki().serverCert, pki().serverKey, echo);
    CurlDohTransport t(settings(server, ca(pki().caCert)));
    auto home = t.homeQueue();
    ASSERT_TRUE(home);
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> done;
    auto note = [&](std::string what) {
        EXPECT_TRUE(home->isCurrent());
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    // Timers are scheduled out of due order (20, 60, 30 ms) and the 20 ms one is cancelled at
    // once, so the expected order is the immediate task, then 30 ms, then 60 ms.
    auto cancelled = home->asyncAfter(std::chrono::milliseconds(20), [&] { note("cancelled"); });
    home->asyncAfter(std::chrono::milliseconds(60), [&] {
        note("late");
        done.set_value();
    });
    home->asyncAfter(std::chrono::milliseconds(30), [&] { note("early"); });
    home->async([&] { note("now"); });
    cancelled->cancel();
    // From the test thread the home queue must not report itself current, while every task checks
    // it does.
    EXPECT_FALSE(home->isCurrent());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST_F(TransportTest, LastReferenceDroppedOnItsOwnThreadEndsCleanly) {
    ScriptedDohServer server(pki().serverCert, pki().serverKey, echo);
    auto t = std::make_shared<CurlDohTransport>(settings(server, ca(pki().caCert)));
    EXPECT_EQ(exchange(*t, {1}).status, 200);  // a live connection to tear down as well
    std::promise<void> ran;
    auto finished = ran.get_future();
    auto home = t->homeQueue();
    // The task holds its own reference to the transport.
    home->async([keep = t, &ran]() mutable {
        keep.reset();  // the transport is destroyed here, inside its own loop
        ran.set_value();
    });
    // Drops the test's reference so that the only other one is the task's copy.
    t.reset();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    home->async([] {});  // a queue that outlived its transport ignores work
}

}  // namespace
}  // namespace quilvex::dns
