#include "web/cookies/CookieStore.h"

#include "platform/Files.h"
#include "web/cache/MimeTypes.h"
#include "web/site/ServiceSite.h"

#include <boost/json.hpp>

#include <algorithm>

namespace quilvex {

namespace json = boost::json;
using namespace std::chrono;

namespace {

constexpr int kFileVersion = 1;

long long toMillis(HTTPCookie::Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
HTTPCookie::Time fromMillis(long long ms) { return HTTPCookie::Time(duration_cast<system_clock::duration>(milliseconds(ms))); }

// The custom scheme stands in for https, so its pages get secure cookies.
bool isSecureScheme(const std::string& scheme) { return scheme == "https" || scheme == site::kServiceScheme; }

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
    load();
}

std::filesystem::path CookieStore::defaultFile(const std::filesystem::path& dataDir) { return dataDir / "Cookies.json"; }

void CookieStore::load() {
    if (!file_) return;
    auto text = readFile(*file_);
    if (!text) return;  // no file yet
    boost::system::error_code ec;
    json::value doc = json::parse(*text, ec);
    const json::array* list = nullptr;
    if (!ec && doc.is_object())
        if (auto* c = doc.as_object().if_contains("cookies")) list = c->if_array();
    if (!list) {
        if (onFailure_) onFailure_("cookie store: unreadable file, starting empty");
        return;
    }
    auto now = clock_->wallNow();
    for (const auto& v : *list)
        if (auto c = fromJson(v); c && c->expires && !c->isExpired(now)) setLocked(std::move(*c));
}

void CookieStore::saveLocked() {
    if (!file_) return;
    json::array list;
    for (const auto& c : cookies_)
        if (c.expires) list.push_back(toJson(c));
    json::object doc;
    doc["version"] = kFileVersion;
    doc["cookies"] = std::move(list);
    if (!writeFileAtomically(*file_, json::serialize(doc), 0600) && onFailure_)
        onFailure_("cookie store: cannot write its file");
}

std::vector<HTTPCookie> CookieStore::allCookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
}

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
        auto before = cookies_.size();
        std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.isExpired(now); });
        if (cookies_.size() != before) saveLocked();
        for (const auto& c : cookies_)
            if (matchesURL(c, *parsed)) out.push_back(c);
    }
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

void CookieStore::setLocked(HTTPCookie cookie) {
    auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    if (it != cookies_.end()) {
        cookie.creation = it->creation;
        *it = std::move(cookie);
    } else {
        cookies_.push_back(std::move(cookie));
    }
}

void CookieStore::setCookie(HTTPCookie cookie) {
    std::lock_guard lock(mutex_);
    if (cookie.isExpired(clock_->wallNow())) {
        std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    } else {
        setLocked(std::move(cookie));
    }
    saveLocked();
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
        accepted.push_back(*c);
        if (c->isExpired(now))
            std::erase_if(cookies_, [&](const HTTPCookie& s) { return s.sameIdentity(*c); });
        else
            setLocked(std::move(*c));
    }
    if (!accepted.empty()) saveLocked();
    return accepted;
}

void CookieStore::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    auto before = cookies_.size();
    std::erase_if(cookies_, [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    if (cookies_.size() != before) saveLocked();
}

}  // namespace quilvex
