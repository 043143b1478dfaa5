// quilvexctl tunnel serve CONF: runs the protocol engine as a peer on a TUN device of its own
// (the direct adapter: root, or a network namespace) from a configuration text whose [Peer]
// sections are its clients. Prints its public key, listening port and device, then serves until
// SIGTERM or SIGINT. The same loop as the tunnel provider; tests, benchmarks and the demo
// service use it as the server side.
#include "TunnelServe.h"

#include "EndpointResolver.h"
#include "TunnelRunner.h"
#include "TunnelSetup.h"
#include "platform/TunnelNetworkFactory.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-config/text/SecretText.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace quilvexctl {

int tunnelServe(const Args& args) {
    using namespace quilvex;
    if (args.size() != 1) return usageError("tunnel");
    // Blocked before anything starts a thread, so the stop source's signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    auto stop = tunnel::StopSource::forSignals(stopSignals);

    // The text holds the private key: read into memory that is wiped when released, and parsed
    // into a configuration that is dropped as soon as the engine and the settings are made.
    std::optional<TunnelConfiguration> configuration;
    {
        const auto text = readSecretFile(args[0]);
        if (!text) {
            std::cerr << "error: cannot read " << args[0] << '\n';
            return 1;
        }
        try {
            configuration = parseConfigText(*text, std::filesystem::path(args[0]).stem().string());
        } catch (const TunnelConfiguration::ParseError& e) {
            std::cerr << "error: " << e.description() << '\n';
        }
    }
    if (!configuration) return 1;

    FailureLog log;
    log.attach([](std::string_view line) { std::cerr << line << '\n'; });
    std::vector<std::optional<tunnel::Endpoint>> endpoints;
    for (const auto& peer : configuration->peers()) {
        if (!peer.endpoint) {
            endpoints.emplace_back();
            continue;
        }
        auto resolved = tunnel::resolveEndpoint(*peer.endpoint, stop);
        if (!std::holds_alternative<tunnel::Endpoint>(resolved)) {
            std::cerr << "error: cannot resolve " << peer.endpoint->hostText() << '\n';
            return 1;
        }
        endpoints.emplace_back(std::get<tunnel::Endpoint>(resolved));
    }
    tunnel::OpenSslRandom random;
    auto created = tunnel::TunnelEngine::create(tunnel::engineConfigFor(*configuration, endpoints), random,
                                                std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    if (!created.engine) {
        std::cerr << "error: " << created.error << '\n';
        return 1;
    }
    tunnel::installTestKeyLog(*created.engine, log);
    const bool endpointIsV6 = !endpoints.empty() && endpoints.front() && endpoints.front()->address().is_v6();
    const auto settings = tunnel::networkSettingsFor(*configuration, endpointIsV6);
    configuration.reset();  // the engine holds the one copy of the private key from here on

    std::string why;
    auto network = makeTunnelNetwork(&why);
    if (!network) {
        std::cerr << "error: " << why << " (run as root or in a network namespace of your own)\n";
        return 1;
    }
    auto applied = network->apply(settings);
    if (auto* failure = std::get_if<TunnelNetworkFailure>(&applied)) {
        std::cerr << "error: " << failure->detail << '\n';
        return 1;
    }
    auto& handles = std::get<TunnelHandles>(applied);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(handles.udp.get(), reinterpret_cast<sockaddr*>(&local), &length);
    auto bound = tunnel::endpointFromSockaddr(&local, length);
    std::cout << "public key: " << created.engine->publicKey().base64Text() << '\n'
              << "listening port: " << bound.port() << '\n'
              << "interface: " << handles.interfaceName << std::endl;

    tunnel::TunnelRunner::Options options;
    tunnel::TunnelRunner runner(*created.engine, handles.tun.get(), handles.udp.get(), stop, log, std::move(options));
    auto end = runner.run();
    network->release();
    return end == tunnel::TunnelRunner::End::stopped ? 0 : 1;
}

}  // namespace quilvexctl
