/*
 * Turns a Reply into the helpers' field framing and back, and makes one request-and-reply round
 * trip over the helper's socket. A reply is one or two fields: the ok flag, then the message when
 * there is one.
 */
#include "UpdaterToolProtocol.h"

namespace quilvex::updater {

std::string encodeReply(const Reply& reply) {
    std::vector<std::string> fields{reply.ok ? "1" : "0"};
    if (reply.message) fields.push_back(*reply.message);
    return wire::encodeFields(fields);
}

std::optional<Reply> decodeReply(const std::string& bytes) {
    auto fields = wire::decodeFields(bytes);
    // Anything but one or two fields with a flag of exactly "1" or "0" is rejected, so {true,
    // "pong"} round-trips as ["1", "pong"].
    if (!fields || fields->empty() || fields->size() > 2) return std::nullopt;
    const auto& flag = (*fields)[0];
    if (flag != "1" && flag != "0") return std::nullopt;
    Reply r{flag == "1", std::nullopt};
    if (fields->size() == 2) r.message = (*fields)[1];
    return r;
}

std::optional<Reply> callHelper(const std::string& socketPath, const std::vector<std::string>& request,
                                std::chrono::milliseconds timeout) {
    auto fd = wire::connectTo(socketPath);
    if (!fd || !wire::sendFields(fd.get(), request, timeout)) return std::nullopt;
    auto frame = wire::receiveFrame(fd.get(), kMaxMessageBytes, timeout);
    return frame ? decodeReply(frame->payload) : std::nullopt;
}

}  // namespace quilvex::updater
