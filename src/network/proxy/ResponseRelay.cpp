#include "network/proxy/ResponseRelay.h"

#include "network/http/HttpText.h"

#include <algorithm>
#include <charconv>

namespace quilvex {

using httptext::lower;
using httptext::trim;

namespace {

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The comma-separated items of every value of a header, trimmed, empty ones dropped.
std::vector<std::string> listItems(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& value : values) httptext::appendListItems(value, out);
    return out;
}

bool closesConnection(const ResponseHead& head) {
    auto* connection = head.first("Connection");
    return connection && lower(*connection).find("close") != std::string::npos;
}

}  // namespace

std::optional<std::string> decodeChunkedBody(std::string_view body) {
    if (body.empty()) return std::string();
    ChunkedDecoder decoder;
    std::string out;
    decoder.feed(body, out);
    if (!decoder.done()) return std::nullopt;
    return out;
}

std::optional<bool> chunkedBodyComplete(std::string_view body) {
    ChunkedDecoder decoder;
    std::string ignored;
    decoder.feed(body, ignored);
    if (decoder.failed()) return std::nullopt;
    return decoder.done();
}

DataForwardingHandler::DataForwardingHandler(std::string serviceHost, bool headRequest)
    : DataForwardingHandler(std::move(serviceHost), headRequest, Limits{}) {}

DataForwardingHandler::DataForwardingHandler(std::string serviceHost, bool headRequest, Limits limits)
    : serviceHost_(std::move(serviceHost)), headRequest_(headRequest), limits_(limits) {}

bool DataForwardingHandler::originReusable() const {
    if (!responseComplete_ || !cleanEnd_ || !receivedHead_ || receivedHead_->status == 101) return false;
    if (closesConnection(*receivedHead_)) return false;
    if (!receivedHead_->http10) return true;
    auto* connection = receivedHead_->first("Connection");
    return connection && lower(*connection).find("keep-alive") != std::string::npos;
}

RelayAction DataForwardingHandler::channelRead(std::string_view bytes) {
    RelayAction action;
    if (responseComplete_) return action;
    if (!bytes.empty()) anyByte_ = true;
    std::string carry;  // body bytes that arrived with the head
    if (!receivedHead_) {
        takeHead(action, bytes);
        if (responseComplete_ || !receivedHead_) return action;
        carry = std::move(headBuffer_);
        headBuffer_ = std::string();
        bytes = carry;
        if (!headRequest_ && !setFraming()) {
            fail(action, badGatewayResponse());
            return action;
        }
        auto status = receivedHead_->status;
        if (headRequest_ || status == 101 || status == 204 || status == 301 || status == 302 || status == 304) {
            // Only a response with no body (and nothing after it) leaves the connection usable.
            bool bodiless = headRequest_ || status == 204 || status == 304 ||
                            (framing_ == Framing::Length && remaining_ == 0);
            cleanEnd_ = bodiless && carry.empty();
            finishAtHead(action);
            return action;
        }
    }
    takeBody(action, bytes);
    return action;
}

// Reads heads until a final one: interim answers (1xx but 101) are passed on as they are.
// On return with a final head, headBuffer_ holds only the bytes after it.
void DataForwardingHandler::takeHead(RelayAction& action, std::string_view& bytes) {
    std::size_t from = headBuffer_.size() >= 2 ? headBuffer_.size() - 2 : 0;
    headBuffer_.append(bytes);
    bytes = {};
    for (;;) {
        auto end = findHeadEnd(headBuffer_, from);
        if (end == std::string::npos) {
            if (headBuffer_.size() > limits_.head) fail(action, badGatewayResponse());
            return;
        }
        auto head = end <= limits_.head ? parseResponseHead(std::string_view(headBuffer_).substr(0, end)) : std::nullopt;
        if (!head) return fail(action, badGatewayResponse());
        headBuffer_.erase(0, end);
        from = 0;
        if (head->status >= 100 && head->status < 200 && head->status != 101) {
            action.toClient += serializeHead(*head);
            continue;
        }
        receivedHead_ = std::move(*head);
        return;
    }
}

