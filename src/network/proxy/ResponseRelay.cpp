#include "network/proxy/ResponseRelay.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quilvex {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::size_t> parseDecimal(std::string_view s) {
    std::size_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A chunk-size line: hexadecimal, a leading sign accepted, chunk extensions ignored.
std::optional<long long> parseChunkSize(std::string_view line) {
    line = line.substr(0, line.find(';'));
    line = trim(line);
    bool negative = false;
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) {
        negative = line.front() == '-';
        line.remove_prefix(1);
    }
    if (line.empty() || line.size() > 15) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v, 16);
    if (ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
    return negative ? -v : v;
}

const char* reasonPhrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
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
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

bool statusHasNoBody(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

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

void ResponseHead::replaceOrAdd(std::string_view name, std::string value) {
    remove(name);
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<ResponseHead> parseResponseHead(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0;;) {
        auto next = text.find("\r\n", pos);
        if (next == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, next - pos));
        pos = next + 2;
    }
    if (lines.size() < 2) return std::nullopt;

    std::vector<std::string_view> fields;
    for (std::size_t pos = 0; pos <= lines[0].size();) {
        auto next = lines[0].find(' ', pos);
        if (next == std::string_view::npos) next = lines[0].size();
        if (next > pos) fields.push_back(lines[0].substr(pos, next - pos));
        pos = next + 1;
    }
    // "HTTP/1.1 200" with an empty reason phrase is a valid status line.
    if (fields.size() < 2) return std::nullopt;
    auto status = parseDecimal(fields[1]);
    if (!status || *status > 999) return std::nullopt;

    ResponseHead head;
    head.status = static_cast<unsigned>(*status);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(std::string(trim(lines[i].substr(0, colon))),
                                  std::string(trim(lines[i].substr(colon + 1))));
    }
    return head;
}

std::optional<std::string> decodeChunkedBody(std::string_view in) {
    std::string out;
    std::size_t pos = 0;
    while (pos < in.size()) {
        auto eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return std::nullopt;
        auto size = parseChunkSize(in.substr(pos, eol - pos));
        if (!size || *size < 0) return std::nullopt;
        pos = eol + 2;
        if (*size == 0) break;  // trailers dropped
        if (in.size() - pos < static_cast<std::size_t>(*size)) return std::nullopt;
        out.append(in.substr(pos, static_cast<std::size_t>(*size)));
        pos += static_cast<std::size_t>(*size);
        auto end = in.find("\r\n", pos);
        if (end == std::string_view::npos) return std::nullopt;
        pos = end + 2;
    }
    return out;
}

std::optional<bool> chunkedBodyComplete(std::string_view in) {
    std::size_t pos = 0;
    for (;;) {
        auto eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return in.size() - pos > 64 ? std::nullopt : std::optional<bool>(false);
        auto size = parseChunkSize(in.substr(pos, eol - pos));
        if (!size || *size < 0) return std::nullopt;
        pos = eol + 2;
        if (*size == 0) {
            // Trailer lines up to an empty line.
            for (;;) {
                auto t = in.find("\r\n", pos);
                if (t == std::string_view::npos) return false;
                if (t == pos) return true;
                pos = t + 2;
            }
        }
        if (in.size() - pos < static_cast<std::size_t>(*size) + 2) return false;
        pos += static_cast<std::size_t>(*size);
        if (in.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
    }
}

std::optional<std::string> rewriteJsonRedirect(std::string_view body) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    auto& obj = doc.as_object();
    auto* result = obj.if_contains("result");
    auto* redirect = obj.if_contains("redirect");
    if (!result || !result->is_string() || result->as_string() != "success") return std::nullopt;
    if (!redirect || !redirect->is_string() || !redirect->as_string().starts_with("https://")) return std::nullopt;
    std::string target(redirect->as_string());
    const std::string from = "https://";
    const std::string to = std::string(kServiceScheme) + "://";
    for (std::size_t p = 0; (p = target.find(from, p)) != std::string::npos; p += to.size())
        target.replace(p, from.size(), to);
    obj["redirect"] = target;
    return boost::json::serialize(doc);
}

