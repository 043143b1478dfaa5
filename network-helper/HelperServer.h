#pragma once
// The helper's service loop on its listening socket: one thread, poll(2), every connection
// bounded. At accept, before a byte is read, the peer must be a process of a non-root user
// running the installed bundle's provider, and no tunnel may be up; otherwise it gets its
// refusal and is closed. A request must arrive whole within the request time and below the
// size limit. The connection that applied a tunnel holds it: when it closes, the tunnel's
// settings are undone.
#include "NetworkSetup.h"
#include "PeerProcess.h"

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>

namespace quilvex::nethelper {

struct ServerOptions {
    // The program a peer must be running (compared by device and inode at each accept).
    std::string providerExecutable;
    std::chrono::milliseconds requestTimeout{5000};
    std::size_t maxConnections = 8;
};

class HelperServer {
public:
    using Log = std::function<void(const std::string&)>;
    // `listener`: a listening Unix stream socket (not owned). `stopFd`: readable when the
    // helper should end (a signalfd), or -1.
    HelperServer(int listener, int stopFd, ServerOptions options, TunnelSetup& setup, Log log);
    // Serves until `stopFd` becomes readable or the listener fails; undoes the tunnel first.
    void run();

private:
    struct Connection {
        int fd = -1;
        privileged::Peer peer;
        std::string buffer;
        std::chrono::steady_clock::time_point deadline;
        bool holdsTunnel = false;
    };
    using Iter = std::list<Connection>::iterator;

    void accept();
    std::optional<std::string> refusal(const privileged::Peer& peer, const char*& word) const;
    // Reads what is there; true when the connection is finished with and may be closed.
    bool readFrom(Connection& c);
    bool handle(Connection& c, const std::vector<std::string>& fields);
    void refuse(int fd, const char* word, const std::string& detail);
    void close(Iter it);

    int listener_;
    int stopFd_;
    ServerOptions options_;
    TunnelSetup& setup_;
    Log log_;
    std::list<Connection> connections_;
    bool tunnelUp_ = false;
    uid_t tunnelOwner_ = 0;
};

}  // namespace quilvex::nethelper