// How the body is delimited. False when the head is ambiguous about it: a transfer coding
// other than plain chunked, or Content-Length values that disagree or are not numbers.
bool DataForwardingHandler::setFraming() {
    auto& head = *receivedHead_;
    auto codings = listItems(head.all("Transfer-Encoding"));
    if (!codings.empty()) {
        if (codings.size() != 1 || lower(codings.front()) != "chunked") return false;
        // The coding decides; a length beside it is never passed on.
        head.remove("Content-Length");
        framing_ = Framing::Chunked;
        return true;
    }
    auto lengths = listItems(head.all("Content-Length"));
    if (lengths.empty()) {
        framing_ = Framing::UntilClose;
        return true;
    }
    std::optional<std::uint64_t> length;
    for (const auto& item : lengths) {
        std::uint64_t value = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (ec != std::errc() || p != item.data() + item.size()) return false;
        if (length && *length != value) return false;
        length = value;
    }
    if (lengths.size() > 1) head.replaceOrAdd("Content-Length", std::to_string(*length));
    framing_ = Framing::Length;
    remaining_ = *length;
    return true;
}

void DataForwardingHandler::takeBody(RelayAction& action, std::string_view bytes) {
    std::string data;
    bool complete = false;
    bool surplus = false;  // bytes past the end of the body: the origin is out of step
    switch (framing_) {
        case Framing::Length: {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            data.assign(bytes.substr(0, take));
            remaining_ -= take;
            complete = remaining_ == 0;
            surplus = take < bytes.size();
            break;
        }
        case Framing::Chunked: {
            auto used = chunked_.feed(bytes, data);
            if (chunked_.failed()) return fail(action, badGatewayResponse());
            complete = chunked_.done();
            surplus = used < bytes.size();
            break;
        }
        case Framing::UntilClose:
        case Framing::None:
            data.assign(bytes);
            break;
    }
    if (complete) cleanEnd_ = !surplus;
    if (!streaming_) {
        body_ += data;
        if (complete) return finishHeld(action);
        if (body_.size() > limits_.heldBody) startStreaming(action);
        return;
    }
    action.toClient += frame(data);
    if (complete) {
        if (reframeAsChunks_) action.toClient += kLastChunk;
        responseComplete_ = true;
        action.finished = true;
        action.closeOrigin = true;
        action.closeClient = closesConnection(*receivedHead_);
    }
}

std::string DataForwardingHandler::frame(std::string_view data) const {
    if (!reframeAsChunks_) return std::string(data);
    return data.empty() ? std::string() : frameChunk(data);
}

// Writes the head and what is held, then passes the rest on as it comes. A body without a
// length is framed in chunks so that its end (or its being cut) stays visible to the client.
void DataForwardingHandler::startStreaming(RelayAction& action) {
    streaming_ = true;
    ResponseHead head = *receivedHead_;
    if (framing_ == Framing::UntilClose) head.replaceOrAdd("Transfer-Encoding", "chunked");
    reframeAsChunks_ = framing_ == Framing::Chunked || framing_ == Framing::UntilClose;
    action.toClient += serializeHead(head);
    action.toClient += frame(body_);
    body_ = std::string();
}

void DataForwardingHandler::fail(RelayAction& action, std::string answer) {
    responseComplete_ = true;
    // Once the head went out another answer cannot follow: the cut connection says it.
    if (!streaming_) action.toClient += answer;
    action.finished = true;
    action.closeOrigin = true;
    action.closeClient = true;
}

// Statuses answered at their head, whatever body follows: the body is not waited for.
void DataForwardingHandler::finishAtHead(RelayAction& action) {
    responseComplete_ = true;
    action.finished = true;
    action.closeOrigin = true;
    const ResponseHead& origin = *receivedHead_;
    if (origin.status == 302 && !headRequest_) {
        if (auto* location = origin.first("Location")) {
            // A redirect becomes a page whose script navigates, so the web view stays on our scheme.
            std::string page = redirectPage(rewriteRedirectTarget(*location, serviceHost_));
            ResponseHead head;
            head.status = 200;
            head.headers = {{"Content-Type", "text/html; charset=UTF-8"},
                            {"Content-Length", std::to_string(page.size())},
                            {"Connection", "close"}};
            for (auto& cookie : origin.all("Set-Cookie")) head.headers.emplace_back("Set-Cookie", cookie);
            action.toClient += serializeHead(head) + page;
            action.closeClient = true;
            return;
        }
    }
    ResponseHead head = origin;
    if ((origin.status == 301 || origin.status == 302) && !headRequest_) {
        // The body may still be on its way; it is dropped, and the head says so, so the client
        // is not left waiting for bytes that will not come.
        head.remove("Transfer-Encoding");
        auto* length = head.first("Content-Length");
        if (!length || *length != "0") head.replaceOrAdd("Content-Length", "0");
        action.closeClient = closesConnection(origin);
    } else {
        // No upgrade is relayed: after a 101 the connection is done with.
        action.closeClient = origin.status == 101 || closesConnection(origin);
    }
    action.toClient += serializeHead(head);
}

