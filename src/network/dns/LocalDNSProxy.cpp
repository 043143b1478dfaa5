#include "network/dns/LocalDNSProxy.h"

#include "network/dns/DnsErrors.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvex::dns {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// Posts work to the I/O thread while it exists; afterwards posting does nothing, so late
// completions on other threads never touch a destroyed io_context.
class IoGate {
public:
    explicit IoGate(asio::io_context& io) : io_(&io) {}
    template <class Fn>
    void post(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (io_) asio::post(*io_, std::forward<Fn>(fn));
    }
    void close() {
        std::lock_guard lock(mutex_);
        io_ = nullptr;
    }
    // Runs `fn(io)` while the io_context still exists.
    template <class Fn>
    void withIo(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (io_) fn(*io_);
    }

private:
    std::mutex mutex_;
    asio::io_context* io_;
};

class IoTimer final : public Cancellable, public std::enable_shared_from_this<IoTimer> {
public:
    explicit IoTimer(std::shared_ptr<IoGate> gate) : gate_(std::move(gate)) {}
    void cancel() override {
        cancelled = true;
        gate_->withIo([this](asio::io_context& io) {
            if (io.get_executor().running_in_this_thread()) {
                if (timer) timer->cancel();
            } else {
                asio::post(io, [self = shared_from_this()] {
                    if (self->timer) self->timer->cancel();
                });
            }
        });
    }
    std::atomic<bool> cancelled{false};
    std::optional<asio::steady_timer> timer;  // touched on the I/O thread once armed

private:
    std::shared_ptr<IoGate> gate_;
};

// A serial queue that is the I/O thread itself: the forwarder's steps run next to the
// sockets, so a query crosses threads only to the DoH transport and back.
class IoQueue final : public Queue {
public:
    IoQueue(std::shared_ptr<IoGate> gate, std::string label) : gate_(std::move(gate)), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override { gate_->post(std::move(task)); }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        auto handle = std::make_shared<IoTimer>(gate_);
        gate_->withIo([&](asio::io_context& io) {
            handle->timer.emplace(io, delay);
            handle->timer->async_wait([handle, task = std::move(task)](boost::system::error_code ec) {
                if (!ec && !handle->cancelled) task();
            });
        });
        return handle;
    }
    bool isCurrent() const override {
        bool current = false;
        gate_->withIo([&](asio::io_context& io) { current = io.get_executor().running_in_this_thread(); });
        return current;
    }

private:
    std::shared_ptr<IoGate> gate_;
    std::string label_;
};

Error toError(const boost::system::error_code& ec) {
    return Error{ec.category().name(), ec.value(), ec.message()};
}

class ServerBase {
public:
    virtual ~ServerBase() = default;
    virtual bool bind(std::uint16_t port) = 0;
    virtual void start() = 0;
    virtual void close() = 0;
};

// The listening socket. Lives on the I/O thread once bound; every datagram starts its own
// forwarding exchange, and the answer goes back to the datagram's sender.
class Server final : public ServerBase, public std::enable_shared_from_this<Server> {
public:
    Server(asio::io_context& io, std::shared_ptr<IoGate> gate, std::shared_ptr<DohForwarder> forwarder)
        : io_(io), socket_(io), gate_(std::move(gate)), forwarder_(std::move(forwarder)) {}

    bool bind(std::uint16_t port) override {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.bind(udp::endpoint(kLoopback, port), ec);
        if (ec) {
            socket_.close(ec);
            return false;
        }
        return true;
    }
    void start() override {
        gate_->post([self = shared_from_this()] { self->receive(); });
    }
    void close() override {
        gate_->post([self = shared_from_this()] {
            boost::system::error_code ec;
            self->socket_.close(ec);
        });
    }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), from_,
                                   [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                       self->onDatagram(ec, n);
                                   });
    }
    void onDatagram(boost::system::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!ec && n > 0) {
            std::weak_ptr<Server> weak = shared_from_this();
            forwarder_->forward(Bytes(buffer_.begin(), buffer_.begin() + n),
                                [weak, to = from_](ForwardResult r) {
                                    if (!r.answer) return;  // the asker gets nothing
                                    if (auto self = weak.lock()) self->reply(std::move(*r.answer), to);
                                });
        }
        receive();
    }
    void reply(Bytes answer, udp::endpoint to) {
        auto data = std::make_shared<Bytes>(std::move(answer));
        auto send = [self = shared_from_this(), data, to] {
            if (!self->socket_.is_open()) return;
            self->socket_.async_send_to(asio::buffer(*data), to, [self, data](boost::system::error_code, std::size_t) {});
        };
        if (io_.get_executor().running_in_this_thread()) return send();
        gate_->post(std::move(send));
    }

    asio::io_context& io_;
    udp::socket socket_;
    std::shared_ptr<IoGate> gate_;
    std::shared_ptr<DohForwarder> forwarder_;
    std::array<std::uint8_t, 65536> buffer_{};
    udp::endpoint from_;
};