std::string rewriteRedirectTarget(std::string_view location, std::string_view serviceHost) {
    std::string url(location);
    if (url.starts_with("https://" + std::string(serviceHost))) url.replace(0, 5, kServiceScheme);
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return url;
    boost::urls::url u(*parsed);
    if (u.has_query()) u.encoded_params().erase("redirect_to");
    std::string out(u.buffer());
    if (out.ends_with('?')) out.pop_back();
    return out;
}

std::string redirectPage(std::string_view url) {
    std::string target(url);
    // A scheme is letters, digits, "+", "-", "." before the first ":" (and before any "/?#").
    auto colon = target.find(':');
    auto delim = target.find_first_of("/?#");
    if (colon != std::string::npos && (delim == std::string::npos || colon < delim)) {
        auto scheme = lower(trim(target.substr(0, colon)));
        if (scheme != "http" && scheme != "https" && scheme != kServiceScheme) target = "about:blank";
    }
    std::string escaped;
    escaped.reserve(target.size() + 16);
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        // U+2028 and U+2029 end a JavaScript string literal like a newline does.
        if (c == 0xE2 && i + 2 < target.size() && static_cast<unsigned char>(target[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(target[i + 2]) == 0xA8 || static_cast<unsigned char>(target[i + 2]) == 0xA9)) {
            escaped += static_cast<unsigned char>(target[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>') {
            escaped += "\\u00";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return "<html><body><script>window.location.href='" + escaped + "';</script></body></html>";
}

std::string serializeHead(const ResponseHead& head) {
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
    head.status = 599;
    head.headers = {{"X-Proxy-Error", std::string(code)}, {"Content-Length", "0"}, {"Connection", "close"}};
    return serializeHead(head);
}

DataForwardingHandler::DataForwardingHandler(std::string serviceHost, bool headRequest)
    : serviceHost_(std::move(serviceHost)), headRequest_(headRequest) {}

std::string_view DataForwardingHandler::readable() const {
    return std::string_view(responseBuffer_).substr(readerIndex_);
}

RelayAction DataForwardingHandler::channelRead(std::string_view bytes) {
    responseBuffer_.append(bytes);
    if (!receivedHead_) {
        auto from = headScanFrom_ > 3 ? headScanFrom_ - 3 : 0;
        auto sep = responseBuffer_.find("\r\n\r\n", from);
        headScanFrom_ = responseBuffer_.size();
        if (sep != std::string::npos) {
            // A head that does not parse stays in the buffer and is tried again on the next read.
            if (auto head = parseResponseHead(std::string_view(responseBuffer_).substr(0, sep + 4))) {
                readerIndex_ = sep + 4;
                if (auto* cl = head->first("Content-Length")) contentLength_ = parseDecimal(*cl);
                if (auto* te = head->first("Transfer-Encoding")) isChunkedTransfer_ = lower(*te) == "chunked";
                responseStatus_ = head->status;
                receivedHead_ = std::move(*head);
            } else {
                headScanFrom_ = 0;
            }
        }
    }
    if (responseComplete_) return {};
    return checkResponseComplete();
}

RelayAction DataForwardingHandler::checkResponseComplete() {
    if (!receivedHead_) return {};
    auto status = *responseStatus_;
    if ((status >= 100 && status <= 199) || status == 204 || status == 301 || status == 302 || status == 304 ||
        headRequest_)
        return finishResponse();
    auto body = readable();
    if (isChunkedTransfer_) {
        // Walk the chunk framing rather than look for "\r\n0\r\n\r\n": that text can sit inside
        // chunk data, and an empty body ("0\r\n\r\n") has no CR LF in front of its last chunk.
        auto complete = chunkedBodyComplete(body);
        if (complete ? *complete : (body.size() >= 5 && body.find("\r\n0\r\n\r\n") != std::string_view::npos))
            return finishResponse();
        return {};
    }
    if (contentLength_ && body.size() >= *contentLength_) return finishResponse();
    return {};
}

RelayAction DataForwardingHandler::closeBoth() {
    RelayAction a;
    a.closeOrigin = true;
    a.closeClient = true;
    a.finished = true;
    return a;
}

RelayAction DataForwardingHandler::finishResponse() {
    if (responseComplete_) return {};
    responseComplete_ = true;
    if (!receivedHead_) return closeBoth();
    const ResponseHead& origin = *receivedHead_;
    auto body = readable();

    // A CDN error page that says the CDN could not resolve the origin.
    if (origin.status >= 500) {
        auto* server = origin.first("Server");
        if (server && lower(*server).find("cloudflare") != std::string::npos &&
            body.find("Origin DNS error") != std::string_view::npos) {
            ResponseHead head = origin;
            head.replaceOrAdd("X-Proxy-Error", "CF1016");
            head.replaceOrAdd("Content-Length", "0");
            head.remove("Transfer-Encoding");
            head.replaceOrAdd("Connection", "close");
            RelayAction a = closeBoth();
            a.toClient = serializeHead(head);
            return a;
        }
    }

    // A redirect becomes a page whose script navigates, so the web view stays on our scheme.
    if (origin.status == 302) {
        if (auto* location = origin.first("Location")) {
            std::string page = redirectPage(rewriteRedirectTarget(*location, serviceHost_));
            ResponseHead head;
            head.status = 200;
            head.headers = {{"Content-Type", "text/html; charset=UTF-8"},
                            {"Content-Length", std::to_string(page.size())},
                            {"Connection", "close"}};
            for (auto& cookie : origin.all("Set-Cookie")) head.headers.emplace_back("Set-Cookie", cookie);
            RelayAction a = closeBoth();
            a.toClient = serializeHead(head) + page;
            return a;
        }
    }

    ResponseHead head = origin;
    std::string out;
    RelayAction a;
    a.finished = true;
    // The origin connection is never used again once its response is relayed: a keep-alive
    // request on the client connection opens a new one.
    a.closeOrigin = true;
    auto* connection = origin.first("Connection");
    a.closeClient = connection && lower(*connection).find("close") != std::string::npos;

    if (headRequest_ || statusHasNoBody(origin.status)) {
        a.toClient = serializeHead(head);
        return a;
    }
    std::string payload;
    if (isChunkedTransfer_) {
        auto decoded = decodeChunkedBody(body);
        payload = decoded ? std::move(*decoded) : std::string(body);
    } else if (contentLength_) {
        payload = std::string(body.substr(0, std::min(body.size(), *contentLength_)));
    } else {
        payload = std::string(body);
    }
    bool bodyChanged = false;
    if (origin.status == 200) {
        auto* type = origin.first("Content-Type");
        if (type && type->find("application/json") != std::string::npos) {
            if (auto rewritten = rewriteJsonRedirect(payload)) {
                bodyChanged = rewritten->size() != payload.size();
                payload = std::move(*rewritten);
            }
        }
    }

    if (isChunkedTransfer_) {
        // The relayed head says chunked: frame the body as chunks again.
        head.remove("Content-Length");
        if (!payload.empty()) {
            char size[32];
            auto [p, ec] = std::to_chars(size, size + sizeof size, payload.size(), 16);
            (void)ec;
            out.append(size, p);
            out += "\r\n";
            out += payload;
            out += "\r\n";
        }
        out += "0\r\n\r\n";
    } else if (contentLength_) {
        if (bodyChanged) {
            head.replaceOrAdd("Content-Length", std::to_string(payload.size()));
        } else if (payload.size() < *contentLength_) {
            // The origin closed before its body was complete: relay what came and close, so the
            // client sees a short body instead of waiting for bytes that never come.
            a.closeClient = true;
        }
        out = std::move(payload);
    } else {
        // No framing from the origin (the body ended with its close): give it a length.
        head.replaceOrAdd("Content-Length", std::to_string(payload.size()));
        out = std::move(payload);
    }
    a.toClient = serializeHead(head) + out;
    return a;
}

RelayAction DataForwardingHandler::channelInactive() {
    if (responseComplete_) return {};
    if (receivedHead_) {
        RelayAction a = finishResponse();
        a.closeOrigin = true;
        return a;
    }
    // Nothing usable came before the close: end the client connection too rather than leave
    // it waiting for an answer that will never come.
    responseComplete_ = true;
    return closeBoth();
}

RelayAction DataForwardingHandler::idle() {
    responseComplete_ = true;
    return closeBoth();
}

RelayAction DataForwardingHandler::errorCaught(OriginFault fault) {
    if (fault == OriginFault::UncleanShutdown) return {};
    if (responseComplete_) {
        RelayAction a;
        a.closeOrigin = true;
        return a;
    }
    responseComplete_ = true;
    RelayAction a = closeBoth();
    a.toClient = proxyErrorResponse("TLS_MIDSTREAM");
    return a;
}

}  // namespace quilvex
