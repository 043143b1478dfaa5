/*
 * Keeps one Session per configuration identifier in sessions_ and treats the stored map as the
 * saved preferences. Managers from loadAllFromPreferences are rebuilt on each call but bound to
 * those shared sessions, so a status set by identifier is seen by every manager of it. A save
 * gives an unsaved manager a fresh cfg-N identifier and adopts the session it already had.
 * Scripted errors are consumed one per call. Completions go to the main queue, while status
 * changes post to the notification center with the session as the object.
 */
#pragma once
// The VPN layer in memory, with scripted outcomes: save, load and start errors (by the
// system's VPN error codes), status sequences driven by the test, notifications that can be
// lost, and system extension requests answered by the test. Completions run on the given main
// queue (ManualQueues: when the test runs it), as the real layer's do.
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/VpnConfigurationCodec.h"
#include "platform/VpnService.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quilvex::testing {

class ScriptedVpnService final : public VpnService {
public:
    // A session never changes its status itself; it goes through the owner's setStatus, so each
    // change can post a notification.
    class Session final : public TunnelProviderSession {
    public:
        VpnStatus status() const override { return status_; }
        // The options are recorded before anything else, so a failed start still counts. A
        // scripted error comes first, then an unsaved session fails with configurationInvalid, and
        // otherwise the status goes to connecting. Nothing moves it on to connected; the test does
        // that with setStatus.
        std::optional<Error> startTunnel(const std::map<std::string, std::string>& options) override {
            starts.push_back(options);
            if (!startErrors.empty()) {
                Error e = startErrors.front();
                startErrors.pop_front();
                return e;
            }
            if (!saved) return vpnError(VpnErrorCode::configurationInvalid);
            owner_->setStatus(*this, VpnStatus::connecting, true);
            return std::nullopt;
        }
        void stopTunnel() override {
            // Every call is counted, but only an active status moves to disconnecting, so stopping
            // a disconnected session posts nothing.
            ++stops;
            if (status_ == VpnStatus::connecting || status_ == VpnStatus::connected || status_ == VpnStatus::reasserting)
                owner_->setStatus(*this, VpnStatus::disconnecting, true);
        }

        std::deque<Error> startErrors;  // each start takes the next one
        std::vector<std::map<std::string, std::string>> starts;
        int stops = 0;
        // Set by insert and by a successful save; startTunnel refuses while it is false.
        bool saved = false;

    private:
        friend class ScriptedVpnService;
        ScriptedVpnService* owner_ = nullptr;
        // A session from makeManager stays invalid until its first successful save; those made
        // through session() start disconnected.
        VpnStatus status_ = VpnStatus::invalid;
    };

    ScriptedVpnService(std::shared_ptr<Queue> main, std::shared_ptr<NotificationCenter> notifications)
        : main_(std::move(main)), notifications_(std::move(notifications)) {}

    // --- Scripting -----------------------------------------------------------------------
    std::deque<Error> saveErrors;  // each save takes the next one
    std::deque<Error> loadErrors;  // each loadFromPreferences takes the next one
    std::optional<Error> loadAllError;
    bool unreadableConfigurations = false;  // what holdsUnreadableConfigurations answers
    std::map<std::string, StoredVpnConfiguration> stored;
    // Counts every call, failed saves included.
    int saves = 0;
    // Holds the identifiers in call order; the entry is empty for a manager that was never saved.
    std::vector<std::string> removed;
    struct Request {
        std::string kind;  // "properties" or "activation"
        std::string identifier;
        std::weak_ptr<SystemExtensionRequestDelegate> delegate;
    };
    // Only recorded here; the test answers a request through its delegate.
    std::vector<Request> requests;

    // Puts a configuration in place as if it had been saved earlier; returns its identifier.
    std::string insert(StoredVpnConfiguration c, VpnStatus status = VpnStatus::disconnected) {
        // Shares the counter with saves: an insert and then a save of a new manager yield cfg-1
        // and cfg-2.
        if (c.identifier.empty()) c.identifier = "cfg-" + std::to_string(++counter_);
        auto& s = session(c.identifier);
        s.saved = true;
        s.status_ = status;
        stored[c.identifier] = c;
        return c.identifier;
    }
    // Creates the session on first use, so even an unknown identifier gets a session, disconnected
    // and not saved.
    Session& session(const std::string& identifier) {
        auto& s = sessions_[identifier];
        if (!s) {
            s = std::make_shared<Session>();
            s->owner_ = this;
            s->status_ = VpnStatus::disconnected;
        }
        return *s;
    }
    // The status changes; the notification is posted unless `notify` is false (a lost one).
    void setStatus(const std::string& identifier, VpnStatus status, bool notify = true) {
        setStatus(session(identifier), status, notify);
    }
    // The object is null, unlike the status notifications, which carry the session.
    void postConfigurationChange() { notifications_->post({kVpnConfigurationChangeNotification, nullptr}); }

