#include "platform/gtk/WebKitScript.h"

#include <webkit2/webkit2.h>

namespace quilvex {

std::string jsonOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return "null";
    gchar* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    return text;
}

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

GVariant* scriptArguments(const std::string& argumentsJson) {
    if (argumentsJson.empty()) return nullptr;
    // The engine's own JSON reader, in a context of its own that runs no page code. Made once
    // and kept: tearing a JavaScript VM down costs more than keeping it.
    static JSCContext* context = jsc_context_new();
    JSCValue* object = jsc_value_new_from_json(context, argumentsJson.c_str());
    GVariant* result = nullptr;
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
        if (!any) {
            g_variant_unref(g_variant_ref_sink(result));
            result = nullptr;
        }
    }
    if (object) g_object_unref(object);
    return result;
}

}  // namespace quilvex
