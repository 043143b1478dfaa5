#pragma once
// The relay's rewrites that keep the web view inside the application: redirect targets and
// JSON redirects on the service host move to the service scheme, and a 302 becomes a page.
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// The custom URL scheme of the web front end; as long as "https" so it can replace it in place.
inline constexpr std::string_view kServiceScheme = "qlvxs";

// Whether `url` is an "https" URL whose parsed host is `serviceHost` (letter case ignored, no
// user information, no port other than 443). A string prefix is not enough:
// "https://svc.test.evil.example/" and "https://svc.test@evil.example/" are other hosts.
bool isServiceHostUrl(std::string_view url, std::string_view serviceHost);

// {"result":"success","redirect":"https://<serviceHost>/..."}: every "https://" of "redirect"
// becomes the service scheme. nullopt when the body has another shape, does not parse, or the
// redirect leads to another host.
std::optional<std::string> rewriteJsonRedirect(std::string_view body, std::string_view serviceHost);

// The 302 target as the web view should load it: an https URL on the service host moved to the
// service scheme, "redirect_to" query items removed, a trailing "?" dropped.
std::string rewriteRedirectTarget(std::string_view location, std::string_view serviceHost);

// The page that navigates to `url`. The url is escaped for a JavaScript string inside an HTML
// script element; a target that is not http, https or the service scheme (javascript:, data:)
// becomes "about:blank", since navigating to it would run the origin's script in our page.
std::string redirectPage(std::string_view url);

}  // namespace quilvex
