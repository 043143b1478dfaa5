// Stands in for the installed application's program in the helper tests: sends one
// performUpdate (or ping) over the helper's socket and prints the reply as "<ok>|<message>".
//   updater_test_caller SOCKET CURRENT NEW
//   updater_test_caller SOCKET ping
#include "UpdaterToolProtocol.h"

#include <signal.h>

#include <iostream>

int main(int argc, char** argv) {
    using namespace quilvex::updater;
    if (argc != 3 && argc != 4) return 2;
    // The helper stops the running copy right after its answer; this one prints it first.
    ::signal(SIGTERM, SIG_IGN);
    std::vector<std::string> request =
        argc == 3 ? std::vector<std::string>{kPing} : std::vector<std::string>{kPerformUpdate, argv[2], argv[3]};
    auto reply = callHelper(argv[1], request, std::chrono::seconds(20));
    if (!reply) {
        std::cout << "none" << std::endl;
        return 1;
    }
    std::cout << (reply->ok ? "1" : "0") << "|" << reply->message.value_or("") << std::endl;
    return 0;
}
