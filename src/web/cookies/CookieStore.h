#pragma once
// The shared cookie storage of the web front end (the platform's HTTP cookie storage on the
// original system): cookies from "Set-Cookie" fields, matched by URL, expired on time, deleted
// on request, and kept across launches in one JSON file (0600, replaced atomically on every
// change). Session cookies (no expiry) live in memory only.
//
// Thread-safe: the scheme handler stores cookies from its session thread while the main
// thread reads them.
#include "platform/Clock.h"
#include "web/cookies/HTTPCookie.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

class CookieStore {
public:
    // Bounds after RFC 6265's minimums (6.1): a cookie whose name and value exceed 4096 bytes
    // is not stored; beyond 50 cookies of one domain, or 3000 in all, the oldest goes.
    static constexpr std::size_t kMaxCookieBytes = 4096;
    static constexpr std::size_t kMaxCookiesPerDomain = 50;
    static constexpr std::size_t kMaxCookies = 3000;

    // The file is a snapshot plus a journal beside it ("<file>.journal", one line per change):
    // a change appends one line, and the snapshot is rewritten only once the journal has grown
    // as long as the store (and at load).
    // `file` absent: memory only. An unreadable or malformed file starts an empty store (and
    // is replaced at the first change). `onFailure` gets one short line for an absorbed failure.
    CookieStore(std::optional<std::filesystem::path> file, std::shared_ptr<const Clock> clock,
                std::function<void(const std::string&)> onFailure = nullptr);

    // "<dataDir>/Cookies.json".
    static std::filesystem::path defaultFile(const std::filesystem::path& dataDir);

    // Every cookie, expired ones included, in storage order.
    std::vector<HTTPCookie> allCookies() const;
    // The cookies a request to `url` sends, in the order of RFC 6265 section 5.4 (longer paths
    // first, then earlier creation). Expired cookies are removed and not returned.
    std::vector<HTTPCookie> cookies(const std::string& url);
    // The "Cookie" field value for `url` ("" when none).
    std::string cookieHeader(const std::string& url);
    // Stores what a response from `url` with these "Set-Cookie" values stores; returns the
    // cookies that were accepted (an expired one deletes its stored twin).
    std::vector<HTTPCookie> setCookies(const std::string& url, const std::vector<std::string>& setCookieValues);
    // Adds or replaces (same name, domain, path; the creation time is kept).
    void setCookie(HTTPCookie cookie);
    // Removes the cookie with the same name, domain and path.
    void deleteCookie(const HTTPCookie& cookie);

    // Cookies whose domain/path/secure rules let them go to `url` (no expiry check, no order).
    static bool matchesURL(const HTTPCookie& cookie, const WebURL& url);

private:
    // Stores `cookie` (a persistent one is journalled); false when it is over the size bound.
    bool setLocked(HTTPCookie cookie);
    // Removes the cookies `doomed` picks; persistent ones are journalled.
    void eraseLocked(const std::function<bool(const HTTPCookie&)>& doomed);
    void journalLocked(const std::string& line);
    void saveLocked();
    void load();

    std::optional<std::filesystem::path> file_;
    std::shared_ptr<const Clock> clock_;
    std::function<void(const std::string&)> onFailure_;
    mutable std::mutex mutex_;
    std::vector<HTTPCookie> cookies_;
    std::size_t journalLines_ = 0;
    bool snapshotOnDisk_ = false;  // the journal only makes sense beside a snapshot
    bool loading_ = false;  // replaying the file: nothing is journalled
};

}  // namespace quilvex
