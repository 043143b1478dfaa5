// The demo service's contract with the client, over real TLS on loopback: login cookie, pages,
// redirects, device report signature, DoH answers, the configuration API, the signed release
// and the faults.
#include "DemoPki.h"
#include "DemoTestSupport.h"
#include "Distribution.h"
#include "network/dns/DnsMessage.h"
#include "fakes/TempDir.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "platform/Random.h"
#include "update/Updater.h"
#include "platform/Digest.h"
#include "platform/Files.h"
#include "tunnel-config/device/DevUUIDManager.h"
#include "tunnel-config/keys/Keys.h"
#include "web/site/DeviceReport.h"
#include "web/site/ServiceSite.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <boost/json.hpp>

namespace quilvex {
namespace {

using testing::fetch;
using testing::FetchOptions;
using testing::RunningDemo;

// Builds request options whose only extra header is the given cookie; an empty cookie still sends
// a "Cookie: " header with no value, which is how the empty case in the page test is sent.
FetchOptions withCookie(const std::string& cookie) {
    FetchOptions o;
    o.headers = {"Cookie: " + cookie};
    return o;
}

// The options replace the header list with just the Content-Type, so a body posted this way
// carries no cookie.
FetchOptions post(std::string body, std::string type) {
    FetchOptions o;
    o.method = "POST";
    o.body = std::move(body);
    o.headers = {"Content-Type: " + type};
    return o;
}

// Only the demo user with the exact password gets the 302 and a cookie; a longer or empty password
// and another user name all get 401. The form values go in unencoded, so these cases avoid
// characters that form encoding would change.
TEST(DemoServiceTest, LoginSetsTheCookieOnlyForTheDemoAccount) {
    RunningDemo demo;
    struct Case {
        std::string user, password;
        long status;
    } cases[] = {
        {"demo", demo.password(), 302},
        {"demo", demo.password() + "x", 401},
        {"demo", "", 401},
        {"admin", demo.password(), 401},
    };
    // Each case is a separate request, so one refusal cannot affect the next case.
    for (const auto& c : cases) {
        auto f = fetch(demo.siteURL(std::string(site::kLoginPage)), demo.ca(),
                       post("log=" + c.user + "&pwd=" + c.password, "application/x-www-form-urlencoded"));
        EXPECT_EQ(f.status, c.status) << c.user << "/" << c.password;
        std::string cookie = f.header("Set-Cookie");
        // A refused login must come back with no Set-Cookie at all, which the header helper
        // reports as an empty string.
        if (c.status == 302) {
            EXPECT_TRUE(cookie.starts_with(site::kLoginCookiePrefix)) << cookie;
            // An Expires attribute makes the cookie persist across client restarts; its lifetime
            // is what the two-week check in the page test relies on.
            EXPECT_NE(cookie.find("; Expires="), std::string::npos) << cookie;
            EXPECT_EQ(f.header("Location"), demo.siteURL(std::string(site::kMainPage)));
        } else {
            EXPECT_EQ(cookie, "");
        }
    }
}

// Every protected page takes the same four cookies: the valid one is served (200), and the empty,
// altered-user and truncated cookies are each sent to the login page.
TEST(DemoServiceTest, PagesNeedAValidUnexpiredLoginCookie) {
    RunningDemo demo;
    std::string cookie = demo.login();
    std::string tampered = cookie;
    // "demo|" and "root|" have the same length, so only the user part changes and the rest of the
    // cookie stays byte for byte; if the cookie had no "demo|", find would return npos and replace
    // would throw.
    tampered.replace(tampered.find("demo|"), 5, "root|");
    struct Case {
        std::string cookie;
        long status;
    } cases[] = {{cookie, 200}, {"", 302}, {tampered, 302}, {cookie.substr(0, cookie.size() - 1), 302}};
    // Five pages times four cases gives twenty requests; each redirect must point at the login
    // page with a redirect_to query.
    for (auto page : {site::kMainPage, site::kShopPage, site::kAccountPage, site::kContactPage, site::kReferralPage}) {
        for (const auto& c : cases) {
            auto f = fetch(demo.siteURL(std::string(page)), demo.ca(), withCookie(c.cookie));
            EXPECT_EQ(f.status, c.status) << page << " " << c.cookie;
            if (f.status == 302) {
                EXPECT_NE(f.header("Location").find("/index.php/login/?redirect_to="), std::string::npos);
            }
        }
    }
    auto main = fetch(demo.siteURL(std::string(site::kMainPage)), demo.ca(), withCookie(cookie));
    for (auto needle : {"id=\"connect-button\"", "class=\"button-connect\"", "/wp-content/demo/site.js"})
        EXPECT_NE(main.body.find(needle), std::string::npos) << needle;
    // The lang query switches the page text, so the Chinese label appears only in this response.
    auto zh = fetch(demo.siteURL(std::string(site::kMainPage)) + "?lang=zh", demo.ca(), withCookie(cookie));
    EXPECT_NE(zh.body.find("连接"), std::string::npos);

    // Two weeks later the same cookie no longer logs in.
    demo.clock->advance(std::chrono::hours(24 * 14));
    // demo.clock is the clock the running service reads, so 24 * 14 = 336 simulated hours pass at
    // once and the cookie that just gave 200 now gives 302.
    EXPECT_EQ(fetch(demo.siteURL(std::string(site::kMainPage)), demo.ca(), withCookie(cookie)).status, 302);
}

// The script is only searched as text: each page function must appear as "function name(" and each
// message name as a quoted string; nothing is run.
TEST(DemoServiceTest, PageScriptDefinesEveryPageFunctionOfTheContract) {
    RunningDemo demo;
    auto js = fetch(demo.siteURL("/wp-content/demo/site.js"), demo.ca());
    ASSERT_EQ(js.status, 200);
    for (auto fn : {site::kSetTunnelStatus, site::kSetAppVersion, site::kUpdateCountryDisp, site::kOpClickDisconn,
                    site::kLocationDispTransion})
        EXPECT_NE(js.body.find("function " + std::string(fn) + "("), std::string::npos) << fn;
    for (auto message : {"addTunnelConf", "discClicked", "storeCookie", "removeCookie", "retrieveAppVersion",
                         "checkHasTunnel"})
        EXPECT_NE(js.body.find("\"" + std::string(message) + "\""), std::string::npos) << message;
}

TEST(DemoServiceTest, TunnelValuesAreFreshKeysAndAnEndpointItsDohResolves) {
    RunningDemo demo;
    // Without a login the tunnel API answers 401 instead of redirecting like the pages.
    EXPECT_EQ(fetch(demo.siteURL("/wp-json/demo/tunnel"), demo.ca()).status, 401);
    std::string cookie = demo.login();
    // Two fetches with the same cookie: the private key must differ between them while the public
    // key stays the same.
    auto a = boost::json::parse(fetch(demo.siteURL("/wp-json/demo/tunnel"), demo.ca(), withCookie(cookie)).body).as_object();
    auto b = boost::json::parse(fetch(demo.siteURL("/wp-json/demo/tunnel"), demo.ca(), withCookie(cookie)).body).as_object();
    // Every key the contract names must be present and be a string before any value is parsed.
    for (auto key : site::kTunnelConfKeys) ASSERT_TRUE(a.if_contains(key) && a.at(key).is_string()) << key;
    EXPECT_TRUE(PrivateKey::fromBase64(std::string(a.at("privateKey").as_string())));
    EXPECT_TRUE(PublicKey::fromBase64(std::string(a.at("publicKey").as_string())));
    EXPECT_NE(a.at("privateKey"), b.at("privateKey"));
    EXPECT_EQ(a.at("publicKey"), b.at("publicKey"));
    std::string endpoint(a.at("endpoint").as_string());
    ASSERT_EQ(endpoint, demo.service->names().endpointHost() + ":51820");

    // The endpoint's name, asked of the demo's own DoH server, must resolve to loopback, so the
    // endpoint the page hands out can be reached.
    auto query = dns::buildQuery(demo.service->names().endpointName(), 7);
    auto answer = fetch(demo.e().dohURL, demo.ca(),
                        post(std::string(query->begin(), query->end()), "application/dns-message"));
    auto record = dns::parseAResponse(std::vector<std::uint8_t>(answer.body.begin(), answer.body.end()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->address, "127.0.0.1");
}

// Type 1 is an A query and 28 an AAAA query; rcode 0 is success and 3 is a name error. Letter case
// is ignored, the bare domain answers, AAAA succeeds with no A record, and names that merely end
// in the domain's text are refused.
TEST(DemoServiceTest, DohAnswersTheDemoNamesOnly) {
    RunningDemo demo;
    const auto& n = demo.service->names();
    struct Case {
        std::string name;
        std::uint16_t type;
        int rcode;
        bool address;
    } cases[] = {
        {n.serviceHost(), 1, 0, true},   {n.alternateHost(), 1, 0, true}, {"WWW.Quilvex.LOCALHOST", 1, 0, true},
        {n.domain, 1, 0, true},          {n.serviceHost(), 28, 0, false}, {"example.com", 1, 3, false},
        {"xquilvex.localhost", 1, 3, false}, {"health.local", 1, 3, false},
    };
    for (const auto& c : cases) {
        auto q = dns::buildQuery(c.name, 0x1234);
        ASSERT_TRUE(q);
        (*q)[q->size() - 3] = std::uint8_t(c.type);
        auto f = fetch(demo.e().dohURL, demo.ca(), post(std::string(q->begin(), q->end()), "application/dns-message"));
        ASSERT_EQ(f.status, 200) << c.name;
        EXPECT_EQ(f.header("Content-Type"), "application/dns-message");
        std::vector<std::uint8_t> msg(f.body.begin(), f.body.end());
        // Twelve bytes is the DNS header; anything shorter could not carry an ID or rcode.
        ASSERT_GE(msg.size(), 12u);
        // Bytes 0 and 1 hold the query ID big-endian, so the answer must echo 0x1234.
        EXPECT_EQ(msg[0] << 8 | msg[1], 0x1234);
        // The low four bits of byte 3 are the response code.
        EXPECT_EQ(msg[3] & 0x0f, c.rcode) << c.name;
        auto record = dns::parseAResponse(msg);
        EXPECT_EQ(record.has_value(), c.address) << c.name;
        if (record) {
            EXPECT_EQ(record->address, "127.0.0.1");
        }
    }
    // Not a DNS query, or not sent as one.
    EXPECT_EQ(fetch(demo.e().dohURL, demo.ca(), post("hello", "application/dns-message")).status, 400);
    auto q = dns::buildQuery(n.serviceHost(), 1);
    EXPECT_EQ(fetch(demo.e().dohURL, demo.ca(), post(std::string(q->begin(), q->end()), "text/plain")).status, 415);
}

// Bad signatures get 401, malformed bodies 400: a missing sig field, a ts sent as a string and a
// body that is not JSON never reach the signature check.
TEST(DemoServiceTest, DeviceReportWithAWrongSignatureIsRefused) {
    RunningDemo demo;
    auto deployment = Deployment::fromFile(demo.e().deploymentFile);
    site::DeviceReport good{"ABCD-MAC", 1767225600, "1.0", "Model: Demo; macOS version: 14.0.0"};
    // Serializes all five fields, so a case differs from the signed one only where it says.
    auto body = [](const site::DeviceReport& r, const std::string& sig) {
        return boost::json::serialize(boost::json::object{
            {"devUUID", r.devUUID}, {"ts", r.ts}, {"appVersion", r.appVersion}, {"details", r.details}, {"sig", sig}});
    };
    // Signed with the secret from the service's own deployment file, so this case must be
    // accepted.
    std::string sig = site::deviceReportSignature(good, deployment.deviceReportSecret);
    site::DeviceReport tampered = good;
    tampered.details = "Model: Other";
    struct Case {
        std::string label, body;
        long status;
    } cases[] = {
        {"signed", body(good, sig), 200},
        {"other details", body(tampered, sig), 401},
        {"other secret", body(good, site::deviceReportSignature(good, "not-the-secret")), 401},
        {"upper-case digits", body(good, [&] { std::string s = sig; for (auto& ch : s) ch = char(std::toupper(ch)); return s; }()), 401},
        {"no sig", R"({"devUUID":"a","ts":1,"appVersion":"1","details":"d"})", 400},
        {"ts as text", R"({"devUUID":"a","ts":"1","appVersion":"1","details":"d","sig":"x"})", 400},
        {"not JSON", "devUUID=a", 400},
    };
    // Each body is posted on its own; the label names the failing case.
    for (const auto& c : cases) {
        auto f = fetch(demo.siteURL(std::string(site::kDeviceReportPath)), demo.ca(), post(c.body, "application/json"));
        EXPECT_EQ(f.status, c.status) << c.label;
    }
}

TEST(DemoServiceTest, RedirectsAndCookiePage) {
    RunningDemo demo;
    auto r = fetch(demo.siteURL("/index.php/redirect/"), demo.ca());
    EXPECT_EQ(r.status, 302);
    EXPECT_NE(r.header("Location").find("/index.php/my-account/?redirect_to=https%3A%2F%2F"), std::string::npos);
    auto j = boost::json::parse(fetch(demo.siteURL("/wp-json/demo/json-redirect"), demo.ca()).body).as_object();
    EXPECT_EQ(std::string(j.at("result").as_string()), site::kJsonRedirectResult);
    EXPECT_TRUE(std::string(j.at("redirect").as_string()).starts_with(site::kJsonRedirectPrefix));

    std::string login = demo.login();
    // With no visit cookie the counter starts at 1; the second request sends demo_visits=1 and
    // gets 2 back, and the page lists the value it received.
    auto first = fetch(demo.siteURL("/index.php/cookies/"), demo.ca(), withCookie(login));
    EXPECT_TRUE(first.header("Set-Cookie").starts_with("demo_visits=1;"));
    auto second = fetch(demo.siteURL("/index.php/cookies/"), demo.ca(), withCookie(login + "; demo_visits=1"));
    EXPECT_TRUE(second.header("Set-Cookie").starts_with("demo_visits=2;"));
    EXPECT_NE(second.body.find("demo_visits</b> = 1"), std::string::npos);
    // The login cookie's name is listed, never its value.
    EXPECT_EQ(second.body.find(login.substr(login.find('=') + 1)), std::string::npos);
}

TEST(DemoServiceTest, ConfigurationApiPublishesTheHostTheAdminChooses) {
    RunningDemo demo;
    // Reads the first string of the ServerAlias array from the configuration document on each
    // call, so each check sees the current choice.
    auto published = [&] {
        auto doc = boost::json::parse(fetch(demo.e().configURL, demo.ca()).body);
        return std::string(doc.at("ServerAlias").at("arrayValue").at("values").at(0).at("stringValue").as_string());
    };
    EXPECT_EQ(published(), demo.service->names().serviceHost());
    // Admin requests are sent with an empty CA file argument, unlike the site requests.
    auto admin = [&](const std::string& path) { return fetch(demo.e().adminURL + path, "", post("", "text/plain")); };
    EXPECT_EQ(admin("/alias?host=alternate").status, 200);
    EXPECT_EQ(published(), demo.service->names().alternateHost());
    // An unknown host name is refused with 400; the following call to primary checks that the
    // published host can still be switched back.
    EXPECT_EQ(admin("/alias?host=elsewhere").status, 400);
    EXPECT_EQ(admin("/alias?host=primary").status, 200);
    EXPECT_EQ(published(), demo.service->names().serviceHost());
}

TEST(DemoServiceTest, FaultsOnDemandAndRecovery) {
    RunningDemo demo;
    // Each call posts one fault setting, such as site=stall, to the admin endpoint.
    auto admin = [&](const std::string& query) {
        return fetch(demo.e().adminURL + "/fault?" + query, "", post("", "text/plain"));
    };
    auto home = [&](const std::string& host = "") {
        FetchOptions o;
        o.timeoutMs = 400;  // a stalled server never answers: this bounds the wait
        return fetch(demo.siteURL("/", host), demo.ca(), o);
    };
    ASSERT_EQ(home().status, 200);

    ASSERT_EQ(admin("site=refuse").status, 200);
    // refuse closes the site port and stall accepts without answering, so the 400 ms limit turns
    // stall into a curl time-out rather than a hang.
    EXPECT_EQ(home().curlError, CURLE_COULDNT_CONNECT);
    ASSERT_EQ(admin("site=stall").status, 200);
    EXPECT_EQ(home().curlError, CURLE_OPERATION_TIMEDOUT);
    ASSERT_EQ(admin("site=cf1016").status, 200);
    auto cdn = home();
    // The cf1016 fault answers 530 with a Server header of cloudflare and the origin DNS error
    // text, while the alternate host keeps answering 200.
    EXPECT_EQ(cdn.status, 530);
    EXPECT_EQ(cdn.header("Server"), "cloudflare");
    EXPECT_NE(cdn.body.find("Origin DNS error"), std::string::npos);
    EXPECT_EQ(home(demo.service->names().alternateHost()).status, 200);  // where discovery leads
    ASSERT_EQ(admin("site=serve").status, 200);
    EXPECT_EQ(home().status, 200);

    auto q = dns::buildQuery(demo.service->names().serviceHost(), 1);
    auto resolve = [&] {
        return fetch(demo.e().dohURL, demo.ca(), post(std::string(q->begin(), q->end()), "application/dns-message"));
    };
    ASSERT_EQ(admin("doh=refuse").status, 200);
    EXPECT_EQ(resolve().curlError, CURLE_COULDNT_CONNECT);
    ASSERT_EQ(admin("doh=serve").status, 200);
    EXPECT_EQ(resolve().status, 200);

    // cf1016 is accepted only for the site and dns is no known target, so both settings are
    // refused with 400.
    EXPECT_EQ(admin("doh=cf1016").status, 400);
    EXPECT_EQ(admin("dns=refuse").status, 400);
    // The admin root starts with the current settings; the first 42 characters cover every setting
    // up to "alias=", so all faults must be back to serve.
    EXPECT_EQ(fetch(demo.e().adminURL, "").body.substr(0, 42), "site=serve doh=serve services=serve alias=");
}

TEST(DemoServiceTest, ReleaseIsSignedAndNewerThanTheBundle) {
    RunningDemo demo;
    auto deployment = Deployment::fromFile(demo.e().deploymentFile);
    std::string base = deployment.distributionURL + "/";
    auto info = fetch(base + "latest.info", demo.ca());
    auto sig = fetch(base + "latest.info.sig", demo.ca());
    ASSERT_EQ(info.status, 200);
    ASSERT_EQ(sig.status, 200);

    // The public key as the deployment file hands it to the client.
    auto json = boost::json::parse(*readFile(demo.e().deploymentFile)).as_object();
    // The deployment's update key is base64 of a raw 32-byte Ed25519 public key.
    auto raw = decodeBase64Strict(std::string(json.at("updatePublicKey").as_string()));
    ASSERT_TRUE(raw && raw->size() == 32);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
    auto verifies = [&](const std::string& text) {
        // An Ed25519 signature is 64 bytes; any other length fails before verification.
        auto s = decodeBase64Strict(sig.body);
        if (!s || s->size() != 64) return false;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 verifies in one step, so no digest is given to the init call.
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s->data()), s->size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };
    EXPECT_TRUE(verifies(info.body));
    // A single appended space fails, so the signature covers the exact bytes of the info line.
    EXPECT_FALSE(verifies(info.body + " "));
    EVP_PKEY_free(key);

    // "<sha256> quilvex-v1.0.1.zip size=<n> expires=<t>": the digest of the archive it names.
    auto space = info.body.find(' ');
    // The digest runs up to the first space, and the archive name lies between the first and
    // second space.
    std::string digest = info.body.substr(0, space);
    std::string name = info.body.substr(space + 1, info.body.find(' ', space + 1) - space - 1);
    EXPECT_EQ(name, "quilvex-v1.0.1.zip");
    auto archive = fetch(base + name, demo.ca());
    ASSERT_EQ(archive.status, 200);
    EXPECT_EQ(sha256Hex(archive.body), digest);
    // An encoded path escape and the deployment file next to the release are both answered 404.
    EXPECT_EQ(fetch(base + "..%2Fdemo-password", demo.ca()).status, 404);
    EXPECT_EQ(fetch(base + "deployment.json", demo.ca()).status, 404);

    // The archive holds the bundle with the new version and the executable bit kept.
    zip_error_t error;
    // The last argument 0 tells libzip not to free the buffer, so archive.body must outlive the
    // zip handle.
    zip_source_t* src = zip_source_buffer_create(archive.body.data(), archive.body.size(), 0, &error);
    zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &error);
    ASSERT_TRUE(zip);
    auto readEntry = [&](const char* entry) {
        zip_stat_t st;
        // An entry that is missing reads as an empty string, so the find below then fails.
        if (zip_stat(zip, entry, 0, &st) != 0) return std::string();
        std::string text(st.size, '\0');
        zip_file_t* f = zip_fopen(zip, entry, 0);
        zip_fread(f, text.data(), st.size);
        zip_fclose(f);
        return text;
    };
    EXPECT_NE(readEntry("quilvex.app/Contents/Info.plist").find("<string>1.0.1</string>"), std::string::npos);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, zip_name_locate(zip, "quilvex.app/Contents/MacOS/quilvex", 0), 0, &opsys,
                                     &attributes);
    // In zip external attributes the upper 16 bits hold the Unix mode; 0777 keeps the permission
    // bits, which must be 0755.
    EXPECT_EQ((attributes >> 16) & 0777, 0755u);
    zip_close(zip);
}

// The client's own update steps against the demo, with nothing but its deployment file: the
// distribution server is trusted through the deployment's CA, the signed line is believed,
// and the release downloads and unpacks. A release key other than the demo's refuses it.
TEST(DemoServiceTest, TheClientFindsAndVerifiesTheDemoRelease) {
    RunningDemo demo;
    testing::TempDir cache;
    auto deployment = Deployment::fromFile(demo.e().deploymentFile);
    Bundle bundle(QUILVEX_APP_DIR);
    std::vector<std::string> logged;
    // Each updater points its update directory into the test's cache folder and logs into
    // `logged`, whose last line explains a failure.
    auto makeUpdater = [&](const Deployment& d) {
        auto settings = UpdaterSettings::fromDeployment(d, bundle);
        settings.updateDir = cache / "update";
        // A single readiness flag, set true, is shared by every updater this lambda builds.
        static Shared<bool> ready(true);
        return std::make_unique<Updater>(settings, ready, SystemClock::shared(), std::make_shared<SleepingPauses>(),
                                         SystemRandom::shared(), [&](const std::string& l) { logged.push_back(l); });
    };
    auto updater = makeUpdater(deployment);
    auto info = updater->fetchLatestInfo();
    ASSERT_TRUE(info) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(info->version, demo.e().offeredVersion);
    // The offered version must compare newer than the bundle's own version, or the client would
    // not take it.
    EXPECT_TRUE(isNewer(info->version, updater->settings().currentVersion));
    auto app = updater->fetchRelease(*info);
    ASSERT_TRUE(app) << (logged.empty() ? "" : logged.back());
    EXPECT_TRUE(std::filesystem::exists(*app / "Contents/MacOS/quilvex"));

    auto otherKey = deployment;
    otherKey.updatePublicKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";  // 32 bytes, not the demo's key
    logged.clear();
    // With another key the signed line is refused and the last log line must say why.
    EXPECT_FALSE(makeUpdater(otherKey)->fetchLatestInfo());
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("signature invalid"), std::string::npos) << logged.back();
}

