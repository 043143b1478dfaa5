// quilvexctl web: one page request through the web front end's real chain (scheme handler,
// web cache, cookie store, local proxy, origin), and the cookie store from the command line.
#include "Command.h"

#include "diagnostics/NetworkStatus.h"
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/DohForwarder.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "platform/BufferedSchemeTask.h"
#include "platform/HeadlessWebView.h"
#include "platform/PathMonitor.h"
#include "platform/Platform.h"
#include "platform/PlatformException.h"
#include "platform/Random.h"
#include "tunnel-config/device/DevUUIDManager.h"
#include "web/WebFrontEndContext.h"
#include "web/site/ServiceSite.h"

#include <ctime>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace quilvexctl {
namespace {

using namespace quilvex;

// --cookies names the file; otherwise the cookie store's default file in the data folder from the
// environment.
std::filesystem::path cookieFile(const Options& o) {
    if (const std::string* f = o.value("--cookies")) return *f;
    return CookieStore::defaultFile(Locations::fromEnvironment().dataDir);
}

// Formats an expiry as UTC in ISO 8601 through gmtime_r: the epoch prints as 1970-01-01T00:00:00Z.
std::string utc(HTTPCookie::Time t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::ostringstream out;
    out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
    return out.str();
}

// --cookies applies to every verb; --values matters only to list.
int cookies(const Args& args) {
    Options o(args, {"--cookies"}, {"--values"});
    if (!o.ok || o.positional.empty()) return usageError("web");
    CookieStore store(cookieFile(o), SystemClock::shared(),
                      [](const std::string& line) { std::cerr << "quilvexctl web: " << line << "\n"; });
    const std::string& verb = o.positional[0];
    if (verb == "list" && o.positional.size() == 1) {
        for (const auto& c : store.allCookies()) {
            // A cookie that is not host-only shows its domain with a leading dot; one with no
            // expiry shows "session".
            std::cout << c.name << '\t' << (c.hostOnly ? "" : ".") << c.domain << '\t' << c.path << '\t'
                      << (c.expires ? utc(*c.expires) : "session");
            std::string flags;
            if (c.secure) flags += " secure";
            if (c.httpOnly) flags += " httponly";
            if (!c.sameSite.empty()) flags += " samesite=" + c.sameSite;
            // Flags are joined with spaces, with substr(1) dropping the first space: secure and
            // httponly give "secure httponly"; none gives "-".
            std::cout << '\t' << (flags.empty() ? "-" : flags.substr(1));
            if (o.flag("--values")) std::cout << '\t' << c.value;
            std::cout << "\n";
        }
        return 0;
    }
    // set takes a URL and one or more Set-Cookie values; a bad URL exits 2.
    if (verb == "set" && o.positional.size() >= 3) {
        const std::string& url = o.positional[1];
        if (!WebURL::parse(url)) {
            std::cerr << "quilvexctl web: not a URL: " << url << "\n";
            return 2;
        }
        std::vector<std::string> fields(o.positional.begin() + 2, o.positional.end());
        auto accepted = store.setCookies(url, fields);
        std::cout << accepted.size() << " of " << fields.size() << " cookies stored\n";
        // Exits 1 unless every value was stored: "2 of 3 cookies stored" gives 1.
        return accepted.size() == fields.size() ? 0 : 1;
    }
    if (verb == "header" && o.positional.size() == 2) {
        if (!WebURL::parse(o.positional[1])) {
            std::cerr << "quilvexctl web: not a URL: " << o.positional[1] << "\n";
            return 2;
        }
        // Prints the Cookie header the store would send to this URL.
        std::cout << store.cookieHeader(o.positional[1]) << "\n";
        return 0;
    }
    return usageError("web");
}

// The resolver's answer for its probe domain (the service host's address), as the application
// keeps it in `cachedIP`; absent when DoH gives none within a few seconds. The proxy then goes
// by name, as it does in the application before the resolver's first answer.
std::optional<std::string> resolveProbeDomain(const Deployment& deployment, AsioQueues& queues) {
    // The query gets a random 16-bit id; if it cannot be built there is no answer.
    auto query = dns::buildQuery(deployment.resolverProbeDomain, SystemRandom::shared()->nextU16());
    if (!query) return std::nullopt;
    auto forwarder = dns::DohForwarder::create(
        queues.makeSerial("web.resolve"),
        std::make_shared<dns::CurlDohTransport>(dns::CurlDohSettings::fromDeployment(deployment)),
        std::make_shared<dns::AssumeConnected>());
    // The promise is shared with the callback so the answer, which arrives on the serial queue,
    // can be awaited here.
    auto promise = std::make_shared<std::promise<dns::ForwardResult>>();
    auto future = promise->get_future();
    // If the forwarder refuses the query no callback is expected, so there is nothing to wait for.
    if (!forwarder->forward(std::move(*query), [promise](dns::ForwardResult r) { promise->set_value(std::move(r)); }))
        return std::nullopt;
    // Waits at most 5 seconds; after that the proxy goes by name.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    auto result = future.get();
    // An error, an empty answer or a response without an A record all count as no answer.
    if (result.error || !result.answer) return std::nullopt;
    auto record = dns::parseAResponse(*result.answer);
    if (!record) return std::nullopt;
    return record->address;
}

int get(const Args& args) {
    Options o(args, {"--cookies", "--deployment"}, {});
    if (!o.ok || o.positional.size() != 1) return usageError("web");
    const std::string& url = o.positional[0];
    auto loaded = loadDeployment(o, "web");
    // A deployment that cannot be loaded exits 2.
    if (!loaded) return 2;
    const Deployment& deployment = *loaded;

    auto queues = std::make_shared<AsioQueues>(2);
    Platform platform = Platform::forBundle(Bundle::main(), queues, deployment);
    ProcessState state;
    // The service host comes from the deployment, unless a server alias is stored, which replaces
    // it.
    state.currentServiceHost.store(deployment.serviceHost);
    if (auto alias = DevUUIDManager(platform.groupDefaults).loadServerAlias()) state.currentServiceHost.store(*alias);

    if (auto address = resolveProbeDomain(deployment, *queues))
        state.cachedIP.store(*address);
    else
        std::cerr << "quilvexctl web: resolver: no answer, the proxy goes by name\n";

    // The proxy reads the shared state, the service host and any cached address; failing to start
    // it exits 1.
    LocalHTTPSProxy proxy(state, ProxySettings::fromDeployment(deployment));
    if (auto error = proxy.startProxyServer()) {
        std::cerr << "quilvexctl web: proxy: " << error->message << "\n";
        return 1;
    }
    NetworkStatus network(std::make_shared<NetlinkPathMonitor>(), queues);

    auto env = std::make_shared<WebEnvironment>();
    env->clock = platform.clock;
    env->queues = queues;
    env->state = &state;
    env->networkStatus = &network;
    auto note = [](const std::string& line) { std::cerr << "quilvexctl web: " << line << "\n"; };
    env->note = note;
    env->cookies = std::make_shared<CookieStore>(cookieFile(o), platform.clock, note);
    env->cache = std::make_shared<WvCache>(platform);
    env->pageSession = makePageSession();
    env->sharedSession = makeSharedSession(deployment);
    env->engine = std::make_shared<HeadlessWebEngine>(queues->main(), env->sharedSession);
    env->settings = WebSettings::fromDeployment(deployment);
    env->devUUID = DevUUIDManager(platform.groupDefaults).devUUID();
    // Both the alert handler and the main-queue task below write `status` by reference; both run
    // inside runMain, before it is read.
    int status = 0;
    env->presentAlert = [&](const std::string& title, const std::string& message) {
        std::cerr << "alert: " << platform.bundle->localizedString(title) << ": "
                  << platform.bundle->localizedString(message) << "\n";
        // Without connectivity the page gets no answer at all: nothing more to wait for.
        if (title == "netWorkErrorTitle") {
            status = 1;
            queues->stopMain();
        }
    };
    env->openURL = [](const std::string& page) { std::cerr << "quilvexctl web: would open " << page << " in the browser\n"; };
    // A PlatformException thrown inside a guarded block is swallowed, so the run continues.
    env->exceptionGuard = [](const std::function<void()>& block) {
        try {
            block();
        } catch (const PlatformException&) {
        }
    };
    auto context = WebFrontEndContext::create(env);

    WebRequest request = WebRequest::page(url);
    // The task's completion stops the main loop, so runMain returns after one response or failure.
    auto task = std::make_shared<BufferedSchemeTask>(request, [queues](BufferedSchemeTask&) { queues->stopMain(); });
    queues->main()->async([&] {
        auto handler = context->configuration()->schemeHandlers.find(std::string(site::kServiceScheme));
        // Only URLs of the service scheme with a registered handler are loaded; any other exits 2
        // without a request.
        if (!url.starts_with(std::string(site::kServiceScheme) + ":") || handler == context->configuration()->schemeHandlers.end()) {
            std::cerr << "quilvexctl web: only " << site::kServiceScheme << ":// URLs go through the scheme handler\n";
            status = 2;
            queues->stopMain();
            return;
        }
        handler->second->start(task);
    });
    queues->runMain();

    // Three outcomes: failed prints the error and exits 1; finished prints the response; any other
    // state (stopped by the network alert or the scheme check) prints nothing and keeps the status
    // already set.
    if (task->state() == BufferedSchemeTask::State::failed) {
        auto e = *task->error();
        std::cerr << "error: " << e.domain << ' ' << e.code << ' ' << e.message << "\n";
        status = 1;
    } else if (task->state() == BufferedSchemeTask::State::finished) {
        auto response = *task->response();
        // A status code of 0 marks a response served from the web cache; a 200 status line and its
        // type and length are printed in its place.
        if (response.statusCode == 0) {
            std::cout << "HTTP/1.1 200 (web cache)\r\nContent-Type: " << response.mimeType
                      << "\r\nContent-Length: " << response.expectedContentLength << "\r\n";
        } else {
            std::cout << response.httpVersion << ' ' << response.statusCode << "\r\n";
            for (const auto& [name, value] : response.headers) std::cout << name << ": " << value << "\r\n";
        }
        // A blank line separates the headers from the body, as in HTTP.
        std::cout << "\r\n" << task->data() << std::flush;
    }
    // The front end and its environment go first, then the proxy stops and the queues shut down.
    context.reset();
    env.reset();
    proxy.stop();
    queues->shutdown();
    return status;
}

// The first argument picks the verb; the rest go to it.
int webMain(const Args& args) {
    if (args.empty()) return usageError("web");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "get") return get(rest);
    if (args[0] == "cookies") return cookies(rest);
    return usageError("web");
}

}  // namespace

QUILVEXCTL_GROUP("web",
                 "quilvexctl web get URL [--cookies FILE] [--deployment FILE]\n"
                 "    Loads one qlvxs:// URL through the scheme handler, the DoH resolver, the local\n"
                 "    proxy and the origin; prints the status line, headers and body the web view\n"
                 "    would get.\n"
                 "quilvexctl web cookies [--cookies FILE] list [--values]\n"
                 "quilvexctl web cookies [--cookies FILE] set URL SET-COOKIE...\n"
                 "quilvexctl web cookies [--cookies FILE] header URL\n"
                 "    The cookie store (default: the user's data folder): its cookies (values only\n"
                 "    with --values), what a response from URL with these Set-Cookie values stores,\n"
                 "    and the Cookie header a request to URL carries.",
                 webMain);

}  // namespace quilvexctl
