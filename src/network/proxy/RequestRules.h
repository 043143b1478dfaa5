#pragma once
// Internal to the proxy: what a client's request may carry on to an origin - the target
// (origin form only), which headers belong to the client's own connection, and which
// methods may be sent a second time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex::proxy_detail {

// The origin-form target to forward: an origin-form target as it is; an absolute-form one
// ("http://host/p?q") reduced to its path and query when its host is the Host header's.
// nullopt for anything else ("*", authority form, another host).
std::optional<std::string> originFormTarget(std::string_view target, std::string_view host);

// Adds the field names one Connection header value lists, lower-cased, to `names`.
std::vector<std::string> connectionOptions(std::string_view connectionValue, std::vector<std::string> names = {});

// Whether a request header belongs to the client's connection alone (RFC 9110, 7.6.1):
// Connection, Keep-Alive, Proxy-Connection and the fields Connection names. A Connection
// header that names Host or the body's framing cannot take them away: the request would
// change meaning on its way.
bool isHopByHop(std::string_view name, const std::vector<std::string>& connectionOptions);

// Methods whose request may be sent twice with the effect of once (RFC 9110, 9.2.2).
bool idempotentMethod(std::string_view method);

}  // namespace quilvex::proxy_detail
