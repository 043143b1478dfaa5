#include "platform/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quilvex {

namespace {

// One reading of the kernel's tables: which links are usable, and which links carry a default
// route of the main table (IPv4 or IPv6). Always built from a complete dump, never patched
// from notifications: the kernel drops IPv4 routes of a link that goes down without telling
// anyone, so a table kept up to date from events alone would keep a route that is gone.
struct RouteTable {
    std::map<int, bool> linkUsable;  // ifindex → up, running (carrier), not loopback
    std::set<int> defaultRouteLinks;  // ifindex of every link with a default route

    PathStatus status() const {
        for (int ifindex : defaultRouteLinks) {
            auto it = linkUsable.find(ifindex);
            if (it != linkUsable.end() && it->second) return PathStatus::Satisfied;
        }
        return PathStatus::Unsatisfied;
    }

    void apply(const nlmsghdr* h) {
        if (h->nlmsg_type == RTM_NEWLINK) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
            auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            linkUsable[ifi->ifi_index] = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING) &&
                                         !(ifi->ifi_flags & IFF_LOOPBACK);
        } else if (h->nlmsg_type == RTM_NEWROUTE) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
            auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
            std::uint32_t table = rt->rtm_table;
            int len = static_cast<int>(RTM_PAYLOAD(h));
            std::vector<int> links;
            for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table) {
                    std::memcpy(&table, RTA_DATA(a), sizeof table);
                } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                    int oif = 0;
                    std::memcpy(&oif, RTA_DATA(a), sizeof oif);
                    links.push_back(oif);
                } else if (a->rta_type == RTA_MULTIPATH) {
                    // Equal-cost default routes: every next hop names its own link.
                    auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
                    int left = static_cast<int>(RTA_PAYLOAD(a));
                    while (RTNH_OK(nh, left)) {
                        links.push_back(nh->rtnh_ifindex);
                        left -= NLMSG_ALIGN(nh->rtnh_len);
                        nh = RTNH_NEXT(nh);
                    }
                }
            }
            if (table != RT_TABLE_MAIN) return;
            for (int oif : links)
                if (oif > 0) defaultRouteLinks.insert(oif);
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

// Large enough for any dump datagram the kernel sends (it sizes them to the reader's buffer).
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Sends one dump request and applies every answer until its end.
bool dumpRequest(int fd, std::vector<char>& buf, int type, int family, std::uint32_t seq, RouteTable& table) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = static_cast<std::uint16_t>(type);
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = static_cast<unsigned char>(family);
    if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return false;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            table.apply(h);
        }
    }
}

std::optional<RouteTable> readTable() {
    int fd = openSocket(0);
    if (fd < 0) return std::nullopt;
    std::vector<char> buf(kReceiveBuffer);
    RouteTable table;
    bool ok = dumpRequest(fd, buf, RTM_GETLINK, AF_UNSPEC, 1, table) &&
              dumpRequest(fd, buf, RTM_GETROUTE, AF_INET, 2, table) &&
              dumpRequest(fd, buf, RTM_GETROUTE, AF_INET6, 3, table);
    ::close(fd);
    if (!ok) return std::nullopt;
    return table;
}

PathStatus readStatus() {
    auto table = readTable();
    return table ? table->status() : PathStatus::Unsatisfied;
}

// Empties the notification socket. The messages only say that something changed; the status
// is read afresh afterwards. An overrun (ENOBUFS) means the same.
void drain(int fd, std::vector<char>& buf) {
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        return;
    }
}

struct MonitorState {
    using Handler = PathMonitor::Handler;
    std::mutex mutex;  // guards thread, wakeFd, started
    std::thread thread;
    std::thread::id threadId;
    int wakeFd = -1;
    bool started = false;
    std::atomic<bool> cancelled{false};
    std::mutex deliver;  // held while the handler runs, so cancel() can wait for it

    ~MonitorState() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void run(const Handler& handler) {
        // Subscribe before the first reading so no change between the two is missed.
        int events = openSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        std::vector<char> buf(kReceiveBuffer);
        std::optional<PathStatus> last;
        auto publish = [&](PathStatus s) {
            if (last == s) return;
            last = s;
            std::lock_guard d(deliver);
            if (!cancelled) handler(s);
        };
        publish(events >= 0 ? readStatus() : PathStatus::Unsatisfied);
        while (!cancelled && events >= 0 && wakeFd >= 0) {
            pollfd fds[2] = {{events, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents & (POLLIN | POLLERR)) {
                drain(events, buf);
                publish(readStatus());
            }
        }
        if (events >= 0) ::close(events);
    }
};

}  // namespace

// The state lives apart from the monitor: the thread shares it, so a monitor released from
// inside its own handler does not pull the state from under the running thread.
struct NetlinkPathMonitor::Impl {
    std::shared_ptr<MonitorState> s = std::make_shared<MonitorState>();
};

NetlinkPathMonitor::NetlinkPathMonitor() : impl_(std::make_unique<Impl>()) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

PathStatus NetlinkPathMonitor::currentStatus() { return readStatus(); }

void NetlinkPathMonitor::start(Handler handler) {
    auto& st = impl_->s;
    std::lock_guard lock(st->mutex);
    if (st->started || st->cancelled) return;
    // Without a wake-up descriptor the thread reports once and ends, so cancel() never waits
    // on a thread it cannot stop.
    st->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    st->started = true;
    st->thread = std::thread([impl = st, handler = std::move(handler)] { impl->run(handler); });
    st->threadId = st->thread.get_id();
}

void NetlinkPathMonitor::cancel() {
    auto& st = impl_->s;
    std::thread t;
    bool onMonitorThread;
    {
        std::lock_guard lock(st->mutex);
        st->cancelled = true;
        if (st->wakeFd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(st->wakeFd, &one, sizeof one);
        }
        t = std::move(st->thread);
        onMonitorThread = st->threadId == std::this_thread::get_id();
    }
    if (onMonitorThread) {
        // Called by the handler itself: it holds `deliver`, and the thread ends on its own.
        if (t.joinable()) t.detach();
        return;
    }
    { std::lock_guard d(st->deliver); }
    if (t.joinable()) t.join();
}

}  // namespace quilvex
