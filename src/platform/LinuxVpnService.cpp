/*
 * Keeps VPN configurations as one JSON file per identifier and runs each configuration's tunnel by
 * launching the bundle's provider program as a detached process, which reports its state through a
 * status file. Sessions are shared per identifier through a weak map, so every manager of one
 * configuration sees the same status and announcement baseline. A watcher thread polls an inotify
 * descriptor, two event descriptors and one pidfd per watched provider, then hands changed
 * identifiers to the main queue, where statusFileChanged announces only real changes. Only create
 * builds the service, because sessions and managers need weak_from_this.
 */
#include "platform/LinuxVpnService.h"

#include "platform/BoundedFile.h"
#include "platform/DetachedProcess.h"
#include "platform/Files.h"
#include "platform/ProviderStatusFile.h"
#include "platform/UnixSocket.h"
#include "platform/VpnConfigurationCodec.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// Key looked up in startTunnel's options; its value is passed to the provider as
// --activation-attempt-id.
constexpr const char* kAttemptIdOption = "activationAttemptId";
// Size limit handed to readBoundedFile for a configuration file: 256 * 1024 = 262144 bytes.
constexpr std::size_t kMaxConfigurationFileSize = 256 * 1024;
// Size limit handed to readBoundedFile for the extension record, whose expected content is one
// "<id> <version>" line.
constexpr std::size_t kMaxRecordFileSize = 1024;

// Identifier "abc" maps to <configurations>/abc.json; the identifier is not checked here.
fs::path configurationFile(const LinuxVpnService::Paths& p, const std::string& id) { return p.configurations / (id + ".json"); }

// Yields nullopt for an invalid identifier, an unreadable file, undecodable text, or a file whose
// stored identifier differs from its name, so a file copied under another name is not taken for
// that configuration.
std::optional<StoredVpnConfiguration> readConfiguration(const LinuxVpnService::Paths& p, const std::string& id) {
    if (!isValidConfigurationIdentifier(id)) return std::nullopt;
    auto text = readBoundedFile(configurationFile(p, id), kMaxConfigurationFileSize);
    if (!text) return std::nullopt;
    auto c = decodeStoredVpnConfiguration(*text);
    if (!c || c->identifier != id) return std::nullopt;
    return c;
}

// Copies only the stored settings; the manager's identifier and session are left to the caller's
// bind.
void copyInto(TunnelProviderManager& m, const StoredVpnConfiguration& c) {
    m.localizedDescription = c.localizedDescription;
    m.enabled = c.enabled;
    m.onDemandEnabled = c.onDemandEnabled;
    m.onDemandRules = c.onDemandRules;
    m.protocolConfiguration = c.protocol;
}

// The one "*.systemextension" bundle's program: Contents/MacOS/<CFBundleExecutable>.
std::optional<fs::path> findProvider(const fs::path& extensionsFolder) {
    std::error_code ec;
    std::vector<fs::path> found;
    // An error opening or advancing the folder ends the loop quietly, so an unreadable folder is
    // treated like an empty one.
    for (fs::directory_iterator it(extensionsFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".systemextension") found.push_back(it->path());
    if (found.empty()) return std::nullopt;
    // Sorting makes the choice deterministic when several bundles exist: the lowest path wins.
    std::sort(found.begin(), found.end());
    Bundle extension(found.front(), "en");
    // Falls back to the bundle identifier when CFBundleExecutable is absent, and to "" when both
    // are absent, which the next check rejects.
    auto name = extension.infoString("CFBundleExecutable").value_or(extension.bundleIdentifier().value_or(""));
    // A name with '/' could point outside Contents/MacOS, so it is refused.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    fs::path exe = found.front() / "Contents" / "MacOS" / name;
    // The program must be executable for the process's real user, otherwise there is no provider.
    if (::access(exe.c_str(), X_OK) != 0) return std::nullopt;
    return exe;
}

}  // namespace

// One stored configuration's connection; shared by every manager object of it.
class LinuxVpnService::Session final : public TunnelProviderSession {
public:
    // An empty id marks a manager that was never saved; paths are shared with the service, which
    // keeps them alive.
    Session(std::string id, std::weak_ptr<LinuxVpnService> service, std::shared_ptr<const Paths> paths)
        : id_(std::move(id)), service_(std::move(service)), paths_(std::move(paths)) {}

