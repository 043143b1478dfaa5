#pragma once
// The demo site's HTML, CSS and script, in English and Chinese. Plain text builders: no I/O.
#include "network/http/HttpText.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvex::demo {

enum class Lang { en, zh };

// "zh" from a "lang" query value, else from an Accept-Language header starting with "zh".
Lang pickLang(std::string_view query, std::string_view acceptLanguage);

using httptext::htmlEscape;

// The landing page ("/"): what the demo is, and a link to log in or to the main page.
std::string homePage(Lang lang, bool loggedIn);
// The login form, posting "log" and "pwd" (and "redirect_to") to the login page.
std::string loginPage(Lang lang, std::string_view error, std::string_view redirectTo);
// One of the five pages of the navigation bar; `path` is its site path.
std::string navigationPage(Lang lang, std::string_view path, std::string_view user);
// Shows the cookies the request carried (names only for the login cookie).
std::string cookiesPage(Lang lang, const std::vector<std::pair<std::string, std::string>>& cookies,
                        std::string_view loginCookieName);
// The CDN's "Error 1016: Origin DNS error" page.
std::string originDnsErrorPage(std::string_view host);

std::string_view siteCss();
std::string_view siteScript();

}  // namespace quilvex::demo
