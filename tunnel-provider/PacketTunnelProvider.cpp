/*
 * Starts and serves one packet tunnel. It reads the stored VPN configuration and listens on the
 * provider socket for the application to register and send the configuration text. Then it
 * resolves the peer endpoints, creates the engine, applies the network settings and hands the TUN
 * and UDP handles to TunnelRunner. Each start-up step either continues or returns through fail(),
 * which writes the last-error file and publishes disconnected, or through stopped(), which
 * publishes disconnected with exit status 0. Status moves connecting, connected, disconnecting,
 * disconnected, and the runner's stats are written beside it. Waits are cut into kStopSlice slices
 * so the stop source is checked between them.
 */
#include "PacketTunnelProvider.h"

#include "EndpointResolver.h"
#include "TunnelRunner.h"
#include "TunnelSetup.h"
#include "platform/BoundedFile.h"
#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/ProviderStatusFile.h"
#include "platform/TunnelNetworkFactory.h"
#include "platform/TunnelStatsFile.h"
#include "platform/VpnConfigurationCodec.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-management/ProviderContract.h"
#include "tunnel-management/ProviderIpcConnection.h"

#include "NetworkHelperUnits.h"

#include <openssl/crypto.h>
#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// Waits of the start-up are cut into slices this long, so a stop is seen within one.
constexpr std::chrono::milliseconds kStopSlice{100};

// Only settingsRefused becomes couldNotSetNetworkSettings. The other three cases break out of the
// switch, and so would any value outside the enumerators, all ending at
// couldNotDetermineFileDescriptor.
PacketTunnelProviderError providerError(TunnelNetworkError error) {
    switch (error) {
    case TunnelNetworkError::settingsRefused:
        return PacketTunnelProviderError::couldNotSetNetworkSettings;
    case TunnelNetworkError::noTunDevice:
    case TunnelNetworkError::notPermitted:
    case TunnelNetworkError::busy:
        break;
    }
    return PacketTunnelProviderError::couldNotDetermineFileDescriptor;
}

// Sums the bytes over all peers and keeps the latest wall-clock handshake; peers without one are
// skipped. Handshakes at 10 and 20 give 20; no handshakes leave lastHandshake empty.
TunnelStatsRecord statsRecord(const std::vector<tunnel::PeerStats>& peers) {
    TunnelStatsRecord r;
    for (const auto& p : peers) {
        r.bytesSent += p.bytesSent;
        r.bytesReceived += p.bytesReceived;
        if (p.lastHandshakeWall && (!r.lastHandshake || *p.lastHandshakeWall > *r.lastHandshake))
            r.lastHandshake = p.lastHandshakeWall;
    }
    return r;
}

}  // namespace

// The status folder is fixed here, so every status and stats write of this run goes to the same
// place.
PacketTunnelProvider::PacketTunnelProvider(Settings settings)
    : settings_(std::move(settings)), statusDir_(providerStatusDir()) {}

std::optional<PacketTunnelProvider::Settings> PacketTunnelProvider::fromArguments(int argc, char** argv,
                                                                                  const fs::path& executable) {
    Settings s;
    // Reads key/value pairs and rejects on any unknown key. An odd trailing argument is passed
    // over by the loop: with argc 4 only i=1 runs, then (4-1)%2 is 1 and the check below returns
    // nullopt.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--configuration") s.configurationIdentifier = argv[i + 1];
        else if (key == "--activation-attempt-id") s.activationAttemptId = argv[i + 1];
        else return std::nullopt;
    }
    // The identifier also names the stored configuration file and the status entries, so it must
    // pass isValidConfigurationIdentifier.
    if ((argc - 1) % 2 != 0 || !isValidConfigurationIdentifier(s.configurationIdentifier)) return std::nullopt;
    // …/quilvex.app/Contents/Library/SystemExtensions/X.systemextension/Contents/MacOS/program
    s.extensionBundle = executable.parent_path().parent_path().parent_path();
    s.mainBundle = s.extensionBundle.parent_path().parent_path().parent_path().parent_path();
    s.locations = Locations::fromEnvironment();
    try {
        // Passing no arguments makes the environment the only source.
        s.deployment = Deployment::fromArgsAndEnvironment(0, nullptr);
    } catch (const std::runtime_error&) {
        // A broken deployment file is the application's to report; the provider keeps built-ins.
    }
    return s;
}

