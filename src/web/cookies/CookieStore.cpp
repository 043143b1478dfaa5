/*
 * Keeps cookies in memory under a mutex. Those with an expiry are persisted as a JSON snapshot
 * file plus an append-only journal of "set" and "delete" lines. load() reads the snapshot, replays
 * the journal in order, then writes a fresh snapshot that replaces both. Each change to a
 * persistent cookie appends one line through journalLocked(). That falls back to a full snapshot
 * when none is on disk yet, when the journal would pass max(64, cookie count) lines, or when the
 * append fails. Cookies without an expiry stay in memory only.
 */
#include "web/cookies/CookieStore.h"

#include "platform/Files.h"
#include "web/cache/MimeTypes.h"
#include "web/site/ServiceSite.h"

#include <boost/json.hpp>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace quilvex {

namespace json = boost::json;
using namespace std::chrono;

namespace {

constexpr int kFileVersion = 1;

// Whole milliseconds since the epoch; finer precision is lost on a round trip through the file.
long long toMillis(HTTPCookie::Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
HTTPCookie::Time fromMillis(long long ms) { return HTTPCookie::Time(duration_cast<system_clock::duration>(milliseconds(ms))); }

// The custom scheme stands in for https, so its pages get secure cookies.
bool isSecureScheme(const std::string& scheme) { return scheme == "https" || scheme == site::kServiceScheme; }

// expires and sameSite appear only when set, and fromJson() treats their absence as a session
// cookie and an empty sameSite.
json::object toJson(const HTTPCookie& c) {
    json::object o;
    o["name"] = c.name;
    o["value"] = c.value;
    o["domain"] = c.domain;
    o["hostOnly"] = c.hostOnly;
    o["path"] = c.path;
    if (c.expires) o["expires"] = toMillis(*c.expires);
    o["secure"] = c.secure;
    o["httpOnly"] = c.httpOnly;
    if (!c.sameSite.empty()) o["sameSite"] = c.sameSite;
    o["creation"] = toMillis(c.creation);
    return o;
}

// Rejects anything but an object with string name, value, domain and path, and an empty name.
// Flags that are missing or not booleans read as false. expires and creation are taken only as
// int64, so a number stored with a fraction is ignored.
std::optional<HTTPCookie> fromJson(const json::value& v) {
    const auto* o = v.if_object();
    if (!o) return std::nullopt;
    auto str = [&](const char* k) -> const json::string* {
        auto* x = o->if_contains(k);
        return x ? x->if_string() : nullptr;
    };
    auto boolean = [&](const char* k) {
        auto* x = o->if_contains(k);
        return x && x->is_bool() && x->get_bool();
    };
    auto number = [&](const char* k) -> std::optional<long long> {
        auto* x = o->if_contains(k);
        if (x && x->is_int64()) return x->get_int64();
        return std::nullopt;
    };
    auto* name = str("name");
    auto* value = str("value");
    auto* domain = str("domain");
    auto* path = str("path");
    if (!name || !value || !domain || !path || name->empty()) return std::nullopt;
    HTTPCookie c;
    c.name = std::string(*name);
    c.value = std::string(*value);
    c.domain = std::string(*domain);
    c.path = std::string(*path);
    c.hostOnly = boolean("hostOnly");
    c.secure = boolean("secure");
    c.httpOnly = boolean("httpOnly");
    if (auto* s = str("sameSite")) c.sameSite = std::string(*s);
    if (auto e = number("expires")) c.expires = fromMillis(*e);
    if (auto cr = number("creation")) c.creation = fromMillis(*cr);
    return c;
}

}  // namespace

CookieStore::CookieStore(std::optional<std::filesystem::path> file, std::shared_ptr<const Clock> clock,
                         std::function<void(const std::string&)> onFailure)
    : file_(std::move(file)), clock_(std::move(clock)), onFailure_(std::move(onFailure)) {
    // Loads without the mutex; nothing else can reach the object during construction.
    load();
}

std::filesystem::path CookieStore::defaultFile(const std::filesystem::path& dataDir) { return dataDir / "Cookies.json"; }

namespace {

// For example "Cookies.json" gives "Cookies.json.journal" beside it.
std::filesystem::path journalOf(const std::filesystem::path& file) { return file.string() + ".journal"; }

// The three fields a "delete" line records, enough for sameIdentity() to find the cookie on
// replay.
json::object identityJson(const HTTPCookie& c) {
    json::object o;
    o["name"] = c.name;
    o["domain"] = c.domain;
    o["path"] = c.path;
    return o;
}

// One whole line at the end of the file (0600, never through a link).
bool appendLine(const std::filesystem::path& file, const std::string& line) {
    // O_APPEND puts every write at the end of the file. O_NOFOLLOW refuses a symbolic link as the
    // last path element. Mode 0600 applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string text = line + "\n";
    // A short write counts as failure. close() still runs, and either failure makes the result
    // false.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

void CookieStore::load() {
    if (!file_) return;
    // While loading_ is set, setLocked() and eraseLocked() change memory only and write no journal
    // lines.
    loading_ = true;
    auto now = clock_->wallNow();
    bool journalled = false;
    if (auto text = readFile(*file_)) {
        boost::system::error_code ec;
        json::value doc = json::parse(*text, ec);
        const json::array* list = nullptr;
        if (!ec && doc.is_object())
            if (auto* c = doc.as_object().if_contains("cookies")) list = c->if_array();
        if (list) {
            // A file that parses but has no "cookies" array leaves snapshotOnDisk_ false, so the
            // first change writes a whole snapshot.
            snapshotOnDisk_ = true;
            for (const auto& v : *list)
                if (auto c = fromJson(v); c && c->expires && !c->isExpired(now)) setLocked(std::move(*c));
        } else if (onFailure_) {
            onFailure_("cookie store: unreadable file, starting empty");
        }
    }
    // The changes since the snapshot, in order; a line cut short by a crash is skipped.
    if (auto journal = readFile(journalOf(*file_))) {
        journalled = true;
        std::string_view rest = *journal;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            // A last piece with no newline is still tried; if a crash cut it short, it fails to
            // parse and is skipped.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            boost::system::error_code ec;
            json::value entry = json::parse(line, ec);
            const json::object* o = ec ? nullptr : entry.if_object();
            if (!o) continue;
            if (auto* set = o->if_contains("set")) {
                if (auto c = fromJson(*set); c && c->expires && !c->isExpired(now)) setLocked(std::move(*c));
            } else if (auto* del = o->if_contains("delete"); del && del->is_object()) {
                auto text = [&](const char* k) {
                    const auto* x = del->as_object().if_contains(k);
                    return x && x->is_string() ? std::string(x->get_string()) : std::string();
                };
                HTTPCookie key;
                key.name = text("name");
                key.domain = text("domain");
                key.path = text("path");
                eraseLocked([&](const HTTPCookie& c) { return c.sameIdentity(key); });
            }
        }
    }
    loading_ = false;
    // One snapshot again, the journal started afresh.
    if (journalled) saveLocked();
}

void CookieStore::journalLocked(const std::string& line) {
    if (!file_ || loading_) return;
    if (!snapshotOnDisk_ || journalLines_ + 1 > std::max<std::size_t>(64, cookies_.size())) return saveLocked();
    if (!appendLine(journalOf(*file_), line)) {
        if (onFailure_) onFailure_("cookie store: cannot write its journal");
        return saveLocked();
    }
    ++journalLines_;
}

void CookieStore::saveLocked() {
    if (!file_) return;
    json::array list;
    // Only persistent cookies go into the snapshot.
    for (const auto& c : cookies_)
        if (c.expires) list.push_back(toJson(c));
    json::object doc;
    doc["version"] = kFileVersion;
    doc["cookies"] = std::move(list);
    if (!writeFileAtomically(*file_, json::serialize(doc), 0600)) {
        if (onFailure_) onFailure_("cookie store: cannot write its file");
        return;  // the journal still holds what the snapshot lacks
    }
    std::error_code ignored;
    // The journal is removed only after the snapshot was written, so a failed write loses nothing.
    std::filesystem::remove(journalOf(*file_), ignored);
    journalLines_ = 0;
    snapshotOnDisk_ = true;
}

void CookieStore::eraseLocked(const std::function<bool(const HTTPCookie&)>& doomed) {
    for (auto it = cookies_.begin(); it != cookies_.end();) {
        if (!doomed(*it)) {
            ++it;
            continue;
        }
        HTTPCookie gone = std::move(*it);
        // erase() returns the next element, which keeps the iteration valid while removing.
        it = cookies_.erase(it);
        // Only removing a persistent cookie changes the file, so only that writes a delete line.
        if (gone.expires) journalLocked(json::serialize(json::object{{"delete", identityJson(gone)}}));
    }
}

std::vector<HTTPCookie> CookieStore::allCookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

// The URL host is lowercased while c.domain is compared as stored. Secure cookies match only https
// and the custom scheme.
bool CookieStore::matchesURL(const HTTPCookie& c, const WebURL& url) {
    std::string host = asciiLower(url.host);
    if (c.hostOnly ? host != c.domain : !domainMatches(host, c.domain)) return false;
    if (!pathMatches(url.path, c.path)) return false;
    return !c.secure || isSecureScheme(url.scheme);
}

std::vector<HTTPCookie> CookieStore::cookies(const std::string& url) {
    auto parsed = WebURL::parse(url);
    if (!parsed) return {};
    auto now = clock_->wallNow();
    std::vector<HTTPCookie> out;
    {
        std::lock_guard lock(mutex_);
        // Reading purges expired cookies as a side effect, and that purge is journalled too.
        eraseLocked([&](const HTTPCookie& c) { return c.isExpired(now); });
        for (const auto& c : cookies_)
            if (matchesURL(c, *parsed)) out.push_back(c);
    }
    // Longer paths come first, and equal lengths go by earlier creation. For example "/a/b" is
    // ordered before "/". The stable sort keeps store order for exact ties.
    std::stable_sort(out.begin(), out.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
        if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
        return a.creation < b.creation;
    });
    return out;
}

std::string CookieStore::cookieHeader(const std::string& url) {
    std::string header;
    for (const auto& c : cookies(url)) {
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

bool CookieStore::setLocked(HTTPCookie cookie) {
    // Rejects a cookie whose name and value together exceed kMaxCookieBytes; callers decide
    // whether to report it.
    if (cookie.name.size() + cookie.value.size() > kMaxCookieBytes) return false;
    auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    if (it != cookies_.end()) {
        // A replacement keeps the first creation time, so its sort position and eviction age stay
        // the same.
        cookie.creation = it->creation;
        // The same cookie again changes nothing on disk.
        bool same = it->value == cookie.value && it->expires == cookie.expires && it->secure == cookie.secure &&
                    it->httpOnly == cookie.httpOnly && it->hostOnly == cookie.hostOnly && it->sameSite == cookie.sameSite;
        bool wasPersistent = it->expires.has_value();
        *it = cookie;
        if (same) return true;
        if (cookie.expires) journalLocked(json::serialize(json::object{{"set", toJson(cookie)}}));
        else if (wasPersistent) journalLocked(json::serialize(json::object{{"delete", identityJson(cookie)}}));
        return true;
    }
    // Room first: the domain's oldest, then the store's oldest.
    auto oldestWhere = [this](const std::function<bool(const HTTPCookie&)>& pick) {
        auto oldest = cookies_.end();
        for (auto c = cookies_.begin(); c != cookies_.end(); ++c)
            if (pick(*c) && (oldest == cookies_.end() || c->creation < oldest->creation)) oldest = c;
        return oldest;
    };
    auto sameDomain = [&](const HTTPCookie& c) { return c.domain == cookie.domain; };
    auto evict = [this](const HTTPCookie& victim) {
        // Copies the victim before erasing, because the reference points into the vector being
        // erased from.
        HTTPCookie key = victim;
        eraseLocked([&key](const HTTPCookie& c) { return c.sameIdentity(key); });
    };
    // Both evictions can happen for one insert: first the domain's oldest when the domain is full,
    // then the store's oldest when the store is full.
    if (std::size_t(std::count_if(cookies_.begin(), cookies_.end(), sameDomain)) >= kMaxCookiesPerDomain)
        evict(*oldestWhere(sameDomain));
    if (cookies_.size() >= kMaxCookies) evict(*oldestWhere([](const HTTPCookie&) { return true; }));
    // In the store before the journal line: a line that turns into a new snapshot holds it.
    cookies_.push_back(std::move(cookie));
    if (cookies_.back().expires) journalLocked(json::serialize(json::object{{"set", toJson(cookies_.back())}}));
    return true;
}

void CookieStore::setCookie(HTTPCookie cookie) {
    std::lock_guard lock(mutex_);
    // An already expired cookie acts as a delete of the stored cookie with the same identity.
    if (cookie.isExpired(clock_->wallNow())) {
        eraseLocked([&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    } else if (!setLocked(std::move(cookie)) && onFailure_) {
        onFailure_("cookie store: cookie over the size limit not stored");
    }
}

std::vector<HTTPCookie> CookieStore::setCookies(const std::string& url, const std::vector<std::string>& values) {
    auto parsed = WebURL::parse(url);
    if (!parsed) return {};
    auto now = clock_->wallNow();
    std::vector<HTTPCookie> accepted;
    std::lock_guard lock(mutex_);
    for (const auto& v : values) {
        auto c = parseSetCookie(v, *parsed, now);
        if (!c) continue;
        // Expired values are returned as accepted after they delete the stored cookie. Oversized
        // ones are left out of the result with no failure report.
        if (c->isExpired(now)) {
            accepted.push_back(*c);
            eraseLocked([&](const HTTPCookie& s) { return s.sameIdentity(*c); });
        } else if (setLocked(*c)) {
            accepted.push_back(std::move(*c));
        }
    }
    return accepted;
}

void CookieStore::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    // Matches by identity only, so the value and flags of `cookie` do not matter.
    eraseLocked([&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
}

}  // namespace quilvex
