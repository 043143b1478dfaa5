/*
 * Finds and switches to the current service host once the local proxy reports a failure. A run
 * first checks reachability with two parallel status probes, unless the error is the code meaning
 * the origin is gone, in which case it skips straight to fetching. The fetch asks the
 * configuration API up to three times for the server alias and accepts only a host matching the
 * configured patterns. Adopting a host updates the shared state, stores the host, bumps the
 * navigation generation when it changed, and then loads or reloads the web view on the main queue.
 * A busy flag and the trigger gate are held for the whole run and released together by finishRun.
 */
#include "web/dynahost/Dynahost.h"

#include "network/proxy/LocalHTTPSProxy.h"
#include "tunnel-config/keychain/Utf8.h"
#include "web/controller/WebViewController.h"
#include "web/url/WebURL.h"

#include <boost/json.hpp>

#include <mutex>

namespace quilvex {

namespace json = boost::json;

namespace {

constexpr const char* kFetchHostErrorDomain = "FetchHostError";

// Depth-first search. At an object, the "ServerAlias" chain is tried first, then every member
// value in order, including the ServerAlias value itself when its shape did not fit. Arrays are
// searched element by element, and the first string found wins.
std::optional<std::string> findServerAlias(const json::value& v) {
    if (const auto* o = v.if_object()) {
        if (const auto* alias = o->if_contains("ServerAlias")) {
            const json::object* a = alias->if_object();
            const json::value* arrayValue = a ? a->if_contains("arrayValue") : nullptr;
            const json::object* av = arrayValue ? arrayValue->if_object() : nullptr;
            const json::value* values = av ? av->if_contains("values") : nullptr;
            const json::array* list = values ? values->if_array() : nullptr;
            const json::object* first = list && !list->empty() ? list->front().if_object() : nullptr;
            const json::value* sv = first ? first->if_contains("stringValue") : nullptr;
            if (sv && sv->is_string()) return std::string(sv->get_string());
        }
        for (const auto& member : *o)
            if (auto found = findServerAlias(member.value())) return found;
        return std::nullopt;
    }
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a)
            if (auto found = findServerAlias(e)) return found;
    }
    return std::nullopt;
}

}  // namespace

Dynahost::Dynahost(std::shared_ptr<const WebEnvironment> env, ControllerProvider controller)
    : env_(std::move(env)), controller_(std::move(controller)) {}

// The cooldown is checked before the gate. finishRun never resets lastRunTime_, so even after a
// run ends, a trigger within 5 s of the last accepted one is refused. Example: accepted at t=100,
// refused at t=104, and at t=105 it passes the cooldown and still needs a free gate.
bool Dynahost::shouldTrigger() {
    using namespace std::chrono;
    std::int64_t now = duration_cast<seconds>(env_->clock->wallNow().time_since_epoch()).count();
    if (now - lastRunTime_.load() < cooldownSeconds) return false;
    bool expected = false;
    // Only one caller can flip the gate, so two callers that both pass the cooldown check are not
    // both accepted.
    if (!triggerGate_.compare_exchange_strong(expected, true)) return false;
    lastRunTime_.store(now);
    return true;
}

void Dynahost::run(const std::string& errorCode, std::function<void()> done) {
    std::int32_t idle = 0;
    // The 0→1 exchange lets one run proceed; a concurrent caller gets its `done` at once and
    // starts nothing.
    if (!dynahostBusy_.compare_exchange_strong(idle, 1)) {
        if (done) done();
        return;
    }
    // Holds only a weak pointer, so pending network callbacks do not keep the object alive. `done`
    // still runs when the object is gone, in which case busy and gate are not released.
    auto finish = [weak = weak_from_this(), done = std::move(done)] {
        if (auto self = weak.lock()) self->finishRun();
        if (done) done();
    };
    // Success adopts the alias and failure is only logged; either way the run ends through finish.
    auto fetch = [weak = weak_from_this(), finish] {
        auto self = weak.lock();
        if (!self) return finish();
        self->fetchServerAlias([weak, finish](FetchResult result) {
            auto self = weak.lock();
            if (self) {
                if (auto* host = std::get_if<std::string>(&result))
                    self->adoptHost(*host);
                else
                    self->env_->log("host discovery: configuration API failed");
            }
            finish();
        });
    };
    // The CDN could not reach the origin: the host itself is gone, ask for the new one at once.
    if (errorCode == "CF1016") return fetch();
    // When the host is unreachable, no alias is fetched; the page is reloaded after 100 ms on the
    // main queue and the run ends at once.
    checkReachability([weak = weak_from_this(), fetch, finish](bool reachable) {
        auto self = weak.lock();
        if (!self) return finish();
        if (reachable) return fetch();
        self->env_->queues->main()->asyncAfter(navigationDelay, [controller = self->controller_] {
            if (auto c = controller()) c->reloadPage();
        });
        finish();
    });
}

void Dynahost::finishRun() {
    dynahostBusy_.exchange(0);
    triggerGate_.store(false);
}

void Dynahost::adoptHost(const std::string& host) {
    // exchange returns the previous host. The generation grows only on a real change, so adopting
    // the same host again leaves in-flight answers valid.
    std::string old = env_->state->currentServiceHost.exchange(host);
    if (env_->storeServerAlias) env_->storeServerAlias(host);
    if (host != old) navigationGeneration_.fetch_add(1);
    auto main = env_->queues->main();
    // The controller is looked up again on the main queue and once more after the 100 ms delay, so
    // a web view that disappeared in between is skipped.
    main->async([main, host, controller = controller_] {
        auto c = controller();
        if (!c) return;
        auto action = decideNavigation(c->currentURL(), host);
        main->asyncAfter(navigationDelay, [controller, action] {
            auto c = controller();
            if (!c) return;
            if (action.kind == NavigationAction::Kind::load)
                c->loadURL(action.url);
            else if (action.kind == NavigationAction::Kind::reload)
                c->reloadPage();
        });
    });
}

