#pragma once
// What the client and the service's web site rely on from each other: page paths, cookies,
// request headers, script messages and page functions, redirects, the device report and the
// host configuration API. The site itself is outside the client.
#include <array>
#include <string_view>

namespace quilvex::site {

// The custom scheme every service page loads under; five letters, so it can stand in for
// "https" in place.
inline constexpr std::string_view kServiceScheme = "qlvxs";

// Pages.
inline constexpr std::string_view kLoginPage = "/index.php/login/";
inline constexpr std::string_view kMainPage = "/index.php/QUILVEX/";
inline constexpr std::string_view kShopPage = "/index.php/shop/";
inline constexpr std::string_view kAccountPage = "/index.php/my-account/";
inline constexpr std::string_view kContactPage = "/index.php/contactus/";
inline constexpr std::string_view kReferralPage = "/index.php/referral/";

// Login state: a cookie with this name prefix and an expiry date.
inline constexpr std::string_view kLoginCookiePrefix = "wordpress_logged_in_";

// Request headers and the device cookie added to every proxied page request.
inline constexpr std::string_view kTimestampHeader = "X-Quilvex-Ts";
inline constexpr std::string_view kSignatureHeader = "X-Quilvex-Sig";
inline constexpr std::string_view kVPNFlagHeader = "X-VPN-Flag";
inline constexpr std::string_view kDeviceCookie = "uuid";

// Script messages the pages send, in the order they are registered.
inline constexpr std::array<std::string_view, 12> kScriptMessages = {
    "addTunnelConf", "discClicked", "storeCookie", "removeCookie", "debugLog", "retrieveAppVersion",
    "checkHasTunnel", "openInSystemBrowser", "noLocUpdate", "testStalePage", "updateIPLocation",
    "updateDeviceInfo"};
// Keys of the "addTunnelConf" body; the endpoint is host ":" port.
inline constexpr std::array<std::string_view, 4> kTunnelConfKeys = {"privateKey", "address", "publicKey", "endpoint"};

// Page functions the client calls after a connection change, and the connect button.
inline constexpr std::string_view kSetTunnelStatus = "setTunnelStatus";
inline constexpr std::string_view kSetAppVersion = "setAppVersion";
inline constexpr std::string_view kUpdateCountryDisp = "update_country_disp";
inline constexpr std::string_view kOpClickDisconn = "op_click_disconn";
inline constexpr std::string_view kLocationDispTransion = "locationDispTransion";
inline constexpr std::string_view kConnectButtonId = "connect-button";
inline constexpr std::string_view kConnectButtonClass = "button-connect";
inline constexpr std::string_view kDisconnectButtonClass = "button-disconnect";

// Redirects: a 302 "Location" loses its "redirect_to" query item; a JSON answer redirects
// when "result" is "success" and "redirect" begins with "https://".
inline constexpr std::string_view kRedirectToQueryItem = "redirect_to";
inline constexpr std::string_view kJsonRedirectResult = "success";
inline constexpr std::string_view kJsonRedirectPrefix = "https://";

// The device report: POST with a JSON body of these keys; the answer is not used.
inline constexpr std::string_view kDeviceReportPath = "/wp-json/device/updater";
inline constexpr std::array<std::string_view, 5> kDeviceReportKeys = {"devUUID", "ts", "appVersion", "details", "sig"};

// The host configuration API: GET on the configuration server; a 200 answer carries the host
// at "ServerAlias" → "arrayValue" → "values"[0] → "stringValue".
inline constexpr std::string_view kConfigApiPath = "/api/config";

}  // namespace quilvex::site
