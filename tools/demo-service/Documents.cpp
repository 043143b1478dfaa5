/*
 * Reads and writes the demo service's form bodies and JSON documents with Boost.URL and
 * Boost.JSON. Incoming data gets validated and decoded into plain maps and structs. Outgoing
 * documents are built as JSON objects and serialized.
 */
#include "Documents.h"

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace quilvex::demo {
namespace json = boost::json;
namespace urls = boost::urls;

std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
    // parse_query checks the escapes first, because params_view itself does not report bad input.
    if (!urls::parse_query(body)) return std::nullopt;
    urls::encoding_opts form;
    form.space_as_plus = true;
    std::map<std::string, std::string> out;
    // Keys and values arrive decoded with "+" as a space. Assigning into the map lets a repeated
    // name's last value win.
    for (auto param : urls::params_view(body, form)) out[param.key] = param.value;
    return out;
}

std::string percentEncode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::optional<SignedDeviceReport> parseDeviceReport(std::string_view body) {
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const auto& o = doc.as_object();
    SignedDeviceReport r;
    for (auto [key, out] : {std::pair{"devUUID", &r.report.devUUID}, std::pair{"appVersion", &r.report.appVersion},
                            std::pair{"details", &r.report.details}, std::pair{"sig", &r.sig}}) {
        auto* v = o.if_contains(key);
        // Every one of the four string members is required. A missing or non-string member rejects
        // the whole body, and members not listed here are ignored.
        if (!v || !v->is_string()) return std::nullopt;
        *out = std::string(v->as_string());
    }
    auto* ts = o.if_contains("ts");
    // A number with a fraction, or one above the int64 range, is stored by Boost.JSON as a double
    // or uint64 and is rejected here.
    if (!ts || !ts->is_int64()) return std::nullopt;
    r.report.ts = ts->as_int64();
    return r;
}

std::string hostConfigurationDocument(std::string_view host) {
    json::object value{{"stringValue", host}};
    json::object doc{{"ServerAlias", json::object{{"arrayValue", json::object{{"values", json::array{value}}}}}}};
    return json::serialize(doc);
}

std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
    json::object o;
    for (const auto& [k, v] : members) o[k] = v;
    return json::serialize(o);
}

std::string deploymentJson(const DeploymentDocument& doc) {
    json::object o;
    // boost::json::object keeps insertion order, so the file lists strings, then lists, then
    // numbers. A repeated key keeps its first place and takes its last value.
    for (const auto& [k, v] : doc.strings) o[k] = v;
    for (const auto& [k, list] : doc.lists) {
        json::array a;
        for (const auto& v : list) a.emplace_back(v);
        o[k] = std::move(a);
    }
    for (const auto& [k, v] : doc.numbers) o[k] = v;
    // One member per line, so a newcomer can read and edit the file.
    std::string out = "{\n";
    bool first = true;
    for (const auto& [k, v] : o) {
        if (!first) out += ",\n";
        first = false;
        // Each key is serialized as a JSON value so it gets quotes and escapes.
        out += "  " + json::serialize(json::value(k)) + ": " + json::serialize(v);
    }
    out += "\n}\n";
    return out;
}

}  // namespace quilvex::demo
