#pragma once
// The front page server: serves the bundle's "FPAssets" folder over plain HTTP on
// 127.0.0.1 and a port the system chooses, so the web view can show the local front page
// (with real relative links) while the service's first page loads.
//
// Routes: "/index.html", "/static/:file" (FPAssets/<file>) and "/images/:file"
// (FPAssets/images/<file>); anything else, a missing file, or a name that would leave
// FPAssets after URL decoding answers 404.
//
// start() and stop() are called from the main thread; start() binds on the global queue.
// port() may be read from any thread.
#include "network/http/HttpMessage.h"
#include "network/http/HttpRouter.h"
#include "platform/Bundle.h"
#include "platform/Queue.h"
#include "platform/Shared.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct Platform;

class FPServer {
public:
    FPServer(std::shared_ptr<const Bundle> bundle, std::shared_ptr<Queues> queues, unsigned threads = 1);
    explicit FPServer(const Platform& platform);
    ~FPServer();  // stops
    FPServer(const FPServer&) = delete;
    FPServer& operator=(const FPServer&) = delete;

    // The process-wide instance, installed by the application context.
    static std::shared_ptr<FPServer> shared();
    static void setShared(std::shared_ptr<FPServer> server);

    // Creates a new server (dropping a previous one) and starts it on the global queue.
    // On success port() becomes the bound port; on failure it stays absent.
    void start();
    // Stops the server; port() is absent afterwards.
    void stop();
    // The bound port; absent until the server has started, and again after stop().
    std::optional<std::uint16_t> port() const;

    // The route table of the front page, answering from `assetsDir`.
    static HttpRouter makeRouter(std::filesystem::path assetsDir);
    // The answer for a file name relative to `assetsDir` ("index.html", "images/logo.png").
    static HttpResponse serveAsset(const std::filesystem::path& assetsDir, std::string_view name);
    // Content-Type for a file name extension, compared in lower case.
    static std::string assetMimeType(std::string_view extension);

private:
    struct State;
    std::filesystem::path assetsDir_;
    std::shared_ptr<Queues> queues_;
    unsigned threads_;
    std::shared_ptr<State> state_;
};

}  // namespace quilvex