// Empty unless the flag is set. Entries IpPrefix::parse rejects are dropped silently, and each
// kept one is stored as its network().
std::vector<IpPrefix> PacketTunnelProvider::bypassRanges(bool cnIPFlag, const Deployment& deployment) {
    std::vector<IpPrefix> ranges;
    if (!cnIPFlag) return ranges;
    for (const auto& text : deployment.directRanges)
        if (auto prefix = IpPrefix::parse(text)) ranges.push_back(prefix->network());
    return ranges;
}

// The record pairs the status with this process's pid. The result is nodiscard: at start a failed
// "connecting" write ends run with 1 before any last error is written.
bool PacketTunnelProvider::publish(VpnStatus status) {
    return writeProviderStatus(statusDir_, settings_.configurationIdentifier, {status, ::getpid()});
}

// The ring log lives in the app group container named by the main bundle's info key. If the key or
// the container is missing, ring_ stays empty and log_ gets no ring sink.
void PacketTunnelProvider::openLog() {
    Bundle main(settings_.mainBundle, "en");
    auto group = main.infoString(kAppGroupIdKey);
    auto container = group ? settings_.locations.appGroupContainer(*group) : std::nullopt;
    if (container) ring_ = Logger::open("PROVIDER", *container / kRingLogFileName);
    if (ring_) log_.attach([ring = ring_.get()](std::string_view line) { ring->writeLine(line); });
}

// Always returns 1. The last-error file holds the attempt id and the error's raw value on two
// lines, written atomically with mode 0600. Without a group or container only the status is
// published.
int PacketTunnelProvider::fail(PacketTunnelProviderError error) {
    log_.write("start failed: " + std::string(rawValue(error)));
    Bundle main(settings_.mainBundle, "en");
    if (auto group = main.infoString(kAppGroupIdKey)) {
        if (auto container = settings_.locations.appGroupContainer(*group)) {
            // Written before the status: the application reads it when it sees the tunnel down.
            [[maybe_unused]] bool ok = writeFileAtomically(
                *container / provider::kLastErrorFileName,
                settings_.activationAttemptId + "\n" + std::string(rawValue(error)) + "\n", 0600);
        }
    }
    [[maybe_unused]] bool ok = publish(VpnStatus::disconnected);
    return 1;
}

int PacketTunnelProvider::stopped() {
    // Stopped before the tunnel was up: not a failure of the start, so no last error.
    [[maybe_unused]] bool ok = publish(VpnStatus::disconnected);
    return 0;
}

// Each round calls ready with the time left, clamped to 0..100 ms. It returns true with gotIt true
// on success, true with gotIt false when the limit runs out, and false on a stop. With a 250 ms
// limit the slices are 100, 100, then 50, after which it ends.
bool PacketTunnelProvider::waitUnlessStopped(const tunnel::StopSource& stop, std::chrono::milliseconds limit,
                                             const std::function<bool(std::chrono::milliseconds)>& ready, bool& gotIt) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    gotIt = false;
    while (!stop.requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ready(std::clamp(left, std::chrono::milliseconds(0), kStopSlice))) {
            gotIt = true;
            return true;
        }
        // left was measured before this slice. When it was at most one slice, that call already
        // used the rest of the limit.
        if (left <= kStopSlice) return true;
    }
    return false;
}