    // Reads the status file again on each call; nothing is cached.
    VpnStatus status() const override { return statusOf(currentRecord()); }

    // The provider's record as its status file holds it; nullopt for no file or no configuration.
    std::optional<ProviderStatusRecord> currentRecord() const {
        // Without the configuration file a leftover status file is ignored.
        if (id_.empty() || !fs::exists(configurationFile(*paths_, id_))) return std::nullopt;
        return readProviderStatus(paths_->status, id_);
    }

    // Example: a record {connected, pid 4242} whose pid no longer runs the provider program gives
    // disconnected; with no configuration file the answer is invalid whatever the record says.
    VpnStatus statusOf(const std::optional<ProviderStatusRecord>& record) const {
        if (id_.empty() || !fs::exists(configurationFile(*paths_, id_))) return VpnStatus::invalid;
        if (!record || record->status == VpnStatus::disconnected || record->status == VpnStatus::invalid)
            return VpnStatus::disconnected;
        // A provider that died without a word leaves its last status behind.
        auto exe = findProvider(paths_->extensionsFolder);
        if (!exe || !processRuns(record->pid, *exe)) return VpnStatus::disconnected;
        return record->status;
    }

    // Checks run in order: saved, configuration readable with a protocol, enabled, not already
    // running, provider present; only then is a process launched.
    std::optional<Error> startTunnel(const std::map<std::string, std::string>& options) override {
        if (id_.empty()) return vpnError(VpnErrorCode::configurationInvalid, "The configuration was never saved.");
        auto c = readConfiguration(*paths_, id_);
        if (!c || !c->protocol) return vpnError(VpnErrorCode::configurationInvalid, "The configuration is missing.");
        if (!c->enabled) return vpnError(VpnErrorCode::configurationDisabled);
        // An active tunnel counts as success, so a second provider is never launched for it.
        VpnStatus now = status();
        if (now == VpnStatus::connecting || now == VpnStatus::connected || now == VpnStatus::reasserting) return std::nullopt;
        auto exe = findProvider(paths_->extensionsFolder);
        if (!exe) return vpnError(VpnErrorCode::configurationInvalid, "The tunnel provider is missing.");
        std::vector<std::string> args{"--configuration", id_};
        if (auto it = options.find(kAttemptIdOption); it != options.end()) {
            args.push_back("--activation-attempt-id");
            args.push_back(it->second);
        }
        const auto& dir = paths_->status;
        const std::string id = id_;
        // The callback gets the launched pid and records it as connecting, so status and the
        // watcher can see the new provider before it writes its own record.
        auto pid = launchDetached(*exe, args, [&dir, &id](pid_t program) {
            [[maybe_unused]] bool ok = writeProviderStatus(dir, id, {VpnStatus::connecting, program});
        });
        // Only a launch that yields no pid is an error; a provider that fails later shows up
        // through its status.
        if (!pid) return vpnError(VpnErrorCode::connectionFailed, "The tunnel provider could not be started.");
        return std::nullopt;
    }

    // Reads the status file directly, not through currentRecord, so it still works when the
    // configuration file is gone.
    void stopTunnel() override {
        if (id_.empty()) return;
        auto record = readProviderStatus(paths_->status, id_);
        if (!record || record->pid <= 0) return;
        auto exe = findProvider(paths_->extensionsFolder);
        // Only our provider gets the signal, never a process that reused its pid.
        if (exe && processRuns(record->pid, *exe)) {
            ::kill(record->pid, SIGTERM);
            // After SIGTERM the record is left for the provider to update; its pidfd reports its
            // exit to the watcher.
            return;
        }
        // No running provider: a stale record is overwritten with disconnected and pid 0.
        [[maybe_unused]] bool ok = writeProviderStatus(paths_->status, id_, {VpnStatus::disconnected, 0});
    }

    const std::string& identifier() const { return id_; }
    void setIdentifier(std::string id) { id_ = std::move(id); }
    // The status and file sequence last announced: a rewrite without change stays quiet, and
    // a change that came and went before it was read (connecting, then disconnected again)
    // is announced all the same.
    VpnStatus lastAnnounced = VpnStatus::invalid;
    // The record's sequence from the last announcement, or 0 when there was no record.
    std::uint64_t lastSequence = 0;

private:
    std::string id_;
    std::weak_ptr<LinuxVpnService> service_;
    std::shared_ptr<const Paths> paths_;
};