// Every client setting in the deployment file must point at this running demo: its host, ports,
// CA, pinned certificate and allow-list.
TEST(DemoServiceTest, DeploymentFilePointsTheClientAtTheDemo) {
    RunningDemo demo;
    auto d = Deployment::fromFile(demo.e().deploymentFile);
    const auto& n = demo.service->names();
    EXPECT_EQ(d.serviceHost, n.serviceHost());
    EXPECT_EQ(d.originPort, demo.e().sitePort);
    EXPECT_EQ(d.dohURL, demo.e().dohURL);
    EXPECT_EQ("https://" + d.configApiServer + "/api/config", demo.e().configURL);
    EXPECT_EQ(d.originCAFiles, std::vector<std::string>{demo.e().caCert.string()});
    EXPECT_EQ(d.dohPinnedCertFiles, std::vector<std::string>{demo.e().serverCert.string()});
    EXPECT_EQ(d.proxyAllowList, std::vector<std::string>{"*." + n.domain});
    // The demo's device-report secret is 32 characters and differs from the built-in one.
    EXPECT_EQ(d.deviceReportSecret.size(), 32u);
    EXPECT_NE(d.deviceReportSecret, Deployment::builtIn().deviceReportSecret);
    auto perms = std::filesystem::status(demo.e().deploymentFile).permissions();
    // The file holds that secret, so it must not be readable by the group.
    EXPECT_EQ(perms & std::filesystem::perms::group_read, std::filesystem::perms::none);
}