    // --- VpnService ----------------------------------------------------------------------
    std::shared_ptr<TunnelProviderManager> makeManager() override {
        auto m = std::make_shared<TunnelProviderManager>();
        auto s = std::make_shared<Session>();
        s->owner_ = this;
        // The session is bound under the empty identifier and enters sessions_ only when a save
        // adopts it.
        m->bind("", s);
        return m;
    }
    void loadAllFromPreferences(LoadAllCompletion completion) override {
        // The lambda holds this, so the service must outlive the queued work. stored is read only
        // when the test runs the queue, so changes made before then are seen.
        main_->async([this, completion = std::move(completion)] {
            if (loadAllError) return completion(std::nullopt, loadAllError);
            Managers out;
            for (const auto& [id, c] : stored) out.push_back(managerFor(c));
            completion(out, std::nullopt);
        });
    }
    bool holdsUnreadableConfigurations() const override { return unreadableConfigurations; }
    // A scripted error leaves stored and the manager untouched. Otherwise the result is recorded
    // at once, before the completion runs.
    void saveToPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) override {
        ++saves;
        std::optional<Error> error;
        if (!saveErrors.empty()) {
            error = saveErrors.front();
            saveErrors.pop_front();
        } else {
            // The cast expects the manager's connection to be a Session from this service's
            // makeManager. Rebinding under the new identifier lets setStatus by identifier reach
            // this manager.
            if (m->identifier().empty()) {
                std::string id = "cfg-" + std::to_string(++counter_);
                auto old = m->connection();
                sessions_[id] = std::static_pointer_cast<Session>(old);
                m->bind(id, old);
            }
            session(m->identifier()).saved = true;
            // Only a never-saved session moves from invalid to disconnected; a status already set
            // is kept.
            if (session(m->identifier()).status_ == VpnStatus::invalid) session(m->identifier()).status_ = VpnStatus::disconnected;
            stored[m->identifier()] = {m->identifier(), m->localizedDescription, m->enabled, m->onDemandEnabled,
                                       m->onDemandRules, m->protocolConfiguration};
        }
        main_->async([completion = std::move(completion), error] { completion(error); });
    }
    void removeFromPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) override {
        removed.push_back(m->identifier());
        // The session stays in sessions_, so its status and counters outlive the removal.
        stored.erase(m->identifier());
        main_->async([completion = std::move(completion)] { completion(std::nullopt); });
    }
    void loadFromPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) override {
        std::optional<Error> error;
        if (!loadErrors.empty()) {
            error = loadErrors.front();
            loadErrors.pop_front();
        } else if (auto it = stored.find(m->identifier()); it != stored.end()) {
            copyInto(*m, it->second);
        }
        main_->async([completion = std::move(completion), error] { completion(error); });
    }
    void submitPropertiesRequest(const std::string& id, std::weak_ptr<SystemExtensionRequestDelegate> d) override {
        requests.push_back({"properties", id, std::move(d)});
    }
    void submitActivationRequest(const std::string& id, std::weak_ptr<SystemExtensionRequestDelegate> d) override {
        requests.push_back({"activation", id, std::move(d)});
    }

private:
    // Copies everything but the identifier, which bind sets.
    static void copyInto(TunnelProviderManager& m, const StoredVpnConfiguration& c) {
        m.localizedDescription = c.localizedDescription;
        m.enabled = c.enabled;
        m.onDemandEnabled = c.onDemandEnabled;
        m.onDemandRules = c.onDemandRules;
        m.protocolConfiguration = c.protocol;
    }
    std::shared_ptr<TunnelProviderManager> managerFor(const StoredVpnConfiguration& c) {
        auto m = std::make_shared<TunnelProviderManager>();
        // Makes sure the session exists, so the lookup on the next line finds it rather than
        // inserting null.
        session(c.identifier);
        m->bind(c.identifier, sessions_[c.identifier]);
        copyInto(*m, c);
        return m;
    }
    void setStatus(Session& s, VpnStatus status, bool notify) {
        s.status_ = status;
        if (notify) notifications_->post({kVpnStatusDidChangeNotification, &s});
    }

    std::shared_ptr<Queue> main_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    // Starts at 0 and is incremented before use, so the first generated identifier is cfg-1.
    unsigned counter_ = 0;
};

}  // namespace quilvex::testing
