/*
 * Reads and writes the response heads that the relay passes from origin to client. findHeadEnd
 * finds where a head ends in a growing buffer. parseResponseHead turns that prefix into a
 * ResponseHead, whose headers keep their order and duplicates and are looked up by name ignoring
 * case. serializeHead writes a head back out as HTTP/1.1 with CR LF line ends, and the two
 * proxy-made error answers are built with it.
 */
#include "network/proxy/ResponseHead.h"

#include "network/http/HttpText.h"

#include <algorithm>
#include <charconv>

namespace quilvex {

using httptext::iequals;
using httptext::trim;

namespace {

// A status not listed gets an empty reason. Its status line then ends in a space, as with
// "HTTP/1.1 599 ".
const char* reasonPhrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace

// The result points into `headers`, so remove or replaceOrAdd may invalidate it.
const std::string* ResponseHead::first(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

std::vector<std::string> ResponseHead::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

void ResponseHead::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// The new header always goes last, even when the name appeared earlier.
void ResponseHead::replaceOrAdd(std::string_view name, std::string value) {
    remove(name);
    headers.emplace_back(std::string(name), std::move(value));
}

std::size_t findHeadEnd(std::string_view text, std::size_t from) {
    // Example: in "HTTP/1.1 200 OK\r\n\r\n" the first LF is at 16, the CR at 17 is skipped and the
    // LF at 18 ends the head, so 19 is returned. A "\n\r\n" ending is accepted too.
    for (auto lf = text.find('\n', from); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
        auto next = lf + 1;
        if (next < text.size() && text[next] == '\r') ++next;
        if (next < text.size() && text[next] == '\n') return next + 1;
    }
    return std::string_view::npos;
}

std::optional<ResponseHead> parseResponseHead(std::string_view text) {
    std::vector<std::string_view> lines;
    // For "HTTP/1.1 200 OK\r\n\r\n" the lines are the status line, "" and "". The piece after the
    // last LF is always kept.
    for (std::size_t pos = 0;;) {
        auto next = text.find('\n', pos);
        auto line = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    // A status line with no LF after it is refused. "HTTP/1.1 204\r\n" gives two lines and passes.
    if (lines.size() < 2) return std::nullopt;

    std::vector<std::string_view> fields;
    // Runs of spaces yield no empty fields. The `<=` lets the last field be read when no space
    // follows it.
    for (std::size_t pos = 0; pos <= lines[0].size();) {
        auto next = lines[0].find(' ', pos);
        if (next == std::string_view::npos) next = lines[0].size();
        if (next > pos) fields.push_back(lines[0].substr(pos, next - pos));
        pos = next + 1;
    }
    // "HTTP/1.1 200" with an empty reason phrase is a valid status line.
    if (fields.size() < 2 || !fields[0].starts_with("HTTP/")) return std::nullopt;
    unsigned status = 0;
    auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
    // The code must be exactly three digits and at least 100, so "20", "2000" and "099" all fail.
    if (ec != std::errc() || p != fields[1].data() + fields[1].size() || fields[1].size() != 3 || status < 100)
        return std::nullopt;

    ResponseHead head;
    head.status = status;
    // Only the exact text "HTTP/1.0" counts; any other version is treated as 1.1.
    head.http10 = fields[0] == "HTTP/1.0";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        if (line.empty()) continue;
        // A stray CR or NUL, or an obsolete continuation line, would read differently to the
        // next parser down the line.
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return std::nullopt;
        if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = trim(line.substr(0, colon));
        if (name.empty()) continue;
        // Name and value are both trimmed, so "Foo :  bar" becomes ("Foo", "bar").
        head.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

std::string serializeHead(const ResponseHead& head) {
    // The line always says HTTP/1.1, whatever http10 says.
    std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " + reasonPhrase(head.status) + "\r\n";
    for (const auto& [k, v] : head.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string proxyErrorResponse(std::string_view code) {
    ResponseHead head;
    // Content-Length 0 and Connection close tell the client that no body follows and that the
    // connection ends.
    head.status = 599;
    head.headers = {{"X-Proxy-Error", std::string(code)}, {"Content-Length", "0"}, {"Connection", "close"}};
    return serializeHead(head);
}

std::string badGatewayResponse() {
    ResponseHead head;
    head.status = 502;
    head.headers = {{"Content-Length", "0"}, {"Connection", "close"}};
    return serializeHead(head);
}

}  // namespace quilvex
