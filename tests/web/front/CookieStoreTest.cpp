// "Set-Cookie" parsing, matching and persistence of the cookie store.
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"
#include "web/cookies/CookieStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quilvex {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC time point from calendar fields by turning year/month/day into days since the epoch
// and adding hours, minutes and seconds. Nothing is checked here, so every expected value in these
// tests uses a real date; impossible dates are tested only as text passed to parseCookieDate.
HTTPCookie::Time at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s);
}

// parseCookieDate accepts the comma form, the dashed form with a two-digit year, the layout with
// no comma and a padded day, and a lowercase month with no weekday or zone. A two-digit 70 reads
// as 1970, while a four-digit 2069 stays as written. A day past the month's end, hour 24, a year
// as low as 1600, a missing year, a word and the empty string are all refused.
TEST(SetCookieParserTest, CookieDates) {
    // An empty `when` means the text must be refused; the optional is compared whole, so a refusal
    // and an accepted time can never both match.
    struct Case {
        std::string text;
        std::optional<HTTPCookie::Time> when;
    };
    for (const auto& c : std::vector<Case>{
             {"Wed, 09 Jun 2027 10:18:14 GMT", at(2027, 6, 9, 10, 18, 14)},
             {"Wednesday, 09-Jun-27 10:18:14 GMT", at(2027, 6, 9, 10, 18, 14)},
             {"Wed Jun  9 10:18:14 2027", at(2027, 6, 9, 10, 18, 14)},
             {"09 june 1999 1:2:3", at(1999, 6, 9, 1, 2, 3)},
             {"Thu, 01 Jan 70 00:00:00 GMT", at(1970, 1, 1)},
             {"Thu, 01 Jan 2069 00:00:00 GMT", at(2069, 1, 1)},
             {"Wed, 31 Feb 2027 10:18:14 GMT", std::nullopt},
             {"Wed, 09 Jun 2027 24:00:00 GMT", std::nullopt},
             {"Wed, 09 Jun 1600 10:18:14 GMT", std::nullopt},
             {"Wed, 09 Jun 10:18:14 GMT", std::nullopt},
             {"tomorrow", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(parseCookieDate(c.text), c.when) << c.text;
}

// Runs parseSetCookie against one fixed request URL and one fixed time. With no Path attribute,
// the path is the request path with its last segment dropped, "/index.php/login/form" giving
// "/index.php/login". With no Domain attribute, the cookie is host-only for the request host.
TEST(SetCookieParserTest, AttributesAndRefusals) {
    auto url = *WebURL::parse("https://www.svc.test/index.php/login/form");
    // A fixed "now" makes relative lifetimes exact: Max-Age=60 must give now + 60s.
    auto now = at(2026, 1, 1);
    // The defaults describe an accepted cookie with no attributes, so each row states only what
    // differs from that.
    struct Case {
        std::string field;
        bool accepted;
        std::string name, value, domain;
        bool hostOnly = true;
        std::string path = "/index.php/login";
        std::optional<HTTPCookie::Time> expires = std::nullopt;
        bool secure = false, httpOnly = false;
        std::string sameSite = "";
    };
    // Name and value are trimmed, but inner spaces are kept ("b c"), and only the first '=' splits
    // ("b=c"). A Path not starting with '/' falls back to the default. Domain is lowercased, its
    // leading dot is dropped and hostOnly turns false. Max-Age beats Expires in either order, but
    // an unparsable Max-Age is ignored. Max-Age of zero or below gives Time::min(). Attribute
    // names ignore case, and an unknown SameSite stays empty. No '=', an empty name, a control
    // character and a domain that does not cover the host on a label boundary are refused.
    for (const auto& c : std::vector<Case>{
             {"a=b", true, "a", "b", "www.svc.test"},
             {" a = b c ; Path=/ ", true, "a", "b c", "www.svc.test", true, "/"},
             {"a=", true, "a", "", "www.svc.test"},
             {"a=b=c; Path=relative", true, "a", "b=c", "www.svc.test"},
             {"a=b; Domain=.SVC.test; path=/x", true, "a", "b", "svc.test", false, "/x"},
             {"a=b; Domain=www.svc.test", true, "a", "b", "www.svc.test", false},
             {"a=b; Max-Age=60; Expires=Wed, 09 Jun 2027 10:18:14 GMT", true, "a", "b", "www.svc.test", true,
              "/index.php/login", now + 60s},
             {"a=b; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Max-Age=x", true, "a", "b", "www.svc.test", true,
              "/index.php/login", at(2027, 6, 9, 10, 18, 14)},
             {"a=b; Max-Age=0", true, "a", "b", "www.svc.test", true, "/index.php/login", HTTPCookie::Time::min()},
             {"a=b; Max-Age=-5", true, "a", "b", "www.svc.test", true, "/index.php/login", HTTPCookie::Time::min()},
             {"a=b; secure; HTTPONLY; SameSite=Lax", true, "a", "b", "www.svc.test", true, "/index.php/login",
              std::nullopt, true, true, "Lax"},
             {"a=b; SameSite=Sometimes", true, "a", "b", "www.svc.test"},
             {"novalue", false, "", "", ""},
             {"=b", false, "", "", ""},
             {"a=b\x01", false, "", "", ""},
             {"a=b; Domain=other.test", false, "", "", ""},
             {"a=b; Domain=test", false, "", "", ""},
             {"a=b; Domain=ww.svc.test", false, "", "", ""},
         }) {
        auto cookie = parseSetCookie(c.field, url, now);
        // ASSERT ends the test here, so the fields of a cookie that was wrongly accepted or
        // refused are never compared.
        ASSERT_EQ(cookie.has_value(), c.accepted) << c.field;
        // A refused row has nothing more to check.
        if (!cookie) continue;
        EXPECT_EQ(cookie->name, c.name) << c.field;
        EXPECT_EQ(cookie->value, c.value) << c.field;
        EXPECT_EQ(cookie->domain, c.domain) << c.field;
        EXPECT_EQ(cookie->hostOnly, c.hostOnly) << c.field;
        EXPECT_EQ(cookie->path, c.path) << c.field;
        EXPECT_EQ(cookie->expires, c.expires) << c.field;
        EXPECT_EQ(cookie->secure, c.secure) << c.field;
        EXPECT_EQ(cookie->httpOnly, c.httpOnly) << c.field;
        EXPECT_EQ(cookie->sameSite, c.sameSite) << c.field;
    }
}

// Each test gets its own temporary folder and a manual clock. The clock is shared with every store
// the test opens, so time moves only when the test advances it.
class CookieStoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir.path() / "data" / "Cookies.json"; }
    // Each call builds a new store on the same file and clock; a second call stands for a restart
    // that reads what the first store wrote.
    std::unique_ptr<CookieStore> open() { return std::make_unique<CookieStore>(file(), clock); }

    testing::TempDir dir;
    // Held by shared pointer because each store opened from this fixture is given the same clock.
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

// The expected headers show the order: longer path first, then earlier creation among equal paths.
// The host cookie's default path is "/a/b" (from "/a/b/page"), so it comes before "deep", which
// comes before the later "later". A Secure cookie goes to https and to the custom scheme but not
// to http. "/a/bc" does not path-match "/a/b". Only the Domain cookie reaches "svc.test" and
// "api.svc.test". An unparsable URL gives an empty header.
TEST_F(CookieStoreTest, MatchingByHostPathAndSchemeLongestPathFirst) {
    auto store = open();
    store->setCookies("https://www.svc.test/a/b/page", {"host=1", "root=2; Path=/", "deep=3; Path=/a/b",
                                                        "wide=4; Domain=svc.test; Path=/", "sec=5; Secure; Path=/"});
    // One second makes "later" strictly newer than the first batch, so it sorts after "deep",
    // which has the same path.
    clock->advance(1s);
    store->setCookies("https://www.svc.test/", {"later=6; Path=/a/b"});
    struct Case {
        std::string url, header;
    };
    for (const auto& c : std::vector<Case>{
             {"https://www.svc.test/a/b/c", "host=1; deep=3; later=6; root=2; wide=4; sec=5"},
             {"qlvxs://www.svc.test/a/b", "host=1; deep=3; later=6; root=2; wide=4; sec=5"},
             {"http://www.svc.test/a/b", "host=1; deep=3; later=6; root=2; wide=4"},
             {"https://www.svc.test/a/bc", "root=2; wide=4; sec=5"},
             {"https://svc.test/a/b", "wide=4"},
             {"https://api.svc.test/", "wide=4"},
             {"https://other.test/a/b", ""},
             {"not a url", ""},
         })
        EXPECT_EQ(store->cookieHeader(c.url), c.header) << c.url;
}

TEST_F(CookieStoreTest, ReplacingExpiringAndDeleting) {
    auto store = open();
    store->setCookies("https://svc.test/", {"a=1; Max-Age=100", "b=2; Max-Age=10"});
    // "a" was set first, so it is listed first; its creation time is kept to compare after the
    // replacement.
    auto created = store->allCookies().at(0).creation;
    clock->advance(5s);
    // The same name, domain and path replaces the value in place, so "a" still comes before "b" in
    // the header.
    store->setCookies("https://svc.test/", {"a=new; Max-Age=100"});
    EXPECT_EQ(store->cookieHeader("https://svc.test/"), "a=new; b=2");
    EXPECT_EQ(store->allCookies().at(0).creation, created) << "a replacement keeps its creation time";
    // By now 11s have passed since "b" was set, beyond its Max-Age of 10; "a", refreshed 6s ago
    // with 100s, is still live.
    clock->advance(6s);
    EXPECT_EQ(store->cookieHeader("https://svc.test/"), "a=new") << "b expired";
    // The expired cookie is gone from allCookies as well, not just left out of the header.
    EXPECT_EQ(store->allCookies().size(), 1u) << "and was removed";
    // An Expires in the past removes the stored "a" instead of storing a dead cookie.
    store->setCookies("https://svc.test/", {"a=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
    EXPECT_TRUE(store->allCookies().empty());
    store->setCookies("https://svc.test/", {"c=3; Max-Age=100"});
    // deleteCookie takes a cookie as allCookies returns it.
    store->deleteCookie(store->allCookies().at(0));
    EXPECT_TRUE(store->allCookies().empty());
}

TEST_F(CookieStoreTest, PersistentCookiesSurviveARestartSessionCookiesDoNot) {
    {
        auto store = open();
        store->setCookies("https://svc.test/", {"keep=1; Max-Age=3600; Secure; HttpOnly; SameSite=Strict",
                                                "session=2", "short=3; Max-Age=10"});
    }
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // Owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Twenty seconds is past "short"'s 10s but well inside "keep"'s hour. "session" has no expiry
    // and is not expected back at all.
    clock->advance(20s);
    auto reopened = open();
    auto all = reopened->allCookies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "keep");
    EXPECT_TRUE(all[0].secure);
    EXPECT_TRUE(all[0].httpOnly);
    EXPECT_EQ(all[0].sameSite, "Strict");
    // Expiry is stored as an absolute time: set at T, checked at T + 20s, so it must equal now -
    // 20s + 3600s = T + 3600s, not be measured again from the reopen.
    EXPECT_EQ(all[0].expires, clock->wallNow() - 20s + 3600s);
}

// A site (or a page) setting cookie after cookie cannot grow the store without bound.
TEST_F(CookieStoreTest, PerDomainTotalAndSizeBounds) {
    auto store = open();
    // Five more distinct cookies than the per-domain cap, one second apart, so creation order
    // equals index order.
    for (std::size_t i = 0; i < CookieStore::kMaxCookiesPerDomain + 5; ++i) {
        clock->advance(1s);  // creation times in order
        store->setCookies("https://svc.test/", {"c" + std::to_string(i) + "=v; Max-Age=3600"});
    }
    auto all = store->allCookies();
    // The five oldest, c0 to c4, are evicted to stay at the cap; only c0 is checked by name.
    ASSERT_EQ(all.size(), CookieStore::kMaxCookiesPerDomain);
    for (const auto& c : all) EXPECT_NE(c.name, "c0") << "the oldest went first";
    // The newest cookie, with index kMaxCookiesPerDomain + 4, is listed last.
    EXPECT_EQ(all.back().name, "c" + std::to_string(CookieStore::kMaxCookiesPerDomain + 4));

    // Enough other domains to push every cookie of the first one out.
    std::size_t stored = all.size();
    // Each new domain d0, d1, ... gets 40 cookies one second after the last. `stored` counts every
    // cookie set as if all were kept, so the loop ends once at least a full domain's worth beyond
    // the global cap has been set. That is enough for oldest-first eviction to reach all of
    // svc.test's cookies.
    for (std::size_t d = 0; stored < CookieStore::kMaxCookies + CookieStore::kMaxCookiesPerDomain; ++d) {
        clock->advance(1s);
        std::vector<std::string> batch;
        for (int i = 0; i < 40; ++i) batch.push_back("k" + std::to_string(i) + "=v; Max-Age=3600");
        store->setCookies("https://d" + std::to_string(d) + ".test/", batch);
        stored += batch.size();
    }
    EXPECT_EQ(store->allCookies().size(), CookieStore::kMaxCookies);
    EXPECT_EQ(store->cookieHeader("https://svc.test/"), "") << "the oldest domain's cookies went first";

    // The value alone is kMaxCookieBytes long, so with "big=" the cookie is over the limit. The
    // empty result shows that nothing was accepted, and the header confirms nothing was stored.
    EXPECT_TRUE(store->setCookies("https://big.test/", {"big=" + std::string(CookieStore::kMaxCookieBytes, 'x')}).empty());
    EXPECT_EQ(store->cookieHeader("https://big.test/"), "");
}

// A change appends to the journal; the snapshot is rewritten only now and then, and a new
// store reads both.
TEST_F(CookieStoreTest, ChangesAreJournalledNotRewrittenWhole) {
    // Reads the snapshot's inode number; the test takes an unchanged number as a sign that the
    // snapshot file was not replaced.
    auto inode = [this] {
        struct stat st {};
        EXPECT_EQ(stat(file().c_str(), &st), 0);
        return st.st_ino;
    };
    auto store = open();
    store->setCookies("https://svc.test/", {"first=1; Max-Age=3600"});
    auto snapshot = inode();
    // With "first", 21 persistent cookies now exist.
    for (int i = 0; i < 20; ++i) store->setCookies("https://svc.test/", {"n" + std::to_string(i) + "=v; Max-Age=3600"});
    // Removes the second listed cookie, n0; the deletion must reach disk through the journal too.
    store->deleteCookie(store->allCookies().at(1));
    // "first" keeps its creation time while its value changes. "session" has no expiry, so it must
    // not be back after a reopen.
    store->setCookies("https://svc.test/", {"first=changed; Max-Age=3600", "session=1"});
    EXPECT_EQ(inode(), snapshot) << "the snapshot was not written again";
    struct stat journal {};
    ASSERT_EQ(stat((file().string() + ".journal").c_str(), &journal), 0);
    EXPECT_EQ(journal.st_mode & 0777, 0600u);

    auto reopened = open();
    // 21 persistent cookies, less the one deleted, gives 20.
    EXPECT_EQ(reopened->allCookies().size(), 20u) << "21 persistent, one deleted; the session cookie not kept";
    // All paths are "/", so creation order decides. "first" kept its original creation time, so
    // its new value begins the header at offset 0.
    EXPECT_EQ(reopened->cookieHeader("https://svc.test/").find("first=changed"), 0u);

    // A journal line cut short by a crash is skipped; the rest still counts.
    {
        // Appends a partial JSON record with no line end, as a write cut off mid-line would leave
        // it.
        std::ofstream(file().string() + ".journal", std::ios::app) << R"({"set":{"name":"cut)";
    }
    // The broken tail is skipped, and the 20 cookies from the snapshot and the earlier journal
    // lines still load.
    EXPECT_EQ(open()->allCookies().size(), 20u);
}

TEST_F(CookieStoreTest, AMalformedFileStartsEmptyAndIsReplaced) {
    // The folder is created here only so that a bad file can be planted before any store exists.
    std::filesystem::create_directories(file().parent_path());
    {
        std::ofstream(file()) << "{not json";
    }
    std::vector<std::string> notes;
    // The third argument collects notes; reading the malformed file must produce exactly one.
    CookieStore store(file(), clock, [&](const std::string& n) { notes.push_back(n); });
    EXPECT_TRUE(store.allCookies().empty());
    EXPECT_EQ(notes.size(), 1u);
    store.setCookies("https://svc.test/", {"a=1; Max-Age=60"});
    // The first change writes a readable file over the bad one, so a newly opened store sees
    // "a=1".
    EXPECT_EQ(open()->cookieHeader("https://svc.test/"), "a=1");
}

}  // namespace
}  // namespace quilvex
