#pragma once
// Script values between WebKitGTK and the WebView port: results and message bodies as JSON
// text, and the named arguments of an async function call.
#include "platform/WebView.h"

#include <optional>
#include <string>
#include <vector>

typedef struct _JSCValue JSCValue;
typedef struct _GError GError;
typedef struct _GVariant GVariant;

namespace quilvex {

// The value as JSON text; "null" for undefined or a value JSON cannot hold.
std::string jsonOf(JSCValue* value);
// Takes ownership of both (either may be null).
ScriptResult scriptResult(JSCValue* value, GError* error);
// How a page's messages reach the program, so that only the main frame's page is heard and
// it is known which page spoke (WebKit says neither). The handlers are registered in a script
// world of our own that no page script can reach; in the main frame only, a shim in the page's
// world gives the page window.webkit.messageHandlers.<name>.postMessage(body) and hands each
// message to a relay in our world as an event on the page's own document, which no document of
// another origin (a foreign frame) can reach. The relay posts {page: location.href, body}.
inline constexpr const char* kBridgeWorld = "quilvex-bridge";
// The page-side shim for the handlers of these names.
std::string messageShimSource(const std::vector<std::string>& names);
// The relay in kBridgeWorld.
std::string messageRelaySource();
// The message the relay posted; nothing when the value is not of its shape.
std::optional<ScriptMessage> relayedMessage(const std::string& name, JSCValue* value);

// A floating a{sv} of the JSON object's members (strings, numbers, booleans); null when there
// are none or the text is no object.
GVariant* scriptArguments(const std::string& argumentsJson);

}  // namespace quilvex
