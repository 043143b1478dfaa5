/*
 * Builds the demo site's pages as HTML strings from fixed English and Chinese text pairs, and
 * returns the fixed stylesheet and script those pages link to. Every localised page is head(), a
 * body, then footer(). navigationPage also inserts navBar, which walks the same five-entry
 * navigation table that supplies the page body. Values that come from outside (user name, error,
 * redirect target, cookie names and values, host) go through htmlEscape, while the fixed texts are
 * inserted as they stand. The script drives the connect button by fetching a tunnel configuration
 * and posting messages to a page handler, and only logs to the console when no handler exists.
 */
#include "SitePages.h"

#include "web/site/ServiceSite.h"

#include <array>

namespace quilvex::demo {

namespace {

// Calling it with Lang::zh yields `zh`, and any other value yields `en`. Both views point at
// string literals, so returned views stay valid for the whole run.
struct Text {
    std::string_view en, zh;
    std::string_view operator()(Lang l) const { return l == Lang::zh ? zh : en; }
};

constexpr Text kTitle{"Quilvex demo service", "Quilvex 演示服务"};
constexpr Text kConnect{"Connect", "连接"};
constexpr Text kDisconnect{"Disconnect", "断开"};
constexpr Text kConnectFailed{"Connecting failed:", "连接失败:"};
constexpr Text kLogin{"Log in", "登录"};
constexpr Text kLogout{"Log out", "退出"};
constexpr Text kUser{"User name", "用户名"};
constexpr Text kPassword{"Password", "密码"};
constexpr Text kWelcome{"Signed in as", "已登录:"};
constexpr Text kLocation{"Location", "位置"};
constexpr Text kSwitching{"Switching location…", "正在切换位置…"};
constexpr Text kVersion{"App version", "应用版本"};
constexpr Text kIntro{"A stand-in for the Quilvex service on this machine. Nothing here leaves loopback.",
                      "在本机上代替 Quilvex 服务的演示站点。所有流量都只在本机回环地址上。"};
constexpr Text kCookies{"Cookies of this request", "本次请求携带的 Cookie"};

// One entry of the navigation bar: its site path, its link label, and the paragraph that becomes
// the body of its page.
struct NavEntry {
    std::string_view path;
    Text label;
    Text body;
};

// The table is built once, on the first call. Index 0 is the main page, which homePage uses for
// its button label and navigationPage uses as its fallback.
const std::array<NavEntry, 5>& navigation() {
    static const std::array<NavEntry, 5> entries{{
        {site::kMainPage, {"VPN", "VPN"}, {"Press the button to connect or disconnect.", "按下按钮以连接或断开。"}},
        {site::kShopPage, {"Shop", "商店"}, {"Plans: 1 month, 1 year. This demo sells nothing.", "套餐:一个月、一年。本演示不出售任何东西。"}},
        {site::kAccountPage, {"My account", "我的账户"}, {"Your demo account. Subscription: active.", "您的演示账户。订阅:有效。"}},
        {site::kContactPage, {"Contact us", "联系我们"}, {"Write to support@quilvex.example.", "请写信至 support@quilvex.example。"}},
        {site::kReferralPage, {"Referral", "推荐"}, {"Invite a friend with code DEMO-1234.", "使用邀请码 DEMO-1234 邀请朋友。"}},
    }};
    return entries;
}

// Opens every localised page. It sets the html lang attribute to "zh-CN" or "en", escapes the
// title, and links the stylesheet and script at fixed absolute paths.
std::string head(Lang lang, std::string_view title) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"";
    out += lang == Lang::zh ? "zh-CN" : "en";
    out += "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
    out += htmlEscape(title);
    out += "</title>\n<link rel=\"stylesheet\" href=\"/wp-content/demo/site.css\">\n"
           "<script src=\"/wp-content/demo/site.js\"></script>\n</head>\n<body>\n";
    return out;
}

// The entry whose path equals `current` gets class "current", which siteCss shows in bold white.
// The language links are bare query strings, so they reload the same path with "?lang=…", which
// pickLang checks before the header.
std::string navBar(Lang lang, std::string_view current) {
    std::string out = "<nav class=\"nav-bar\">\n";
    for (const auto& e : navigation()) {
        out += "  <a href=\"";
        out += e.path;
        out += e.path == current ? "\" class=\"current\">" : "\">";
        out += e.label(lang);
        out += "</a>\n";
    }
    out += "  <a href=\"?lang=en\" class=\"lang\">English</a> <a href=\"?lang=zh\" class=\"lang\">中文</a>\n"
           "  <a href=\"/index.php/logout/\" class=\"logout\">";
    out += kLogout(lang);
    out += "</a>\n</nav>\n";
    return out;
}

// The version span shows "-" until the script's setAppVersion replaces its text.
std::string footer(Lang lang) {
    std::string out = "<footer><span>";
    out += kVersion(lang);
    out += ": <span id=\"app-version\">-</span></span></footer>\n</body>\n</html>\n";
    return out;
}

}  // namespace

