#pragma once
// A TLS listener on 127.0.0.1 that hands every decrypted connection to a plain HTTP server
// on loopback, byte for byte. It is also where connection-level faults are staged: in
// `refuse` the port is closed, so connects are refused; in `stall` connections are accepted
// and then left without a handshake or an answer.
// Threads: one thread of its own runs every connection. All members may be called from any
// thread.
#include "platform/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quilvex::demo {

enum class ConnectionMode { serve, refuse, stall };

// "serve", "refuse", "stall"; nullopt for any other text.
std::optional<ConnectionMode> connectionModeFromText(std::string_view text);
std::string_view connectionModeText(ConnectionMode mode);

class TlsFront {
public:
    TlsFront(std::filesystem::path certFile, std::filesystem::path keyFile, std::uint16_t backendPort);
    ~TlsFront();  // stops
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Binds 127.0.0.1:port (0: chosen by the system) and starts the thread. The error when the
    // certificate or the bind fails.
    std::optional<Error> start(std::uint16_t port);
    std::uint16_t port() const;
    // Switches the mode; leaving `stall` closes the held connections, leaving `refuse` binds
    // the same port again. Returns once the switch is done.
    void setMode(ConnectionMode mode);
    ConnectionMode mode() const;
    // Closes the listener and every connection and joins the thread. Idempotent.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilvex::demo
