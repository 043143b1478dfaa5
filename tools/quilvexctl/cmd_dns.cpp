// quilvexctl dns: the DoH resolver from the command line. "serve" runs the local DNS server
// in the foreground; "resolve" makes one DoH exchange (with the resolver's attempts and
// time-outs) and prints the first A record.
#include "Command.h"

#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsErrors.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/DohForwarder.h"
#include "network/dns/LocalDNSProxy.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "platform/Random.h"

#include <csignal>
#include <future>
#include <iostream>
#include <pthread.h>

namespace quilvexctl {
namespace {

using namespace quilvex;

int printError(const Error& e) {
    std::cerr << "error: " << e.domain << ' ' << e.code << ' ' << e.message << std::endl;
    return 1;
}

// The transport settings from the common options; nullopt after a usage error.
std::optional<dns::CurlDohSettings> transportSettings(const Options& o) {
    const std::string* url = o.value("--doh-url");
    if (!url || !url->starts_with("https://")) {
        std::cerr << "quilvexctl dns: --doh-url must be given as an https:// URL\n";
        return std::nullopt;
    }
    dns::CurlDohSettings s;
    s.url = *url;
    if (const std::string* ca = o.value("--ca-file")) s.trust.caFile = *ca;
    s.trust.pinnedCertFiles = o.all("--pin-cert");
    if (!s.trust.caFile.empty() && !s.trust.pinnedCertFiles.empty()) {
        std::cerr << "quilvexctl dns: --ca-file and --pin-cert exclude each other\n";
        return std::nullopt;
    }
    return s;
}

int serve(const Args& args) {
    Options o(args, {"--doh-url", "--port", "--ca-file", "--pin-cert"}, {});
    if (!o.ok || !o.positional.empty()) return usageError("dns");
    auto settings = transportSettings(o);
    if (!settings) return usageError("dns");
    std::optional<std::uint16_t> port;
    if (const std::string* p = o.value("--port")) {
        try {
            std::size_t used = 0;
            int n = std::stoi(*p, &used);
            if (used != p->size() || n < 1 || n > 65535) throw std::out_of_range("port");
            port = std::uint16_t(n);
        } catch (const std::exception&) {
            std::cerr << "quilvexctl dns: --port must be a number from 1 to 65535\n";
            return usageError("dns");
        }
    }

    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto transport = std::make_shared<dns::CurlDohTransport>(*settings);
    if (auto err = transport->setupError()) return printError(*err);
    AsioQueues queues(2);
    ProcessState state;
    auto proxy = dns::LocalDNSProxy::create(queues, state, SystemRandom::shared(),
                                            std::make_shared<dns::AssumeConnected>(), transport, {});
    auto onReady = [proxy = std::weak_ptr<dns::LocalDNSProxy>(proxy)](bool) {
        auto p = proxy.lock();
        if (!p) return;
        if (auto bound = p->serverPort()) std::cout << "listening 127.0.0.1:" << *bound << std::endl;
    };
    bool started = port ? proxy->startServer(*port, onReady) : proxy->startOnRandomPort(onReady);
    if (!started) {
        std::cerr << "error: cannot listen on 127.0.0.1";
        if (port) std::cerr << ':' << *port;
        std::cerr << std::endl;
        return 1;
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    proxy->stop();
    proxy.reset();
    queues.shutdown();
    // Work still running on the transport's thread may hold the last reference and would leave
    // the clean-up to a detached thread racing the exit.
    transport->close();
    return 0;
}

int resolve(const Args& args) {
    Options o(args, {"--doh-url", "--ca-file", "--pin-cert"}, {});
    if (!o.ok || o.positional.size() != 1) return usageError("dns");
    auto settings = transportSettings(o);
    if (!settings) return usageError("dns");
    auto query = dns::buildQuery(o.positional[0], SystemRandom::shared()->nextU16());
    if (!query) return printError(dns::invalidDomainError());

    AsioQueues queues(2);
    auto forwarder = dns::DohForwarder::create(queues.makeSerial("resolve"),
                                               std::make_shared<dns::CurlDohTransport>(*settings),
                                               std::make_shared<dns::AssumeConnected>());
    std::promise<dns::ForwardResult> promise;
    auto future = promise.get_future();
    // The only message of a fresh forwarder is never refused; the check keeps that honest.
    if (!forwarder->forward(std::move(*query), [&promise](dns::ForwardResult r) { promise.set_value(std::move(r)); }))
        return printError(dns::allRetriesFailedError());
    dns::ForwardResult result = future.get();
    forwarder.reset();
    queues.shutdown();
    if (result.error) return printError(*result.error);
    if (!result.answer) return printError(dns::allRetriesFailedError());
    auto record = dns::parseAResponse(*result.answer);
    if (!record) return printError(dns::parseError());
    std::cout << record->address << ' ' << record->ttl << std::endl;
    return 0;
}

int runDns(const Args& args) {
    if (args.empty()) return usageError("dns");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "serve") return serve(rest);
    if (args[0] == "resolve") return resolve(rest);
    return usageError("dns");
}

}  // namespace

QUILVEXCTL_GROUP("dns",
                 "quilvexctl dns serve --doh-url URL [--port N] [--ca-file FILE | --pin-cert FILE]\n"
                 "quilvexctl dns resolve NAME --doh-url URL [--ca-file FILE | --pin-cert FILE]\n",
                 runDns);

}  // namespace quilvexctl
