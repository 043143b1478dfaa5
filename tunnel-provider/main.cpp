// The packet tunnel provider program (see PacketTunnelProvider.h). Started by the VPN layer as
// a detached process; SIGTERM (or SIGINT) stops the tunnel at any moment.
#include "PacketTunnelProvider.h"

#include "platform/UnixSocket.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    // Blocked before any thread starts, so no thread takes them: they stay pending and the
    // signalfd of the stop source sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto self = quilvex::processExecutable(::getpid());
    auto settings = self ? quilvex::PacketTunnelProvider::fromArguments(argc, argv, *self) : std::nullopt;
    if (!settings) {
        std::fprintf(stderr, "usage: %s --configuration ID [--activation-attempt-id UUID]\n", argv[0]);
        return 2;
    }
    auto stop = quilvex::tunnel::StopSource::forSignals(stopSignals);
    if (!stop.valid()) {
        std::perror("signalfd");
        return 1;
    }
    quilvex::PacketTunnelProvider provider(std::move(*settings));
    return provider.run(stop);
}
