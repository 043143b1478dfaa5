#pragma once
// The JSON documents and form bodies the demo service reads and writes. Boost.JSON and
// Boost.URL stay in Documents.cpp.
#include "web/site/DeviceReport.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex::demo {

// Fields of an application/x-www-form-urlencoded body or a query ("+" is a space); the last
// of repeated names wins. nullopt for a malformed escape.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body);

// Percent-encodes everything but unreserved characters (for a query value).
std::string percentEncode(std::string_view text);

// A device report body: "devUUID", "ts" (integer), "appVersion", "details" as strings, and
// "sig"; nullopt when the body is not such an object.
struct SignedDeviceReport {
    site::DeviceReport report;
    std::string sig;
};
std::optional<SignedDeviceReport> parseDeviceReport(std::string_view body);

// {"ServerAlias": {"arrayValue": {"values": [{"stringValue": host}]}}}
std::string hostConfigurationDocument(std::string_view host);

// A JSON object of string members, in the given order.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// The client's deployment file. Lists and the port are written as JSON lists and a number.
struct DeploymentDocument {
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::vector<std::pair<std::string, int>> numbers;
};
std::string deploymentJson(const DeploymentDocument& doc);

}  // namespace quilvex::demo
