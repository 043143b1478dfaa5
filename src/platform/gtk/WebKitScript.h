#pragma once
// Script values between WebKitGTK and the WebView port: results and message bodies as JSON
// text, and the named arguments of an async function call.
#include "platform/WebView.h"

#include <string>

typedef struct _JSCValue JSCValue;
typedef struct _GError GError;
typedef struct _GVariant GVariant;

namespace quilvex {

// The value as JSON text; "null" for undefined or a value JSON cannot hold.
std::string jsonOf(JSCValue* value);
// Takes ownership of both (either may be null).
ScriptResult scriptResult(JSCValue* value, GError* error);
// A floating a{sv} of the JSON object's members (strings, numbers, booleans); null when there
// are none or the text is no object.
GVariant* scriptArguments(const std::string& argumentsJson);

}  // namespace quilvex
