/*
 * Thin wrappers that adapt the helpers' shared framing to this protocol's Frame: sending passes
 * fields and descriptors straight through, and receiving moves each received descriptor out of the
 * framing's holders into plain ints that the caller must close.
 */
#include "NetworkHelperProtocol.h"

#include "Framing.h"

#include <unistd.h>

namespace quilvex::nethelper {

bool sendFrame(int fd, const std::vector<std::string>& fields, const std::vector<int>& fds,
               std::chrono::milliseconds timeout) {
    return wire::sendFields(fd, fields, timeout, fds);
}

std::optional<Frame> receiveFrame(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout) {
    auto received = wire::receiveFields(fd, maxBytes, timeout);
    if (!received) return std::nullopt;
    Frame frame{std::move(received->fields), {}};
    for (auto& d : received->fds) frame.fds.push_back(d.release());
    return frame;
}

}  // namespace quilvex::nethelper