// Walks the query one '&'-separated item at a time, and the first item that is exactly "lang=zh"
// or "lang=en" wins. So "a=1&lang=zh" gives zh, while "lang=ZH" or "lang=zh-CN" are skipped. With
// no match, an Accept-Language such as "zh-TW,en" gives zh, and anything else, including an empty
// one, gives en.
Lang pickLang(std::string_view query, std::string_view acceptLanguage) {
    for (std::string_view q = query; !q.empty();) {
        auto amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        if (item == "lang=zh") return Lang::zh;
        if (item == "lang=en") return Lang::en;
        // With no '&' left, the last item has been seen and q becomes empty, which ends the loop.
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    return acceptLanguage.starts_with("zh") ? Lang::zh : Lang::en;
}

// A logged-in visitor gets a button to the main page, labelled with navigation entry 0's label.
// Anyone else gets a "Log in" button to the login page.
std::string homePage(Lang lang, bool loggedIn) {
    std::string out = head(lang, kTitle(lang));
    out += "<main class=\"home\">\n<h1>";
    out += kTitle(lang);
    out += "</h1>\n<p>";
    out += kIntro(lang);
    out += "</p>\n<p><a class=\"button\" href=\"";
    out += loggedIn ? site::kMainPage : site::kLoginPage;
    out += "\">";
    out += loggedIn ? navigation()[0].label(lang) : kLogin(lang);
    out += "</a></p>\n</main>\n";
    out += footer(lang);
    return out;
}

// The error paragraph appears only for a non-empty error. `redirectTo` is escaped into a hidden
// field, so the form posts it back unchanged along with "log" (prefilled "demo") and "pwd".
std::string loginPage(Lang lang, std::string_view error, std::string_view redirectTo) {
    std::string out = head(lang, kLogin(lang));
    out += "<main class=\"login\">\n<h1>";
    out += kLogin(lang);
    out += "</h1>\n";
    if (!error.empty()) out += "<p class=\"error\">" + htmlEscape(error) + "</p>\n";
    out += "<form method=\"post\" action=\"";
    out += site::kLoginPage;
    out += "\">\n<label>";
    out += kUser(lang);
    out += " <input name=\"log\" autocomplete=\"username\" value=\"demo\"></label>\n<label>";
    out += kPassword(lang);
    out += " <input name=\"pwd\" type=\"password\" autocomplete=\"current-password\"></label>\n"
           "<input type=\"hidden\" name=\"redirect_to\" value=\"";
    out += htmlEscape(redirectTo);
    out += "\">\n<button type=\"submit\">";
    out += kLogin(lang);
    out += "</button>\n</form>\n</main>\n";
    out += footer(lang);
    return out;
}

// An unknown path falls back to entry 0. The loop keeps scanning after a match, so if two entries
// shared a path, the later one would win. The title reads "label – site title".
std::string navigationPage(Lang lang, std::string_view path, std::string_view user) {
    const NavEntry* entry = &navigation()[0];
    for (const auto& e : navigation())
        if (e.path == path) entry = &e;
    std::string out = head(lang, std::string(entry->label(lang)) + " – " + std::string(kTitle(lang)));
    out += navBar(lang, entry->path);
    out += "<main>\n<p class=\"user\">";
    out += kWelcome(lang);
    out += " " + htmlEscape(user) + "</p>\n<h1>";
    out += entry->label(lang);
    out += "</h1>\n<p>";
    out += entry->body(lang);
    out += "</p>\n";
    // Only the main page gets the connect button. Its data- attributes carry the localised
    // connect, disconnect and failure texts that the script swaps in, so the script itself holds
    // no language text.
    if (entry->path == site::kMainPage) {
        out += "<button id=\"";
        out += site::kConnectButtonId;
        out += "\" class=\"";
        out += site::kConnectButtonClass;
        out += "\" data-connect=\"";
        out += kConnect(lang);
        out += "\" data-disconnect=\"";
        out += kDisconnect(lang);
        out += "\" data-failed=\"";
        out += kConnectFailed(lang);
        out += "\">";
        out += kConnect(lang);
        out += "</button>\n<p class=\"error\" id=\"connect-error\" hidden></p>\n<p class=\"location\">";
        out += kLocation(lang);
        out += ": <span id=\"location\" data-switching=\"";
        out += kSwitching(lang);
        out += "\">-</span></p>\n";
    }
    out += "</main>\n";
    out += footer(lang);
    return out;
}

// Cookies are listed in the order given, with every name and every shown value escaped.
std::string cookiesPage(Lang lang, const std::vector<std::pair<std::string, std::string>>& cookies,
                        std::string_view loginCookieName) {
    std::string out = head(lang, kCookies(lang));
    out += "<main>\n<h1>";
    out += kCookies(lang);
    out += "</h1>\n<ul id=\"cookies\">\n";
    for (const auto& [name, value] : cookies) {
        out += "<li><b>" + htmlEscape(name) + "</b>";
        // The login cookie is a credential: its value is never shown.
        if (name != loginCookieName) out += " = " + htmlEscape(value);
        out += "</li>\n";
    }
    // The two buttons call script functions that post storeCookie and removeCookie messages; in a
    // plain browser these only log.
    out += "</ul>\n<button onclick=\"demoStoreCookie()\">storeCookie</button>\n"
           "<button onclick=\"demoRemoveCookie()\">removeCookie</button>\n</main>\n";
    out += footer(lang);
    return out;
}

// Not localised and without the site stylesheet. The escaped host appears both in the title and in
// the body.
std::string originDnsErrorPage(std::string_view host) {
    std::string out = "<!DOCTYPE html>\n<html><head><title>";
    out += htmlEscape(host);
    out += " | 1016: Origin DNS error</title></head>\n<body>\n<h1>Error 1016</h1>\n"
           "<h2>Origin DNS error</h2>\n<p>The CDN could not resolve the origin of ";
    out += htmlEscape(host);
    out += ".</p>\n</body></html>\n";
    return out;
}

// The #connect-button rule and the button-connect and button-disconnect classes match the id and
// class names the script writes. Without them, the button loses its shape and colours.
std::string_view siteCss() {
    return R"CSS(body { font-family: system-ui, "Noto Sans CJK SC", sans-serif; margin: 0; color: #1d2733; background: #f4f6f9; }
main { max-width: 40rem; margin: 2rem auto; padding: 1.5rem; background: #fff; border-radius: 8px; }
.nav-bar { display: flex; gap: 1rem; padding: .8rem 1.5rem; background: #1d2733; }
.nav-bar a { color: #cfd8e3; text-decoration: none; }
.nav-bar a.current { color: #fff; font-weight: bold; }
.nav-bar .lang { margin-left: auto; }
#connect-button { font-size: 1.2rem; padding: .8rem 2.5rem; border: 0; border-radius: 2rem; color: #fff; cursor: pointer; }
.button-connect { background: #1f8a4c; }
.button-disconnect { background: #b3261e; }
.button { display: inline-block; padding: .6rem 1.5rem; background: #1f5fa8; color: #fff; border-radius: 4px; text-decoration: none; }
.error { color: #b3261e; }
label { display: block; margin: .6rem 0; }
footer { text-align: center; color: #6b7785; font-size: .85rem; padding: 1rem; }
)CSS";
}

// On DOMContentLoaded the script asks for the app version. On pages with the connect button, it
// also asks checkHasTunnel and fetches the location. A click while the button shows "disconnect"
// only posts discClicked. Otherwise the click shows the switching text and fetches
// /wp-json/demo/tunnel. On success it flips the button and posts addTunnelConf with the JSON. On
// an HTTP error or a network failure it reverts the button, refetches the location and shows the
// failure text with the status and body.
std::string_view siteScript() {
    return R"JS(// The page side of the client's script messages. In a plain browser the messages only go
// to the console, so the site can be looked at without the client.
function demoPost(name, body) {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
  if (h) h.postMessage(body === undefined ? "" : body); else console.log("message", name, body);
}
function demoButton() { return document.getElementById("connect-button"); }
function demoShowConnected(on) {
  var b = demoButton();
  if (!b) return;
  b.className = on ? "button-disconnect" : "button-connect";
  b.textContent = on ? b.dataset.disconnect : b.dataset.connect;
}
function setTunnelStatus(on) { demoShowConnected(!!on); }
function setAppVersion(v) { var e = document.getElementById("app-version"); if (e) e.textContent = v; }
function op_click_disconn() { demoShowConnected(false); }
function locationDispTransion() {
  var e = document.getElementById("location");
  if (e) e.textContent = e.dataset.switching;
}
function update_country_disp() {
  fetch("/wp-json/demo/location", {credentials: "same-origin"})
    .then(function (r) { return r.json(); })
    .then(function (j) { var e = document.getElementById("location"); if (e) e.textContent = j.location; })
    .catch(function () {});
}
// What went wrong with a connect, under the button ("" hides it).
function demoShowError(text) {
  var e = document.getElementById("connect-error");
  if (!e) return;
  e.textContent = text;
  e.hidden = !text;
}
function demoConnectClicked() {
  var b = demoButton();
  if (b.className === "button-disconnect") { demoPost("discClicked", ""); return; }
  demoShowError("");
  locationDispTransion();
  fetch("/wp-json/demo/tunnel", {credentials: "same-origin"})
    .then(function (r) {
      if (r.ok) return r.json();
      return r.text().then(function (t) { throw new Error(r.status + " " + (t || r.statusText)); });
    })
    .then(function (conf) { demoShowConnected(true); demoPost("addTunnelConf", conf); })
    .catch(function (e) {
      op_click_disconn();
      update_country_disp();
      demoShowError(b.dataset.failed + " " + (e && e.message ? e.message : String(e)));
    });
}
function demoStoreCookie() {
  demoPost("storeCookie", {name: "demo_note", value: "stored-by-page", expires: "", path: "/",
                           secure: "TRUE", domain: location.hostname});
}
function demoRemoveCookie() { demoPost("removeCookie", "demo_note"); }
document.addEventListener("DOMContentLoaded", function () {
  var b = demoButton();
  if (b) b.addEventListener("click", demoConnectClicked);
  demoPost("retrieveAppVersion", "");
  if (b) { demoPost("checkHasTunnel", ""); update_country_disp(); }
});
)JS";
}

}  // namespace quilvex::demo