Dynahost::NavigationAction Dynahost::decideNavigation(const std::optional<std::string>& currentURL,
                                                     const std::string& newHost) {
    // Only load or reload come out of this function. Reload is the answer when there is no current
    // URL, it does not parse, it is already on the new host, or replacingHost fails.
    NavigationAction reload{NavigationAction::Kind::reload, {}};
    if (!currentURL) return reload;
    auto parts = WebURL::parse(*currentURL);
    if (!parts) return reload;
    if (!parts->host.empty() && parts->host == newHost) return reload;
    auto moved = WebURL::replacingHost(*currentURL, newHost);
    if (!moved) return reload;
    return {NavigationAction::Kind::load, *moved};
}

Dynahost::FetchResult Dynahost::serverAliasFromJson(std::string_view body) {
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    // A parse failure becomes an error under a fixed domain and code that carries the parser's
    // message.
    if (ec) return Error{"NSCocoaErrorDomain", 3840, "The data is not valid JSON: " + ec.message()};
    if (auto host = findServerAlias(doc)) return *host;
    return Error{kFetchHostErrorDomain, -1, "ServerAlias not found in JSON"};
}

void Dynahost::probeStatus(const std::string& url, std::chrono::milliseconds timeout,
                           std::function<void(std::string)> completion) {
    WebRequest request = WebRequest::page(url);
    request.timeout = timeout;
    env_->sharedSession
        ->dataTask(request,
                   [completion = std::move(completion)](UrlResult result) {
                       // Any HTTP status is passed on, error statuses included; only a transport
                       // failure, which has no response, yields "".
                       completion(result.response ? std::to_string(result.response->statusCode) : std::string());
                   })
        ->resume();
}

void Dynahost::checkReachability(std::function<void(bool)> completion) {
    struct Gather {
        std::mutex mutex;
        std::optional<std::string> apple, target;
        // One count per probe. The probe that brings it to zero computes the result and moves the
        // completion out under the lock, then calls it after unlocking, so it runs once and
        // outside the mutex.
        int pending = 2;
        std::function<void(bool)> completion;
    };
    auto gather = std::make_shared<Gather>();
    gather->completion = std::move(completion);
    auto collect = [gather](bool isApple, std::string status) {
        std::function<void(bool)> done;
        bool reachable = false;
        {
            std::lock_guard lock(gather->mutex);
            (isApple ? gather->apple : gather->target) = std::move(status);
            if (--gather->pending > 0) return;
            // An empty status (transport failure) on the service host still counts as reachable;
            // only a 403 there, or anything but 200 from the captive-portal probe, counts as
            // unreachable.
            reachable = gather->apple == "200" && gather->target != "403";
            done = std::move(gather->completion);
        }
        done(reachable);
    };
    probeStatus(env_->settings.captivePortalURL, probeTimeout, [collect](std::string s) { collect(true, std::move(s)); });
    probeStatus("https://" + env_->state->currentServiceHost.load(), probeTimeout,
                [collect](std::string s) { collect(false, std::move(s)); });
}

bool Dynahost::isServiceHost(std::string_view host, const std::vector<std::string>& patterns) {
    return isAllowedHost(patterns, host);  // which takes host names only
}

void Dynahost::fetchServerAlias(std::function<void(FetchResult)> completion) { fetchAttempt(1, std::move(completion)); }

void Dynahost::fetchAttempt(int attempt, std::function<void(FetchResult)> completion) {
    auto request = WebRequest::page(env_->settings.configApiURL);
    auto task = env_->sharedSession->dataTask(request, [weak = weak_from_this(), attempt,
                                                        completion = std::move(completion)](UrlResult result) mutable {
        FetchResult outcome = Error{};
        // A transport error is passed on as is. A non-200 status becomes the error code, and the
        // body goes into the message only when it is valid UTF-8.
        if (result.error) {
            outcome = *result.error;
        } else if (result.response->statusCode != 200) {
            const auto& body = result.response->body;
            int status = result.response->statusCode;
            outcome = Error{kFetchHostErrorDomain, status,
                            "Non-OK response: " + std::to_string(status) +
                                ", body: " + (isValidUtf8(body) ? body : std::string("<unreadable>"))};
        } else {
            outcome = serverAliasFromJson(result.response->body);
        }
        auto self = weak.lock();
        // A host outside the patterns becomes error -2. When the object is already gone, the host
        // cannot be checked against the patterns and is rejected as well.
        if (auto* host = std::get_if<std::string>(&outcome);
            host && (!self || !isServiceHost(*host, self->env_->settings.serviceHostPatterns)))
            outcome = Error{kFetchHostErrorDomain, -2, "ServerAlias is not a service host"};
        // Stops on success, after attempt 3, or when the object is gone. Otherwise the next
        // attempt starts 1 s later on the global queue, so three failures give requests at about
        // 0, 1 and 2 s (plus response times) before the third error is reported.
        if (std::holds_alternative<std::string>(outcome) || attempt >= fetchAttempts || !self)
            return completion(std::move(outcome));
        self->env_->queues->global()->asyncAfter(fetchRetryPause, [weak, attempt, completion = std::move(completion)] {
            if (auto self = weak.lock()) self->fetchAttempt(attempt + 1, completion);
        });
    });
    task->resume();
}

}  // namespace quilvex
