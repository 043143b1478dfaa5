/*
 * Gives each proxy test a CA with two leaves, made once per suite, and a fresh ProcessState whose
 * current service host is set before every test. Helpers build settings, start a LocalHTTPSProxy
 * on that state, write GET request heads and wait for health checks. Tests pass the result of
 * settings(originPort) to start, which reads the bound port back from the shared state.
 */
#pragma once
// The proxy tests' fixture: a CA with leaves for the service and another host, and a proxy
// built from scaled-down settings.
#include "ProxyTestSupport.h"

#include "network/proxy/LocalHTTPSProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace quilvex::proxytest {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::NginxOrigin;
using testing::ProxyClient;
using testing::ScriptedOrigin;
using testing::TestCA;

inline const char* kService = "svc.test";

class LocalHTTPSProxyTest : public ::testing::Test {
protected:
    // Built once for the whole suite because each issue call runs several openssl processes;
    // TearDownTestSuite frees them after the last test.
    static void SetUpTestSuite() {
        ca = new TestCA;
        serviceLeaf = new TestCA::Leaf(ca->issue(kService));
        otherLeaf = new TestCA::Leaf(ca->issue("other.test"));
    }
    static void TearDownTestSuite() {
        delete serviceLeaf;
        delete otherLeaf;
        delete ca;
    }

    void SetUp() override { state.currentServiceHost.store(kService); }

    // Allows *.pay.test origins and maps both test hosts to loopback, so the proxy dials the local
    // test servers on originPort.
    ProxySettings settings(std::uint16_t originPort) {
        ProxySettings s;
        s.allowPatterns = {"*.pay.test"};
        s.originCAFiles = {ca->caFile()};
        s.threads = 2;
        s.originPort = originPort;
        s.hostTable = {{kService, "127.0.0.1"}, {"www.pay.test", "127.0.0.1"}};
        // Scaled down from 5/8/10/30 s, with room for a loaded sanitizer build.
        s.monitorTimeout = 2000ms;
        s.preflightTimeout = 3000ms;
        s.connectTimeout = 3000ms;
        s.idleTimeout = 10000ms;
        s.healthCheckTimeout = 1000ms;
        return s;
    }

    // The port is read back from the shared state, not the settings. A start error marks the test
    // failed through EXPECT but does not stop it.
    std::uint16_t start(ProxySettings s) {
        proxy = std::make_unique<LocalHTTPSProxy>(state, std::move(s));
        auto error = proxy->startProxyServer();
        EXPECT_FALSE(error) << (error ? error->message : "");
        return state.proxyPort.load();
    }

    // extra must bring its own CRLF per header line. For example, get("/a") gives "GET /a
    // HTTP/1.1\r\nHost: svc.test\r\n\r\n".
    static std::string get(const std::string& path, const std::string& host = kService,
                           const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    }

    // Runs the health checks and waits for them to be over.
    void checkHealth() {
        // If the callback has not run within 10 s, the ASSERT fails and returns from this helper.
        std::promise<void> done;
        proxy->runHealthChecks([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }

    static inline TestCA* ca = nullptr;
    static inline TestCA::Leaf* serviceLeaf = nullptr;
    static inline TestCA::Leaf* otherLeaf = nullptr;
    ProcessState state;
    std::unique_ptr<LocalHTTPSProxy> proxy;
};

}  // namespace quilvex::proxytest
