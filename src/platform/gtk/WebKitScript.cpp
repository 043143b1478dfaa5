/*
 * Converts between JavaScriptCore values of WebKitGTK and the port's plain types, and builds the
 * two scripts of the message bridge. Results and message bodies become JSON text through jsonOf,
 * and scriptResult also carries an error. messageShimSource and messageRelaySource produce the
 * page-world shim and the bridge-world relay, which share one document event name. relayedMessage
 * reads back the {page, body} object the relay posts, and scriptArguments turns a JSON object into
 * a GVariant dictionary of named arguments.
 */
#include "platform/gtk/WebKitScript.h"

#include <webkit2/webkit2.h>

namespace quilvex {

// A null pointer and undefined both read as "null", as does a null result from jsc_value_to_json;
// the returned text is a copy, and the engine's string is freed here.
std::string jsonOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return "null";
    gchar* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    return text;
}

// An error wins: its domain name, code and message become the WebError, and valueJson stays unset.
// The value is released in either case.
ScriptResult scriptResult(JSCValue* value, GError* error) {
    ScriptResult r;
    if (error) {
        r.error = WebError{g_quark_to_string(error->domain), error->code, error->message};
        g_error_free(error);
    } else {
        r.valueJson = jsonOf(value);
    }
    if (value) g_object_unref(value);
    return r;
}

namespace {
// The single event name both scripts embed, so the shim and the relay always agree on it.
constexpr std::string_view kMessageEvent = "quilvex:script-message";
}

// Each name is quoted and joined, e.g. {"a", "b"} gives 'a', 'b'. The body travels as a JSON
// string in the event detail, undefined becoming null. window.webkit is defined with
// defineProperty defaults (not writable, not configurable) over frozen objects, so page code
// cannot swap the handlers.
std::string messageShimSource(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
    return "(function () {\n"
           "  var handlers = {};\n"
           "  [" + list + "].forEach(function (name) {\n"
           "    handlers[name] = Object.freeze({postMessage: function (body) {\n"
           "      var detail = JSON.stringify({name: name, body: body === undefined ? null : body});\n"
           "      document.dispatchEvent(new CustomEvent('" + std::string(kMessageEvent) + "', {detail: detail}));\n"
           "    }});\n"
           "  });\n"
           "  Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers: Object.freeze(handlers)})});\n"
           "})();\n";
}

// Ignores events whose detail is not a string, does not parse as JSON, or has no string name, and
// forwards only to names that have a handler in its own world, adding the page URL.
std::string messageRelaySource() {
    return "document.addEventListener('" + std::string(kMessageEvent) + "', function (event) {\n"
           "  if (typeof event.detail !== 'string') return;\n"
           "  var message;\n"
           "  try { message = JSON.parse(event.detail); } catch (e) { return; }\n"
           "  if (!message || typeof message.name !== 'string') return;\n"
           "  var handler = window.webkit && window.webkit.messageHandlers[message.name];\n"
           "  if (handler && typeof handler.postMessage === 'function')\n"
           "    handler.postMessage({page: location.href, body: message.body});\n"
           "});\n";
}

// Only an object whose page property is a string yields a message; the body goes through jsonOf,
// so a missing body reads as "null". Both property values are released whatever the outcome.
std::optional<ScriptMessage> relayedMessage(const std::string& name, JSCValue* value) {
    if (!value || !jsc_value_is_object(value)) return std::nullopt;
    JSCValue* page = jsc_value_object_get_property(value, "page");
    JSCValue* body = jsc_value_object_get_property(value, "body");
    std::optional<ScriptMessage> message;
    if (page && jsc_value_is_string(page)) {
        gchar* url = jsc_value_to_string(page);
        message = ScriptMessage{name, jsonOf(body), std::string(url)};
        g_free(url);
    }
    if (page) g_object_unref(page);
    if (body) g_object_unref(body);
    return message;
}

// An empty text gives null without touching JavaScriptCore.
GVariant* scriptArguments(const std::string& argumentsJson) {
    if (argumentsJson.empty()) return nullptr;
    // The engine's own JSON reader, in a context of its own that runs no page code. Made once
    // and kept: tearing a JavaScript VM down costs more than keeping it.
    static JSCContext* context = jsc_context_new();
    JSCValue* object = jsc_value_new_from_json(context, argumentsJson.c_str());
    GVariant* result = nullptr;
    // Arrays count as objects in JavaScript, so they are ruled out here. Members that are not
    // strings, booleans or numbers are skipped, and every number becomes a double, e.g.
    // {"a":1,"b":[2]} gives {'a': <1.0>}.
    if (object && jsc_value_is_object(object) && !jsc_value_is_array(object)) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        bool any = false;
        gchar** names = jsc_value_object_enumerate_properties(object);
        for (gchar** n = names; n && *n; ++n) {
            JSCValue* member = jsc_value_object_get_property(object, *n);
            GVariant* v = nullptr;
            if (jsc_value_is_string(member)) {
                gchar* s = jsc_value_to_string(member);
                v = g_variant_new_string(s);
                g_free(s);
            } else if (jsc_value_is_boolean(member)) {
                v = g_variant_new_boolean(jsc_value_to_boolean(member));
            } else if (jsc_value_is_number(member)) {
                v = g_variant_new_double(jsc_value_to_double(member));
            }
            if (v) {
                g_variant_builder_add(&builder, "{sv}", *n, v);
                any = true;
            }
            g_object_unref(member);
        }
        g_strfreev(names);
        result = g_variant_builder_end(&builder);
        // A dictionary with no members is sunk and freed so the caller gets null; a non-empty one
        // stays floating for the caller to consume.
        if (!any) {
            g_variant_unref(g_variant_ref_sink(result));
            result = nullptr;
        }
    }
    if (object) g_object_unref(object);
    return result;
}

}  // namespace quilvex