// The whole body is here and within the limit: the rewrites may apply.
void DataForwardingHandler::finishHeld(RelayAction& action) {
    responseComplete_ = true;
    action.finished = true;
    action.closeOrigin = true;
    const ResponseHead& origin = *receivedHead_;

    // A CDN error page that says the CDN could not resolve the origin.
    if (origin.status >= 500) {
        auto* server = origin.first("Server");
        if (server && lower(*server).find("cloudflare") != std::string::npos &&
            body_.find("Origin DNS error") != std::string::npos) {
            ResponseHead head = origin;
            head.replaceOrAdd("X-Proxy-Error", "CF1016");
            head.replaceOrAdd("Content-Length", "0");
            head.remove("Transfer-Encoding");
            head.replaceOrAdd("Connection", "close");
            action.toClient += serializeHead(head);
            action.closeClient = true;
            return;
        }
    }

    ResponseHead head = origin;
    action.closeClient = closesConnection(origin);
    bool bodyChanged = false;
    if (origin.status == 200) {
        auto* type = origin.first("Content-Type");
        if (type && type->find("application/json") != std::string::npos) {
            if (auto rewritten = rewriteJsonRedirect(body_, serviceHost_)) {
                bodyChanged = rewritten->size() != body_.size();
                body_ = std::move(*rewritten);
            }
        }
    }
    std::string out;
    if (framing_ == Framing::Chunked) {
        // The relayed head says chunked: frame the body as chunks again.
        if (!body_.empty()) out = frameChunk(body_);
        out += kLastChunk;
    } else if (framing_ == Framing::Length && !bodyChanged) {
        out = std::move(body_);
    } else {
        // Rewritten, or ended by the origin's close: give it its true length.
        head.replaceOrAdd("Content-Length", std::to_string(body_.size()));
        out = std::move(body_);
    }
    body_ = std::string();
    action.toClient += serializeHead(head);
    action.toClient += out;
}

// The origin stopped before the body was complete: the client gets the head and what came,
// then the close, so a short body or a missing last chunk shows the response is incomplete.
RelayAction DataForwardingHandler::truncated() {
    RelayAction action;
    if (!streaming_) startStreaming(action);
    responseComplete_ = true;
    action.finished = true;
    action.closeOrigin = true;
    action.closeClient = true;
    return action;
}

RelayAction DataForwardingHandler::channelInactive() {
    if (responseComplete_) return {};
    if (!receivedHead_) {
        // Nothing usable came before the close: end the client connection too rather than
        // leave it waiting for an answer that will never come.
        RelayAction action;
        fail(action, std::string());
        return action;
    }
    if (framing_ != Framing::UntilClose) return truncated();
    RelayAction action;
    if (!streaming_) {
        finishHeld(action);
        return action;
    }
    action.toClient = std::string(kLastChunk);
    responseComplete_ = true;
    action.finished = true;
    action.closeOrigin = true;
    action.closeClient = closesConnection(*receivedHead_);
    return action;
}

RelayAction DataForwardingHandler::idle() {
    RelayAction action;
    if (responseComplete_) return action;
    fail(action, std::string());
    return action;
}

RelayAction DataForwardingHandler::errorCaught(OriginFault fault) {
    if (fault == OriginFault::UncleanShutdown) return {};
    RelayAction action;
    if (responseComplete_) {
        action.closeOrigin = true;
        return action;
    }
    fail(action, proxyErrorResponse("TLS_MIDSTREAM"));
    return action;
}

}  // namespace quilvex
