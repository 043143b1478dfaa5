#pragma once
// The install hand-off: once the VPN is down, ask the user to restart, then pass the running
// bundle's path and the unpacked bundle's path to the privileged helper. On the helper's ok
// the log dump is written and the application quits; the helper stops whatever is still
// running, replaces the bundle and starts the new version.
#include "platform/Bundle.h"
#include "platform/Shared.h"
#include "update/UpdateDesktop.h"
#include "update/Updater.h"

#include "UpdaterToolProtocol.h"

#include <functional>
#include <memory>
#include <string>

namespace quilvex {

class HelperHandOff final : public InstallHandOff, public std::enable_shared_from_this<HelperHandOff> {
public:
    using Log = std::function<void(const std::string&)>;

    // Made with std::make_shared: the question on the main queue holds it weakly.
    HelperHandOff(Shared<bool>& vpnFlag, std::shared_ptr<UpdatePauses> pauses, std::shared_ptr<UpdateDesktop> desktop,
                  std::shared_ptr<const Bundle> bundle, std::string socketPath, std::function<void()> writeLogDump,
                  Log log);

    // Runs on the update task: waits for the VPN flag to clear (every 0.3 s, no limit), 1 s
    // more, then asks on the main queue and returns once the question is answered.
    void promptAndInstall(const std::filesystem::path& appURL, const std::atomic<bool>& cancelled) override;

    // Sends performUpdate and acts on the reply. Blocking; the main queue in the application.
    void handOffToHelper(const std::filesystem::path& appURL);

private:
    Shared<bool>& vpnFlag_;
    std::shared_ptr<UpdatePauses> pauses_;
    std::shared_ptr<UpdateDesktop> desktop_;
    std::shared_ptr<const Bundle> bundle_;
    std::string socketPath_;
    std::function<void()> writeLogDump_;
    Log log_;
};

}  // namespace quilvex
