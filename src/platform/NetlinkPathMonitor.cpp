#include "platform/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

namespace quilvex {

namespace {

// The kernel's view that decides the status: which links are up, and which links carry a
// default route (IPv4 or IPv6).
struct RouteTable {
    std::map<int, bool> linkUp;          // ifindex → IFF_UP && IFF_RUNNING && !IFF_LOOPBACK
    std::set<std::pair<int, int>> defaults;  // (family, ifindex) of default routes

    PathStatus status() const {
        for (const auto& [family, ifindex] : defaults) {
            auto it = linkUp.find(ifindex);
            if (it != linkUp.end() && it->second) return PathStatus::Satisfied;
        }
        return PathStatus::Unsatisfied;
    }

    // Applies one netlink message.
    void apply(const nlmsghdr* h) {
        if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
            auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if (h->nlmsg_type == RTM_DELLINK) {
                linkUp.erase(ifi->ifi_index);
            } else {
                bool up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING) &&
                          !(ifi->ifi_flags & IFF_LOOPBACK);
                linkUp[ifi->ifi_index] = up;
            }
        } else if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
            auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
            if (rt->rtm_table != RT_TABLE_MAIN) return;
            int oif = 0;
            int len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            }
            if (oif == 0) return;
            if (h->nlmsg_type == RTM_NEWROUTE) defaults.insert({rt->rtm_family, oif});
            else defaults.erase({rt->rtm_family, oif});
        }
    }
};

int openSocket(unsigned groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads every message from the socket until the dump ends (dump) or nothing is pending.
bool readMessages(int fd, RouteTable& table, bool dump) {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, dump ? 0 : MSG_DONTWAIT);
        if (n < 0) return !dump && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n == 0) return false;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            table.apply(h);
        }
    }
}

bool dumpRequest(int fd, int type, int family, RouteTable& table) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = static_cast<std::uint16_t>(type);
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.g.rtgen_family = static_cast<unsigned char>(family);
    if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return false;
    return readMessages(fd, table, true);
}

bool fullDump(int fd, RouteTable& table) {
    return dumpRequest(fd, RTM_GETLINK, AF_UNSPEC, table) &&
           dumpRequest(fd, RTM_GETROUTE, AF_INET, table) &&
           dumpRequest(fd, RTM_GETROUTE, AF_INET6, table);
}

}  // namespace

struct NetlinkPathMonitor::Impl {
    std::mutex mutex;
    std::thread thread;
    int wakeFd = -1;
    std::atomic<bool> cancelled{false};
    std::mutex deliver;  // held while the handler runs, so cancel() waits for it
};

NetlinkPathMonitor::NetlinkPathMonitor() : impl_(std::make_unique<Impl>()) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

PathStatus NetlinkPathMonitor::currentStatus() {
    int fd = openSocket(0);
    if (fd < 0) return PathStatus::Unsatisfied;
    RouteTable table;
    bool ok = fullDump(fd, table);
    ::close(fd);
    return ok ? table.status() : PathStatus::Unsatisfied;
}

void NetlinkPathMonitor::start(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->thread.joinable() || impl_->cancelled) return;
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    impl_->thread = std::thread([impl = impl_.get(), handler = std::move(handler)] {
        // Subscribe before dumping so no change between the two is missed.
        int events = openSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        RouteTable table;
        std::optional<PathStatus> last;
        auto publish = [&](PathStatus s) {
            if (last == s) return;
            last = s;
            std::lock_guard d(impl->deliver);
            if (!impl->cancelled) handler(s);
        };
        int dumpFd = openSocket(0);
        if (events < 0 || dumpFd < 0 || !fullDump(dumpFd, table)) {
            publish(PathStatus::Unsatisfied);
        } else {
            publish(table.status());
        }
        if (dumpFd >= 0) ::close(dumpFd);
        while (!impl->cancelled && events >= 0) {
            pollfd fds[2] = {{events, POLLIN, 0}, {impl->wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                if (!readMessages(events, table, false)) {
                    // Overrun (ENOBUFS): the table may have missed changes; read it again.
                    RouteTable fresh;
                    int fd = openSocket(0);
                    if (fd >= 0 && fullDump(fd, fresh)) table = fresh;
                    if (fd >= 0) ::close(fd);
                }
                publish(table.status());
            }
        }
        if (events >= 0) ::close(events);
    });
}

void NetlinkPathMonitor::cancel() {
    std::thread t;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
        if (impl_->wakeFd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(impl_->wakeFd, &one, sizeof one);
        }
        t = std::move(impl_->thread);
    }
    { std::lock_guard d(impl_->deliver); }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    std::lock_guard lock(impl_->mutex);
    if (impl_->wakeFd >= 0) {
        ::close(impl_->wakeFd);
        impl_->wakeFd = -1;
    }
}

}  // namespace quilvex
