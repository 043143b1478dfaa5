#pragma once
// A small embedded HTTP/1.1 server (Beast) that answers requests through an HttpRouter.
// It runs on its own threads; handlers are called on those threads, one request of a
// connection at a time, and must be thread-safe when `threads` > 1. A HEAD request gets the
// GET answer's head without its body. Malformed or oversized requests are answered 400, 413 or
// 431 (or the connection is closed); no input ends the process.
// Lifetime: construct, start() once, stop() (or destroy). Not restartable.
#include "network/http/HttpRouter.h"
#include "platform/Error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

class HttpServer {
public:
    struct Options {
        std::string address = "127.0.0.1";  // listen address; loopback unless told otherwise
        std::uint16_t port = 0;              // 0: the system chooses a free port
        unsigned threads = 1;                // connection-handling threads
        std::size_t bodyLimit = 1 << 20;     // larger request bodies are refused (413)
        std::chrono::seconds idleTimeout{30};  // a request (head and body) must arrive within it
        std::size_t headLimit = 16 * 1024;     // a longer request head is refused (431)
        std::size_t maxConnections = 64;       // past it the longest-idle connection is closed
    };

    explicit HttpServer(HttpRouter router);
    HttpServer(HttpRouter router, Options options);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds, listens and starts the threads. Returns the error when binding fails or the
    // server was already started. Any thread.
    std::optional<Error> start();
    // The bound port; 0 before a successful start().
    std::uint16_t port() const;
    // Closes the listener and every connection and joins the threads. Idempotent. Must not
    // be called from a handler.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex
