#include "network/dns/LocalDnsServer.h"

#include "network/dns/LoopbackUdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvex::dns {

LocalDnsServer::LocalDnsServer(std::shared_ptr<DohTransport> transport, std::shared_ptr<DohForwarder> forwarder)
    : transport_(transport), home_(transport->homeQueue()), forwarder_(std::move(forwarder)) {}

LocalDnsServer::~LocalDnsServer() {
    // Only when the transport went away with the socket still open: its thread is gone.
    if (fd_ >= 0) ::close(fd_);
}

bool LocalDnsServer::bind(std::uint16_t port) {
    fd_ = bindLoopbackUdp(port);
    if (fd_ < 0) return false;
    // Room for a burst of a flood (some thousands of datagrams) while the thread serves the
    // DoH side: the kernel drops what does not fit, the other senders' queries among it. The
    // system's ceiling (net.core.rmem_max) applies; below it the default stays.
    const int bytes = kReceiveBufferBytes;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return true;
}

void LocalDnsServer::start() {
    home_->async([self = shared_from_this()] {
        auto transport = self->transport_.lock();
        if (self->closed_ || !transport) return;
        // The watch keeps the server alive until close() takes it away.
        transport->watchReadable(self->fd_, [self] { self->onReadable(); });
    });
}

void LocalDnsServer::close() {
    home_->async([self = shared_from_this()] {
        if (self->closed_) return;
        self->closed_ = true;
        if (auto transport = self->transport_.lock()) transport->unwatch(self->fd_);
        ::close(self->fd_);
        self->fd_ = -1;
    });
}

void LocalDnsServer::onReadable() {
    auto forwarder = forwarder_.lock();
    if (!forwarder || closed_) return;
    // Whatever is queued, a batch per call, until the socket is empty or a turn's worth was
    // read; the rest waits for the next turn of the loop, after the DoH side has had its own.
    // A flood is read and shed here as fast as it comes, or the socket's queue would overflow
    // and drop the other senders' queries with it.
    for (int round = 0; round < kRoundsPerTurn && !closed_; ++round) {
        if (readBatch(*forwarder) < kBatch) break;
    }
}

int LocalDnsServer::readBatch(DohForwarder& forwarder) {
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in senders[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers_[i].data(), buffers_[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    const int count = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
    // < 0: nothing queued, or a pending ICMP error, which says nothing to us.
    std::weak_ptr<LocalDnsServer> weak = shared_from_this();
    for (int i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> message(buffers_[i].data(), messages[i].msg_len);
        // Not a query (or cut by the buffer): dropped, as the network may drop any datagram.
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) || !isDnsQuery(message)) continue;
        // Refused while the forwarder is full and this sender holds as many as anyone: the
        // asker retries, as DNS clients do. A sender is one socket (address and port):
        // datagrams on loopback carry no user. A flood's datagrams are shed here, before
        // anything is copied or allocated for them.
        const std::uint64_t sender =
            (std::uint64_t(ntohl(senders[i].sin_addr.s_addr)) << 16) | ntohs(senders[i].sin_port);
        if (!forwarder.wouldAdmit(sender)) continue;
        (void)forwarder.forward(
            Bytes(message.begin(), message.end()),
            [weak, from = senders[i]](ForwardResult r) {
                if (!r.answer) return;  // the asker gets nothing
                if (auto self = weak.lock()) self->reply(std::move(*r.answer), from);
            },
            sender);
    }
    return count;
}

void LocalDnsServer::reply(Bytes answer, const sockaddr_in& to) {
    if (!home_->isCurrent()) {
        home_->async([self = shared_from_this(), answer = std::move(answer), to]() mutable {
            self->reply(std::move(answer), to);
        });
        return;
    }
    if (closed_) return;
    // A full socket buffer drops the answer, as the network may drop any datagram. Sent at once:
    // holding the answers of a turn for one sendmmsg costs the asker a turn of the loop, and
    // measured slower.
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace quilvex::dns
