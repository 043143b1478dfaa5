// quilvexctl device: the device identity as the service sees it.
#include "Command.h"

#include "tunnel-config/device/DevUUIDManager.h"

namespace {

int deviceMain(const quilvexctl::Args& args) {
    if (args.size() == 1 && args[0] == "id") {
        // The identifier needs no defaults: only the alias store does.
        std::cout << quilvex::DevUUIDManager(nullptr).devUUID() << '\n';
        return 0;
    }
    return quilvexctl::usageError("device");
}

}  // namespace

QUILVEXCTL_GROUP("device", "quilvexctl device id      print the device identifier sent to the service", deviceMain);