// A thread blocked in poll on the inotify descriptor, a process descriptor (pidfd) of each
// running provider and an event descriptor that ends it (or wakes it for a new provider). A
// provider that dies without writing its status (SIGKILL, a crash, the OOM killer) is seen
// the moment it goes, and its configuration's status is read again.
struct LinuxVpnService::Watcher {
    // Descriptors stay -1 until create sets them; the destructor closes only non-negative ones.
    int inotify = -1;
    // Blocking event descriptor written once by the destructor; when readable the thread returns.
    int stop = -1;
    // Non-blocking event descriptor written when a provider is added, so poll returns and the next
    // pollSet includes its pidfd.
    int wake = -1;
    // Watch descriptors compared with each event's wd to tell the two folders apart.
    int configurationsWatch = -1;
    int statusWatch = -1;
    std::thread thread;
    std::mutex mutex;  // guards providers
    struct Provider {
        pid_t pid = 0;
        int pidfd = -1;
    };
    // Keyed by configuration identifier: at most one watched provider per configuration.
    std::map<std::string, Provider> providers;

    // Order matters: signal stop, join, and only then close descriptors the thread may still be
    // polling.
    ~Watcher() {
        if (stop >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(stop, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        for (auto& [id, p] : providers) ::close(p.pidfd);
        for (int fd : {inotify, stop, wake})
            if (fd >= 0) ::close(fd);
    }

    // Watches the provider process `pid` of configuration `id` until it ends (once per pid).
    void watchProvider(const std::string& id, pid_t pid, const fs::path& executable) {
        std::lock_guard lock(mutex);
        // Refuses when the wake descriptor was never created.
        if (wake < 0) return;
        // The same pid is already watched; a different pid replaces the older entry below.
        if (auto it = providers.find(id); it != providers.end() && it->second.pid == pid) return;
        // Fails when the process is already gone, in which case nothing is watched.
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return;
        // Checked again once the descriptor holds the process: a reused pid is not our provider.
        if (!processRuns(pid, executable)) {
            ::close(fd);
            return;
        }
        // Closes the descriptor of the provider being replaced so it is not leaked.
        if (auto it = providers.find(id); it != providers.end()) ::close(it->second.pidfd);
        providers[id] = {pid, fd};
        std::uint64_t one = 1;
        // Wakes the polling thread so it rebuilds its set with the new descriptor.
        [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
    }

    // The configurations whose provider process ended among `ready` descriptors.
    std::vector<std::string> takeEnded(const std::vector<pollfd>& polled) {
        std::vector<std::string> ended;
        std::lock_guard lock(mutex);
        for (const auto& p : polled) {
            // Any returned event on a pidfd, not only POLLIN, counts as the provider having ended.
            if (!p.revents) continue;
            for (auto it = providers.begin(); it != providers.end(); ++it) {
                if (it->second.pidfd != p.fd) continue;
                ended.push_back(it->first);
                ::close(it->second.pidfd);
                providers.erase(it);
                break;
            }
        }
        return ended;
    }

    // Order is fixed: index 0 inotify, 1 stop, 2 wake, then the pidfds; the thread relies on these
    // indices.
    std::vector<pollfd> pollSet() {
        std::vector<pollfd> set{{inotify, POLLIN, 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
        std::lock_guard lock(mutex);
        for (const auto& [id, p] : providers) set.push_back({p.pidfd, POLLIN, 0});
        return set;
    }
};

// Configurations go to <configDir>/vpn, the record to <configDir>/system-extension.txt, and the
// provider is sought in <bundle contents>/Library/SystemExtensions.
LinuxVpnService::Paths LinuxVpnService::pathsFor(const Bundle& mainBundle, const Locations& locations) {
    Paths p;
    p.configurations = locations.configDir / "vpn";
    p.status = providerStatusDir();
    p.extensionRecord = locations.configDir / "system-extension.txt";
    p.extensionsFolder = mainBundle.contents() / "Library" / "SystemExtensions";
    return p;
}

// Paths are wrapped once in a shared const object so sessions and queued tasks can keep them
// alive.
LinuxVpnService::LinuxVpnService(Paths paths, std::shared_ptr<Queue> main, std::shared_ptr<NotificationCenter> notifications,
                                 std::shared_ptr<RandomSource> random)
    : paths_(std::make_shared<const Paths>(std::move(paths))), main_(std::move(main)),
      notifications_(std::move(notifications)), random_(std::move(random)) {}

// The service is in a shared_ptr before anything calls weak_from_this.
std::shared_ptr<LinuxVpnService> LinuxVpnService::create(Paths paths, std::shared_ptr<Queue> main,
                                                         std::shared_ptr<NotificationCenter> notifications,
                                                         std::shared_ptr<RandomSource> random) {
    std::shared_ptr<LinuxVpnService> service(
        new LinuxVpnService(std::move(paths), std::move(main), std::move(notifications), std::move(random)));
    // The folders are made before the watches are added, because a watch on a missing folder
    // fails; results are not checked.
    makePrivateDirectory(service->paths_->configurations);
    makePrivateDirectory(service->paths_->status);

    // When any descriptor fails no thread starts, yet watcher_ is still set below.
    auto w = std::make_shared<Watcher>();
    w->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    w->stop = ::eventfd(0, EFD_CLOEXEC);
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->inotify >= 0 && w->stop >= 0 && w->wake >= 0) {
        // IN_CLOSE_WRITE catches in-place writes, IN_MOVED_TO atomic renames, IN_MOVED_FROM and
        // IN_DELETE removals.
        const auto mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
        w->configurationsWatch = ::inotify_add_watch(w->inotify, service->paths_->configurations.c_str(), mask);
        w->statusWatch = ::inotify_add_watch(w->inotify, service->paths_->status.c_str(), mask);
        std::weak_ptr<LinuxVpnService> weak = service;
        auto main = service->main_;
        // The thread holds the watcher's raw pointer: the watcher joins it before it goes.
        Watcher* watcher = w.get();
        // The thread holds the service only weakly, so it never keeps the service alive.
        w->thread = std::thread([weak, main, watcher] {
            alignas(inotify_event) char buffer[8192];
            for (;;) {
                auto set = watcher->pollSet();
                // A failed poll (for example EINTR) simply retries.
                if (::poll(set.data(), set.size(), -1) < 0) continue;
                // Stop wins over everything else that became ready in the same round.
                if (set[1].revents) return;
                // Reading resets the eventfd counter; without it wake would stay readable and the
                // loop would spin.
                if (set[2].revents) {
                    std::uint64_t n = 0;
                    [[maybe_unused]] auto r = ::read(watcher->wake, &n, sizeof n);
                }
                // Entries from index 3 on are pidfds; an ended provider's identifier is queued for
                // a status reread.
                std::vector<std::string> statuses = watcher->takeEnded({set.begin() + 3, set.end()});
                bool configurations = false;
                // The descriptor is non-blocking, and nothing is read when inotify reported no
                // event.
                ssize_t n = set[0].revents ? ::read(watcher->inotify, buffer, sizeof buffer) : 0;
                for (char* q = buffer; n > 0 && q < buffer + n;) {
                    auto* e = reinterpret_cast<inotify_event*>(q);
                    // len is 0 for events about a watched folder itself, which then match neither
                    // suffix.
                    std::string name = e->len ? e->name : "";
                    if (e->wd == watcher->configurationsWatch && name.ends_with(".json")) configurations = true;
                    if (e->wd == watcher->statusWatch && name.ends_with(".status"))
                        statuses.push_back(name.substr(0, name.size() - 7));
                    // Each event is its header plus len bytes of name.
                    q += sizeof(inotify_event) + e->len;
                }
                if (!configurations && statuses.empty()) continue;
                // Status work runs on the main queue; an identifier may appear twice, and
                // statusFileChanged drops repeats.
                main->async([weak, configurations, statuses] {
                    auto self = weak.lock();
                    if (!self) return;
                    for (const auto& id : statuses) self->statusFileChanged(id);
                    if (configurations) self->notifications_->post({kVpnConfigurationChangeNotification, nullptr});
                });
            }
        });
    }
    service->watcher_ = std::move(w);
    return service;
}

// Destroying watcher_ stops and joins the thread.
LinuxVpnService::~LinuxVpnService() = default;

// Only identifiers with a live session are handled; others are ignored.
void LinuxVpnService::statusFileChanged(const std::string& identifier) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(identifier);
        // The lock is released before any file is read.
        if (it != sessions_.end()) session = it->second.lock();
    }
    if (!session) return;
    auto record = session->currentRecord();
    // Each change may attach a pidfd, so a provider launched by another process is watched once
    // its record appears.
    watchProvider(*session, record);
    VpnStatus now = session->statusOf(record);
    std::uint64_t sequence = record ? record->sequence : 0;
    // Example: baseline disconnected with sequence 4; a quick connecting then disconnected leaves
    // sequence 6, so the status matches but the change is announced anyway.
    if (now == session->lastAnnounced && sequence == session->lastSequence) return;
    session->lastAnnounced = now;
    session->lastSequence = sequence;
    // The notification's object is the shared session.
    notifications_->post({kVpnStatusDidChangeNotification, session.get()});
}

// Nothing is watched without a watcher, without a record, for pid 0 or below, or for a
// disconnected record.
void LinuxVpnService::watchProvider(const Session& session, const std::optional<ProviderStatusRecord>& record) {
    if (!watcher_ || !record || record->pid <= 0 || record->status == VpnStatus::disconnected) return;
    if (auto exe = findProvider(paths_->extensionsFolder)) watcher_->watchProvider(session.identifier(), record->pid, *exe);
}

// One session per identifier while any holder keeps it; an expired slot gets a new session.
std::shared_ptr<TunnelProviderSession> LinuxVpnService::sessionFor(const std::string& identifier) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        auto& slot = sessions_[identifier];
        s = slot.lock();
        if (s) return s;
        s = std::make_shared<Session>(identifier, weak_from_this(), paths_);
        slot = s;
    }
    // Sets the baseline so the first file event without a real change stays quiet.
    auto record = s->currentRecord();
    s->lastAnnounced = s->statusOf(record);
    s->lastSequence = record ? record->sequence : 0;
    watchProvider(*s, record);
    return s;
}