// The listening socket on the DoH transport's own thread (see DohTransport::homeQueue): the
// datagram is read, forwarded, and answered there, so a query changes threads nowhere between
// the asker and the DoH connection. Every use of the descriptor happens on that thread. The
// transport and the forwarder are held weakly: the transport's watch holds the server until
// close(), and a strong way back would make a cycle.
class HostedServer final : public ServerBase, public std::enable_shared_from_this<HostedServer> {
public:
    HostedServer(std::shared_ptr<DohTransport> transport, std::shared_ptr<Queue> home,
                 std::shared_ptr<DohForwarder> forwarder)
        : transport_(std::move(transport)), home_(std::move(home)), forwarder_(std::move(forwarder)) {}
    ~HostedServer() override {
        // Only when the transport went away with the socket still open: its thread is gone.
        if (fd_ >= 0) ::close(fd_);
    }

    bool bind(std::uint16_t port) override {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    void start() override {
        home_->async([self = shared_from_this()] {
            auto transport = self->transport_.lock();
            if (self->closed_ || !transport) return;
            // The watch keeps the server alive until close() takes it away.
            transport->watchReadable(self->fd_, [self] { self->onReadable(); });
        });
    }
    void close() override {
        home_->async([self = shared_from_this()] {
            if (self->closed_) return;
            self->closed_ = true;
            if (auto transport = self->transport_.lock()) transport->unwatch(self->fd_);
            ::close(self->fd_);
            self->fd_ = -1;
        });
    }

private:
    void onReadable() {
        auto forwarder = forwarder_.lock();
        if (!forwarder || closed_) return;
        // Whatever is queued, in one call. The rest (if more than a batch) is read on the
        // next turn of the loop, after the DoH side has had its turn.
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
        int count = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
        // < 0: nothing queued, or a pending ICMP error, which says nothing to us.
        std::weak_ptr<HostedServer> weak = shared_from_this();
        for (int i = 0; i < count; ++i) {
            std::size_t n = messages[i].msg_len;
            if (n == 0) continue;
            forwarder->forward(Bytes(buffers_[i].begin(), buffers_[i].begin() + n),
                               [weak, from = senders[i]](ForwardResult r) {
                                   if (!r.answer) return;  // the asker gets nothing
                                   if (auto self = weak.lock()) self->reply(std::move(*r.answer), from);
                               });
        }
    }
    void reply(Bytes answer, sockaddr_in to) {
        if (!home_->isCurrent()) {
            home_->async([self = shared_from_this(), answer = std::move(answer), to]() mutable {
                self->reply(std::move(answer), to);
            });
            return;
        }
        if (closed_) return;
        // A full socket buffer drops the answer, as the network may drop any datagram.
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::weak_ptr<DohTransport> transport_;
    std::shared_ptr<Queue> home_;
    std::weak_ptr<DohForwarder> forwarder_;
    int fd_ = -1;
    bool closed_ = false;  // on the home thread
    static constexpr int kBatch = 8;
    // Left uninitialised: pages nobody writes to are never committed.
    std::array<std::array<std::uint8_t, 65536>, kBatch> buffers_;
};

// What a client exchange with the local server ended with.
struct Outcome {
    std::optional<Bytes> data;
    std::optional<Error> error;
    bool timedOut = false;

    static Outcome received(Bytes b) { return {std::move(b), std::nullopt, false}; }
    static Outcome failed(Error e) { return {std::nullopt, std::move(e), false}; }
    static Outcome timeout() { return {std::nullopt, std::nullopt, true}; }
};

// One message sent to the local server from a fresh socket and one answer read back (at
// most 512 bytes), bounded by a time-out on `resultQueue`'s clock. `done` runs once, there.
class ClientFlow : public std::enable_shared_from_this<ClientFlow> {
public:
    static void run(asio::io_context& io, const std::shared_ptr<IoGate>& gate, std::uint16_t port, Bytes message,
                    std::chrono::milliseconds timeout, std::shared_ptr<Queue> resultQueue,
                    std::function<void(Outcome)> done) {
        auto flow = std::shared_ptr<ClientFlow>(new ClientFlow(io, gate, std::move(resultQueue), std::move(done)));
        std::weak_ptr<ClientFlow> weak = flow;
        {
            auto timer = flow->resultQueue_->asyncAfter(timeout, [weak] {
                if (auto f = weak.lock()) f->finish(Outcome::timeout());
            });
            std::lock_guard lock(flow->mutex_);
            flow->timer_ = std::move(timer);
        }
        gate->post([flow, port, message = std::move(message)]() mutable { flow->start(port, std::move(message)); });
    }

private:
    ClientFlow(asio::io_context& io, std::shared_ptr<IoGate> gate, std::shared_ptr<Queue> q,
               std::function<void(Outcome)> done)
        : io_(io), gate_(std::move(gate)), resultQueue_(std::move(q)), done_(std::move(done)) {}

    void start(std::uint16_t port, Bytes message) {
        if (finished_) return;
        socket_.emplace(io_);
        boost::system::error_code ec;
        socket_->open(udp::v4(), ec);
        if (!ec) socket_->connect(udp::endpoint(kLoopback, port), ec);
        if (ec) return finish(Outcome::failed(toError(ec)));
        message_ = std::move(message);
        socket_->async_send(asio::buffer(message_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return self->finish(Outcome::failed(toError(ec)));
            self->socket_->async_receive(asio::buffer(self->buffer_),
                                         [self](boost::system::error_code ec, std::size_t n) {
                                             if (ec) return self->finish(Outcome::failed(toError(ec)));
                                             if (n == 0) return self->finish(Outcome{});
                                             self->finish(Outcome::received(Bytes(self->buffer_.begin(), self->buffer_.begin() + n)));
                                         });
        });
    }

    void finish(Outcome outcome) {
        if (finished_.exchange(true)) return;
        std::shared_ptr<Cancellable> timer;
        {
            std::lock_guard lock(mutex_);
            timer = std::move(timer_);
        }
        if (timer) timer->cancel();
        gate_->post([self = shared_from_this()] {
            boost::system::error_code ec;
            if (self->socket_) self->socket_->close(ec);
        });
        resultQueue_->async([done = std::move(done_), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    }

    asio::io_context& io_;
    std::shared_ptr<IoGate> gate_;
    std::shared_ptr<Queue> resultQueue_;
    std::function<void(Outcome)> done_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::shared_ptr<Cancellable> timer_;
    // Made on the I/O thread, so a flow that never got there owns no socket.
    std::optional<udp::socket> socket_;
    Bytes message_;
    std::array<std::uint8_t, 512> buffer_{};
};

}  // namespace

struct LocalDNSProxy::Impl {
    ProcessState& state;
    std::shared_ptr<RandomSource> random;
    LocalDNSProxySettings settings;
    std::shared_ptr<Queue> global;
    std::shared_ptr<Queue> callbackQueue;
    std::shared_ptr<Queue> healthQueue;
    std::shared_ptr<DohForwarder> forwarder;
    // Set when the server lives on the transport's thread.
    std::shared_ptr<DohTransport> hostTransport;
    std::shared_ptr<Queue> home;

    // The I/O thread. Declared before everything that holds sockets.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<IoGate> gate = std::make_shared<IoGate>(io);
    std::thread ioThread;

    mutable std::mutex mutex;
    std::shared_ptr<ServerBase> server;
    std::optional<std::uint16_t> port;
    bool ready = false;
    std::vector<std::function<void(bool)>> readyCallbacks;
    std::uint64_t serverGeneration = 0;  // a readiness timer of an older server does nothing
    std::shared_ptr<Cancellable> refreshTimer;
    std::uint64_t refreshGeneration = 0;  // a refresh answer of an older round does nothing
    bool refreshRunning = false;

    std::atomic<bool> healthRunning{false};  // touched on healthQueue only

    Impl(Queues& queues, ProcessState& s, std::shared_ptr<RandomSource> r, LocalDNSProxySettings st)
        : state(s),
          random(std::move(r)),
          settings(std::move(st)),
          global(queues.global()),
          callbackQueue(queues.makeSerial("LocalDNSProxy.callbackQueue")),
          healthQueue(queues.makeSerial("LocalDNSProxy.healthQueue")) {
        ioThread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        gate->close();
        work.reset();
        io.stop();
        ioThread.join();
    }
};

std::shared_ptr<LocalDNSProxy> LocalDNSProxy::create(Queues& queues, ProcessState& state,
                                                     std::shared_ptr<RandomSource> random,
                                                     std::shared_ptr<ConnectivityWaiter> connectivity,
                                                     std::shared_ptr<DohTransport> transport,
                                                     LocalDNSProxySettings settings) {
    auto impl = std::make_unique<Impl>(queues, state, std::move(random), settings);
    std::shared_ptr<Queue> forwardQueue = std::move(settings.forwardQueue);
    if (!forwardQueue && transport) {
        if (auto home = transport->homeQueue()) {
            impl->hostTransport = transport;
            impl->home = home;
            forwardQueue = home;
        }
    }
    if (!forwardQueue) forwardQueue = std::make_shared<IoQueue>(impl->gate, "LocalDNSProxy.forwardQueue");
    impl->forwarder = DohForwarder::create(std::move(forwardQueue), std::move(transport), std::move(connectivity),
                                           settings.forwarder);
    return std::shared_ptr<LocalDNSProxy>(new LocalDNSProxy(std::move(impl)));
}

LocalDNSProxy::LocalDNSProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalDNSProxy::~LocalDNSProxy() { stop(); }

bool LocalDNSProxy::startServer(std::uint16_t port, std::function<void(bool)> onReady) {
    auto& d = *impl_;
    std::shared_ptr<ServerBase> server;
    if (d.home)
        server = std::make_shared<HostedServer>(d.hostTransport, d.home, d.forwarder);
    else
        server = std::make_shared<Server>(d.io, d.gate, d.forwarder);
    if (!server->bind(port)) return false;
    std::uint64_t generation;
    {
        std::lock_guard lock(d.mutex);
        if (d.server) d.server->close();
        d.server = server;
        d.port = port;
        d.ready = false;
        generation = ++d.serverGeneration;
    }
    server->start();
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    d.callbackQueue->asyncAfter(d.settings.readyDelay, [weak, generation, onReady = std::move(onReady)] {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard lock(d.mutex);
            if (generation != d.serverGeneration) return;  // stopped or replaced meanwhile
            d.ready = true;
            waiting.swap(d.readyCallbacks);
        }
        for (auto& cb : waiting) cb(true);
        if (onReady) d.global->async([onReady] { onReady(true); });
    });
    return true;
}

bool LocalDNSProxy::startOnRandomPort(std::function<void(bool)> onReady) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->server) impl_->server->close();
        impl_->server.reset();
    }
    for (int i = 0; i < 10; ++i) {
        // 16384 divides 65536, so the draw is uniform over 49152-65535.
        std::uint16_t port = std::uint16_t(49152 + impl_->random->nextU16() % 16384);
        if (startServer(port, onReady)) return true;
    }
    return false;
}