int PacketTunnelProvider::run(const tunnel::StopSource& stop) {
    openLog();
    if (!publish(VpnStatus::connecting)) return 1;
    // The stored configuration is configDir/vpn/ID.json, read with a 256 KiB bound. A read or
    // decode failure, or a decoded configuration without a protocol, is reported as
    // savedProtocolConfigurationIsInvalid.
    auto text = readBoundedFile(settings_.locations.configDir / "vpn" / (settings_.configurationIdentifier + ".json"), 256 * 1024);
    auto stored = text ? decodeStoredVpnConfiguration(*text) : std::nullopt;
    if (!stored || !stored->protocol) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);

    Bundle extension(settings_.extensionBundle, "en");
    // An ordinary user's provider needs the network helper; without it the registration answers
    // "failure", so the application shows how to install it, and the tunnel does not start.
    const fs::path mainBundle = settings_.mainBundle;
    // Executables allowed to connect: the main bundle's clients plus whatever
    // tunnel::addTestClient adds.
    auto clients = provider::clientExecutables(Bundle(settings_.mainBundle, "en"));
    tunnel::addTestClient(clients);
    const auto testHelper = tunnel::testNetworkHelperSocket();
    // Captures by value because the connection keeps and calls it later. It is true with net-admin
    // rights, a test helper socket, or the helper installed for this bundle.
    auto networkReady = [mainBundle, testHelper] {
        return processHasNetAdmin() || testHelper || nethelper::networkHelperInstalledForBundle(mainBundle);
    };
    auto endpoint = std::make_shared<ProviderIpcConnection>(
        provider::providerSocketPath(provider::machServiceName(extension)), clients, networkReady);
    std::string why;
    if (!endpoint->listen(&why)) {
        log_.write("provider socket: " + why);
        return fail(PacketTunnelProviderError::couldNotStartBackend);
    }

    bool registered = false;
    // A stop during the wait returns stopped() with no last error. A timeout leaves registered
    // false and falls through to IPCFailure.
    if (!waitUnlessStopped(stop, settings_.ipcWait, [&](auto slice) { return endpoint->waitForRegistration(slice); },
                           registered))
        return stopped();
    if (!registered || !endpoint->requestConfig(*stored->protocol)) return fail(PacketTunnelProviderError::IPCFailure);
    // Checked after the configuration request and before waiting for its answer, so a missing
    // helper fails as couldNotSetNetworkSettings.
    if (!networkReady()) return fail(PacketTunnelProviderError::couldNotSetNetworkSettings);
    std::optional<std::string> config;
    bool answered = false;
    // The lambda stores each attempt in config, so after the wait config holds the answer, or
    // stays empty on a timeout.
    if (!waitUnlessStopped(stop, settings_.ipcWait,
                           [&](auto slice) { return (config = endpoint->waitForConfig(slice)).has_value(); }, answered))
        return stopped();
    if (!config) return fail(PacketTunnelProviderError::IPCFailure);
    // The application's explicit "no configuration" answer counts as an invalid saved
    // configuration, not an IPC failure.
    if (*config == provider::kNoConfigAnswer) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);
    std::optional<TunnelConfiguration> configuration;
    // A parse error is swallowed and leaves configuration empty. It is reported below, after the
    // text is wiped.
    try {
        configuration = parseConfigText(*config, stored->localizedDescription);
    } catch (const TunnelConfiguration::ParseError&) {
    }
    // Placed before the parse check, so the configuration text is wiped on both the success and
    // the failure path.
    OPENSSL_cleanse(config->data(), config->size());
    if (!configuration) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);

    // The location flag lets the deployment's direct ranges bypass the tunnel.
    Bundle main(settings_.mainBundle, "en");
    // Without the app group key, excludedRoutes_ keeps its empty initial value. The flag is read
    // from the group's JSON defaults file.
    if (auto group = main.infoString(kAppGroupIdKey)) {
        JsonFileDefaults groupDefaults(settings_.locations.defaultsFile(*group));
        excludedRoutes_ = bypassRanges(groupDefaults.boolValue(provider::kCNIPFlagKey), settings_.deployment);
    }

    // One entry per peer in peer order, empty for a peer without an endpoint, so the indexes line
    // up with configuration->peers() in engineConfigFor.
    std::vector<std::optional<tunnel::Endpoint>> endpoints;
    bool endpointIsV6 = false;
    for (const auto& peer : configuration->peers()) {
        if (!peer.endpoint) {
            endpoints.emplace_back();
            continue;
        }
        // Can block until the resolver's limit (15 s by default). A stop yields stopped(); any
        // other failure yields dnsResolutionFailure.
        auto resolved = tunnel::resolveEndpoint(*peer.endpoint, stop);
        if (auto* failure = std::get_if<tunnel::ResolveFailure>(&resolved)) {
            if (*failure == tunnel::ResolveFailure::stopped) return stopped();
            log_.write("endpoint host name could not be resolved");
            return fail(PacketTunnelProviderError::dnsResolutionFailure);
        }
        auto& e = std::get<tunnel::Endpoint>(resolved);
        // Follows the first peer's resolved endpoint. While the first entry is empty, each later
        // resolved endpoint overwrites it: peers [none, v4, v6] give true, and [v6, v4] give true.
        if (endpoints.empty() || !endpoints.front()) endpointIsV6 = e.address().is_v6();
        endpoints.emplace_back(e);
    }

    tunnel::OpenSslRandom random;
    // The engine gets both the monotonic and the wall-clock time of its creation. On failure its
    // error text is logged and the start fails as couldNotStartBackend.
    auto created = tunnel::TunnelEngine::create(tunnel::engineConfigFor(*configuration, endpoints), random,
                                                std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    if (!created.engine) {
        log_.write("engine: " + created.error);
        return fail(PacketTunnelProviderError::couldNotStartBackend);
    }
    auto& engine = *created.engine;
    tunnel::installTestKeyLog(engine, log_);
    auto networkSettings = tunnel::networkSettingsFor(*configuration, endpointIsV6);
    networkSettings.excludedRoutes = excludedRoutes_;
    // Reset only after networkSettingsFor, which still reads the configuration.
    configuration.reset();  // the engine holds the one copy of the private key from here on

    // An empty string is passed when no test helper socket is set.
    auto network = makeTunnelNetwork(&why, testHelper.value_or(std::string()));
    if (!network) {
        log_.write("tunnel network: " + why);
        return fail(PacketTunnelProviderError::couldNotDetermineFileDescriptor);
    }
    // Checked before and after apply. Before it there is nothing to undo; after it the network is
    // released before stopped().
    if (stop.requested()) return stopped();
    auto applied = network->apply(networkSettings);
    if (auto* failure = std::get_if<TunnelNetworkFailure>(&applied)) {
        log_.write("tunnel network: " + failure->detail);
        // The network failure is mapped through providerError after its detail is logged.
        return fail(providerError(failure->error));
    }
    auto& handles = std::get<TunnelHandles>(applied);
    if (stop.requested()) {
        network->release();
        return stopped();
    }
    if (!publish(VpnStatus::connected)) {
        network->release();
        return fail(PacketTunnelProviderError::couldNotSetNetworkSettings);
    }

    if (!handles.dns.empty()) log_.write("tunnel DNS: " + handles.dns);
    std::optional<TunnelStatsRecord> published;
    tunnel::TunnelRunner::Options options;
    // Captures handles and published by reference; it runs only inside runner.run, while both are
    // alive. The first record always differs from the empty published value and is written. A
    // failed write leaves published unchanged, so the next call tries again.
    options.onStats = [&](const std::vector<tunnel::PeerStats>& peers) {
        auto record = statsRecord(peers);
        record.dns = handles.dns;
        // Idle tunnels leave the file alone; a busy one rewrites it at most once a second.
        if (record != published && writeTunnelStats(statusDir_, settings_.configurationIdentifier, record))
            published = record;
    };
    tunnel::TunnelRunner runner(engine, handles.tun.get(), handles.udp.get(), stop, log_, std::move(options));
    auto end = runner.run();

    // Teardown order: publish disconnecting, release the network, close TUN and UDP by replacing
    // them with empty descriptors, close the IPC endpoint, remove the stats, and publish
    // disconnected. Status write failures are ignored here.
    [[maybe_unused]] bool down = publish(VpnStatus::disconnecting);
    network->release();
    handles.tun = UniqueFd();
    handles.udp = UniqueFd();
    endpoint->close();
    removeTunnelStats(statusDir_, settings_.configurationIdentifier);
    [[maybe_unused]] bool off = publish(VpnStatus::disconnected);
    // Exit 0 only when the runner ended because of a stop; any other end gives 1.
    return end == tunnel::TunnelRunner::End::stopped ? 0 : 1;
}

}  // namespace quilvex
