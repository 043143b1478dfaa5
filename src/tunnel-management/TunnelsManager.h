#pragma once
// The list of this application's VPN tunnels, always sorted by name. Loads it (dropping
// orphaned entries), adds and modifies tunnels, starts activations so that only one tunnel is
// in operation at a time, and follows the status and configuration changes the VPN layer
// announces. Main queue only; completions and delegate calls come on the main queue, and none
// arrives once the manager is gone.
#include "tunnel-management/ActivateOnDemandOption.h"
#include "tunnel-management/TunnelContainer.h"
#include "tunnel-management/TunnelList.h"
#include "tunnel-management/TunnelsManagerDelegates.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quilvex {

class TunnelsManager final : public TunnelList, public std::enable_shared_from_this<TunnelsManager> {
public:
    using LoadResult = std::variant<std::shared_ptr<TunnelsManager>, TunnelsManagerError>;
    using AddResult = std::variant<std::shared_ptr<TunnelContainer>, TunnelsManagerError>;
    using Completion = std::function<void(std::optional<TunnelsManagerError>)>;

    // tidyUp (the application's start): stored configurations of an older version are brought
    // up to date, orphans (their secret-store item gone) removed and unreferenced items pruned.
    // readOnly (a look from the command line): the same list, and nothing changed on disk.
    enum class LoadMode { tidyUp, readOnly };
    // Asks the VPN layer for the stored configurations and builds the manager from them.
    static void load(std::shared_ptr<const TunnelEnvironment> env, std::function<void(LoadResult)> completion,
                     LoadMode mode = LoadMode::tidyUp);

    TunnelsManager(std::shared_ptr<const TunnelEnvironment> env, std::vector<std::shared_ptr<TunnelProviderManager>> managers);
    TunnelsManager(const TunnelsManager&) = delete;
    TunnelsManager& operator=(const TunnelsManager&) = delete;

    const std::vector<std::shared_ptr<TunnelContainer>>& tunnels() const { return tunnels_; }
    std::shared_ptr<TunnelContainer> tunnel(std::size_t index) const { return tunnels_.at(index); }
    std::shared_ptr<TunnelContainer> tunnelNamed(const std::string& name) const;
    std::shared_ptr<TunnelContainer> firstWaitingTunnel() const;
    std::shared_ptr<TunnelContainer> busyTunnel() const;

    void addTunnel(const TunnelConfiguration& configuration, const ActivateOnDemandOption& onDemandOption,
                   std::function<void(AddResult)> completion);
    void modifyTunnel(const std::shared_ptr<TunnelContainer>& tunnel, const TunnelConfiguration& configuration,
                      const ActivateOnDemandOption& onDemandOption, bool ensureOnDemandEnabled, Completion completion);
    void disableOnDemand(const std::shared_ptr<TunnelContainer>& tunnel, Completion completion);
    void startActivation(const std::shared_ptr<TunnelContainer>& tunnel);

    void setTunnelsListDelegate(std::weak_ptr<TunnelsManagerListDelegate> d) { tunnelsListDelegate_ = std::move(d); }
    void setActivationDelegate(std::weak_ptr<TunnelsManagerActivationDelegate> d) { activationDelegate_ = std::move(d); }
    const std::weak_ptr<TunnelsManagerActivationDelegate>& activationDelegate() const { return activationDelegate_; }

    // The configuration stored for a tunnel (cached on its provider manager).
    std::optional<TunnelConfiguration> storedConfiguration(const TunnelContainer& tunnel) const;

    // TunnelList
    std::size_t numberOfTunnels() const override { return tunnels_.size(); }
    TunnelStatus tunnelStatus(std::size_t index) const override { return tunnels_.at(index)->status(); }
    void clearActivationDelegate() override { activationDelegate_.reset(); }

    // Starts following status and configuration changes; called once by load().
    void startObservations();

private:
    struct Modification;
    bool deferUntilDown(const std::shared_ptr<TunnelContainer>& tunnel, const TunnelConfiguration& configuration,
                        const ActivateOnDemandOption& onDemandOption, const Completion& completion);
    std::optional<Modification> applyModification(const std::shared_ptr<TunnelContainer>& tunnel,
                                                  const TunnelConfiguration& configuration,
                                                  const ActivateOnDemandOption& onDemandOption, bool ensureOnDemandEnabled);
    void modificationSaved(Modification change, const std::optional<Error>& error, Completion completion);
    void sortTunnels();
    std::optional<std::size_t> indexOf(const TunnelContainer* tunnel) const;
    void stopTunnel(const std::shared_ptr<TunnelContainer>& tunnel);
    void handleStatusChange(const void* session);
    void reloadConfigurations();
    void reloaded(const std::vector<std::shared_ptr<TunnelProviderManager>>& managers);
    std::optional<AlertText> lastActivationError(const TunnelContainer& tunnel) const;

    std::shared_ptr<const TunnelEnvironment> env_;
    std::vector<std::shared_ptr<TunnelContainer>> tunnels_;
    std::weak_ptr<TunnelsManagerListDelegate> tunnelsListDelegate_;
    std::weak_ptr<TunnelsManagerActivationDelegate> activationDelegate_;
    ObservationToken statusObservationToken_;
    ObservationToken waiteeObservationToken_;
    ObservationToken configurationsObservationToken_;
};

}  // namespace quilvex