bool LocalDNSProxy::startLocalDNS() {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    return startOnRandomPort([weak](bool ready) {
        if (!ready) return;
        if (auto self = weak.lock()) self->startDNSRefresh();
    });
}

void LocalDNSProxy::stop() {
    auto& d = *impl_;
    std::shared_ptr<Cancellable> timer;
    {
        std::lock_guard lock(d.mutex);
        if (d.server) d.server->close();
        d.server.reset();
        d.port.reset();
        d.ready = false;
        d.readyCallbacks.clear();
        ++d.serverGeneration;
        ++d.refreshGeneration;
        timer = std::move(d.refreshTimer);
    }
    if (timer) timer->cancel();
    d.state.cachedIP.store({});
    d.state.cachedTTL.store(0);
}

std::optional<std::uint16_t> LocalDNSProxy::serverPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

bool LocalDNSProxy::isReady() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ready;
}

void LocalDNSProxy::queryDNS(const std::string& domain, QueryCompletion completion) {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (!d.ready) {
            std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
            d.readyCallbacks.push_back([weak, domain, completion = std::move(completion)](bool ready) mutable {
                if (auto self = weak.lock()) self->queryWhenReady(ready, domain, std::move(completion));
            });
            return;
        }
    }
    queryWhenReady(true, domain, std::move(completion));
}

