// quilvexctl window: the running client's window, asked over its single-instance socket.
#include "Command.h"

#include "app/Application.h"
#include "platform/SingleInstance.h"

namespace {

// Exactly two arguments are accepted, the word "snapshot" and a name; any other shape prints only
// this group's usage and exits with status 2.
int windowMain(const quilvexctl::Args& args) {
    if (args.size() != 2 || args[0] != "snapshot") return quilvexctl::usageError("window");
    using namespace std::chrono_literals;
    // The request is the snapshot request constant, a space and the name, sent over the
    // single-instance socket in the default folder with a ten-second wait. An empty answer means
    // no client replied in time.
    auto answer = quilvex::SingleInstance::ask(quilvex::SingleInstance::defaultFolder(),
                                               std::string(quilvex::kSnapshotRequest) + " " + args[1], 10s);
    if (!answer) {
        std::cerr << "quilvexctl window: no client answered (is it running?)" << std::endl;
        return 1;
    }
    // A reply such as "ok /dir/a.png" prints "/dir/a.png", the text after the three-character
    // prefix. Any other reply is the client's error text and exits 1.
    if (!answer->starts_with("ok ")) {
        std::cerr << "quilvexctl window: " << *answer << std::endl;
        return 1;
    }
    std::cout << answer->substr(3) << '\n';
    return 0;
}

}  // namespace

QUILVEXCTL_GROUP("window",
                 "quilvexctl window snapshot NAME   the running client writes its window as NAME.png into\n"
                 "                                   $QUILVEX_SNAPSHOT_DIR (set when it started); prints the file",
                 windowMain);