// Completions always run later on the main queue, even for errors found at once.
void LinuxVpnService::complete(Completion completion, std::optional<Error> error) {
    main_->async([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

// The empty-identifier session reports invalid and refuses to start until the manager is saved.
std::shared_ptr<TunnelProviderManager> LinuxVpnService::makeManager() {
    auto m = std::make_shared<TunnelProviderManager>();
    m->bind("", std::make_shared<Session>("", weak_from_this(), paths_));
    return m;
}

// Opening the folder is the only reported error; an error during iteration ends the list early.
void LinuxVpnService::loadAllFromPreferences(LoadAllCompletion completion) {
    std::error_code ec;
    fs::directory_iterator it(paths_->configurations, ec);
    if (ec) {
        main_->async([completion = std::move(completion)] {
            completion(std::nullopt, vpnError(VpnErrorCode::configurationReadWriteFailed, "The configurations cannot be read."));
        });
        return;
    }
    Managers out;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto c = readConfiguration(*paths_, it->path().stem().string());
        if (!c) continue;  // unreadable or foreign: not ours to show
        auto m = std::make_shared<TunnelProviderManager>();
        // Managers of one identifier share the session from sessionFor.
        m->bind(c->identifier, sessionFor(c->identifier));
        copyInto(*m, *c);
        out.push_back(std::move(m));
    }
    main_->async([completion = std::move(completion), out = std::move(out)] { completion(out, std::nullopt); });
}

// True when any .json file fails readConfiguration or the folder cannot be read, including a
// missing folder.
bool LinuxVpnService::holdsUnreadableConfigurations() const {
    std::error_code ec;
    for (fs::directory_iterator it(paths_->configurations, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        if (!readConfiguration(*paths_, it->path().stem().string())) return true;
    }
    return static_cast<bool>(ec);
}

void LinuxVpnService::saveToPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) {
    std::string id = m->identifier();
    // An unsaved manager gets a fresh UUID; a saved one overwrites its own file.
    if (id.empty()) id = random_->uuidString();
    StoredVpnConfiguration c{id, m->localizedDescription, m->enabled, m->onDemandEnabled, m->onDemandRules, m->protocolConfiguration};
    if (!makePrivateDirectory(paths_->configurations) ||
        !writeFileAtomically(configurationFile(*paths_, id), encodeStoredVpnConfiguration(c), 0600)) {
        complete(std::move(completion), vpnError(VpnErrorCode::configurationReadWriteFailed, "The configuration cannot be saved."));
        return;
    }
    // Binding only after a successful write leaves a failed save unsaved, its empty-id session
    // intact.
    if (m->identifier().empty()) m->bind(id, sessionFor(id));
    complete(std::move(completion), std::nullopt);
}

// The tunnel is stopped before the file goes; a file already missing counts as success.
void LinuxVpnService::removeFromPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) {
    if (m->identifier().empty()) {
        complete(std::move(completion), vpnError(VpnErrorCode::configurationInvalid));
        return;
    }
    // A removed configuration does not stay connected.
    if (m->connection()) m->connection()->stopTunnel();
    std::error_code ec;
    fs::remove(configurationFile(*paths_, m->identifier()), ec);
    complete(std::move(completion),
             ec ? std::optional(vpnError(VpnErrorCode::configurationReadWriteFailed, ec.message())) : std::nullopt);
}

void LinuxVpnService::loadFromPreferences(const std::shared_ptr<TunnelProviderManager>& m, Completion completion) {
    // An unsaved manager has nothing to load and gets configurationInvalid.
    auto c = m->identifier().empty() ? std::nullopt : readConfiguration(*paths_, m->identifier());
    if (!c) {
        complete(std::move(completion), vpnError(VpnErrorCode::configurationInvalid, "The configuration is missing."));
        return;
    }
    copyInto(*m, *c);
    complete(std::move(completion), std::nullopt);
}

std::optional<fs::path> LinuxVpnService::providerExecutable() const { return findProvider(paths_->extensionsFolder); }

// The record "com.example.tunnel 42\n" gives id "com.example.tunnel" and version "42"; a
// non-matching id or no provider program gives an empty list.
void LinuxVpnService::submitPropertiesRequest(const std::string& extensionIdentifier,
                                              std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    std::vector<SystemExtensionProperties> properties;
    auto record = readBoundedFile(paths_->extensionRecord, kMaxRecordFileSize);
    if (record && providerExecutable()) {
        auto space = record->find(' ');
        std::string id = record->substr(0, space);
        std::string version = space == std::string::npos ? "" : record->substr(space + 1);
        while (!version.empty() && version.back() == '\n') version.pop_back();
        if (id == extensionIdentifier) properties.push_back({id, version, version, true, false, false});
    }
    main_->async([delegate, properties] {
        if (auto d = delegate.lock()) d->requestFoundProperties(properties);
    });
}

// Runs entirely on the main queue and reports through the delegate only while it is alive.
void LinuxVpnService::submitActivationRequest(const std::string& extensionIdentifier,
                                              std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    auto paths = paths_;
    main_->async([paths, extensionIdentifier, delegate] {
        auto d = delegate.lock();
        if (!d) return;
        auto exe = findProvider(paths->extensionsFolder);
        if (!exe) {
            d->requestDidFail(Error{"OSSystemExtensionErrorDomain", 4, "The system extension is missing or cannot run."});
            return;
        }
        // Three parents up from Contents/MacOS/<name> is the extension bundle's root.
        Bundle extension(exe->parent_path().parent_path().parent_path(), "en");
        std::string version = extension.infoString("CFBundleVersion").value_or("");
        SystemExtensionProperties replacement{extensionIdentifier, version, extension.infoString("CFBundleShortVersionString").value_or(""),
                                              true, false, false};
        // The delegate is asked only when a record exists and differs from the line about to be
        // written; with no record activation goes straight on.
        if (auto record = readBoundedFile(paths->extensionRecord, kMaxRecordFileSize); record && *record != extensionIdentifier + " " + version + "\n") {
            SystemExtensionProperties existing{extensionIdentifier, "", "", true, false, false};
            if (d->actionForReplacingExtension(existing, replacement) == SystemExtensionReplacementAction::cancel) {
                d->requestDidFail(Error{"OSSystemExtensionErrorDomain", 11, "The request was canceled."});
                return;
            }
        }
        // This line is what submitPropertiesRequest later reads and matches.
        if (!writeFileAtomically(paths->extensionRecord, extensionIdentifier + " " + version + "\n", 0600)) {
            d->requestDidFail(Error{"OSSystemExtensionErrorDomain", 1, "The system extension could not be recorded."});
            return;
        }
        d->requestDidFinish();
    });
}

}  // namespace quilvex