void LocalDNSProxy::queryWhenReady(bool ready, const std::string& domain, QueryCompletion completion) {
    auto& d = *impl_;
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(d.mutex);
        port = d.port;
    }
    auto fail = [&](Error e) {
        d.global->async([completion = std::move(completion), e = std::move(e)] { completion(std::nullopt, std::nullopt, e); });
    };
    if (!ready || !port) return fail(serverNotInitializedError());
    auto query = buildQuery(domain, d.random->nextU16());
    if (!query) return fail(invalidDomainError());
    ClientFlow::run(d.io, d.gate, *port, std::move(*query), d.settings.queryTimeout, d.global,
                    [completion = std::move(completion)](Outcome o) {
                        if (o.timedOut) return completion(std::nullopt, std::nullopt, queryTimeoutError());
                        if (!o.data) return completion(std::nullopt, std::nullopt, std::move(o.error));
                        if (auto rec = parseAResponse(*o.data)) return completion(rec->address, rec->ttl, std::nullopt);
                        completion(std::nullopt, std::nullopt, parseError());
                    });
}

void LocalDNSProxy::startDNSRefresh() {
    auto& d = *impl_;
    std::shared_ptr<Cancellable> old;
    std::uint64_t generation;
    {
        std::lock_guard lock(d.mutex);
        d.refreshRunning = true;
        old = std::move(d.refreshTimer);
        generation = ++d.refreshGeneration;
    }
    if (old) old->cancel();
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    queryDNS(d.settings.probeDomain, [weak, generation](std::optional<std::string> address,
                                                         std::optional<std::uint32_t> ttl, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        {
            std::lock_guard lock(d.mutex);
            // A round that stop() or a newer round overtook must not arm a second loop.
            if (!d.refreshRunning || generation != d.refreshGeneration) return;
        }
        std::chrono::milliseconds interval;
        if (!error && address && ttl) {
            d.state.cachedIP.store(*address);
            d.state.cachedTTL.store(*ttl);
            interval = std::chrono::milliseconds(std::uint64_t(*ttl) * 900);
        } else {
            d.state.cachedIP.store({});
            d.state.cachedTTL.store(0);
            interval = d.settings.refreshAfterFailure;
        }
        interval = std::max<std::chrono::milliseconds>(d.settings.refreshFloor, interval);
        auto timer = d.global->asyncAfter(interval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            bool running;
            {
                std::lock_guard lock(self->impl_->mutex);
                running = self->impl_->refreshRunning;
            }
            if (running) self->startDNSRefresh();
        });
        std::shared_ptr<Cancellable> replaced;
        {
            std::lock_guard lock(d.mutex);
            if (generation != d.refreshGeneration) {
                replaced = std::move(timer);  // overtaken while arming
            } else {
                replaced = std::exchange(d.refreshTimer, std::move(timer));
            }
        }
        if (replaced) replaced->cancel();
    });
}