TEST(DemoServiceTest, StateIsReusedAcrossStarts) {
    testing::TempDir dir;
    auto names = std::vector<std::string>{"www.quilvex.localhost"};
    // A second call with the same names keeps the server certificate and update key.
    auto first = demo::DemoPki::createOrReuse(dir / "pki", names);
    std::string cert = *readFile(first.serverCert);
    auto again = demo::DemoPki::createOrReuse(dir / "pki", names);
    EXPECT_EQ(*readFile(again.serverCert), cert);
    EXPECT_EQ(again.updatePublicKeyBase64, first.updatePublicKeyBase64);
    // A new name needs a new certificate from the same CA.
    std::string ca = *readFile(first.caCert);
    // Adding a name issues a new server certificate from the unchanged CA.
    auto more = demo::DemoPki::createOrReuse(dir / "pki", {"www.quilvex.localhost", "www2.quilvex.localhost"});
    EXPECT_NE(*readFile(more.serverCert), cert);
    EXPECT_EQ(*readFile(more.caCert), ca);

    auto bundle = testing::makeBundle(dir.path(), "2.3.9");
    auto release = demo::prepareDistribution(bundle, dir / "dist", first.updateKey);
    // The last number part is incremented as a number: 9 becomes 10, not a wrapped digit.
    EXPECT_EQ(release.version, "2.3.10");
    auto stamp = std::filesystem::last_write_time(dir / "dist" / release.archiveName);
    // Preparing again leaves the archive untouched, which the unchanged write time shows.
    demo::prepareDistribution(bundle, dir / "dist", first.updateKey);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "dist" / release.archiveName), stamp);
}

TEST(DemoServiceTest, NextVersionIsHigher) {
    struct Case {
        const char *from, *to;
    } cases[] = {{"1.0", "1.0.1"}, {"1.2.3", "1.2.4"}, {"2.3.9", "2.3.10"}, {"7", "7.0.1"}, {"1.2.3.4", "1.2.4"}};
    for (const auto& c : cases) EXPECT_EQ(demo::nextVersion(c.from), c.to) << c.from;
}

}  // namespace
}  // namespace quilvex