void LocalDNSProxy::performHealthCheck(std::chrono::milliseconds timeout, std::function<void(bool)> completion) {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    impl_->healthQueue->async([weak, timeout, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        if (d.healthRunning) return;  // dropped: its completion never runs
        d.healthRunning = true;
        std::optional<std::uint16_t> port;
        bool ready;
        {
            std::lock_guard lock(d.mutex);
            port = d.port;
            ready = d.ready;
        }
        if (!ready || !port) {
            d.healthRunning = false;
            return completion(false);
        }
        ClientFlow::run(d.io, d.gate, *port, healthQuery(), timeout, d.healthQueue,
                        [weak, completion = std::move(completion)](Outcome o) {
                            if (auto self = weak.lock()) self->impl_->healthRunning = false;
                            bool ok = o.data && o.data->size() >= 12 &&
                                      (((*o.data)[0] << 8) | (*o.data)[1]) == kHealthQueryId;
                            completion(ok);
                        });
    });
}

void LocalDNSProxy::handleHealthCheckResult(bool healthy) {
    if (healthy) return;
    stop();
    startLocalDNS();
}

std::function<void(bool)> LocalDNSProxy::healthCheckHandler() {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    return [weak](bool healthy) {
        if (auto self = weak.lock()) self->handleHealthCheckResult(healthy);
    };
}

}  // namespace quilvex::dns
