/*
 * Serves files from a bundle's asset folder through an HTTP server on the loopback address, on a
 * port learned only after an asynchronous bind. makeRouter builds three read-only routes, and each
 * one ends in serveAsset, which refuses any name with a step that is not a plain file name, then
 * reads the file and picks a Content-Type from its extension. start() builds a new HttpServer,
 * swaps it into the shared State under its mutex, stops the server it replaced, and binds on the
 * global queue. The queued job publishes the port only while its server is still the current one.
 * stop() clears the server and the port under the same mutex, so a bind that finishes later stops
 * its own server.
 */
#include "web/fpserver/FPServer.h"

#include "network/http/HttpServer.h"
#include "platform/Platform.h"
#include "web/cache/RegularFile.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quilvex {

namespace fs = std::filesystem;

// Held through a shared_ptr so that the queued bind job can keep it alive after the FPServer
// itself is gone.
struct FPServer::State {
    std::mutex mutex;                     // guards `server`
    std::shared_ptr<HttpServer> server;   // present from start() until stop()
    // Empty while a bind is pending, after a failed bind and after stop(). It is written only
    // under `mutex` but read without it through port().
    Shared<std::optional<std::uint16_t>> port;
};

namespace {

// A route parameter must be one plain file name: after decoding it may not name a folder
// step, so nothing outside FPAssets can be reached.
bool isPlainFileName(std::string_view name) {
    // The three-argument string_view keeps the NUL in the set, where a plain literal would end
    // before it. Rejects "", ".", "..", and any name with '/', '\\' or NUL, such as "a/b".
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Function-local statics give one mutex and one slot for the whole process, created on first use.
std::mutex& fpServerMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<FPServer>& fpServerSlot() {
    static std::shared_ptr<FPServer> slot;
    return slot;
}

}  // namespace

// A null bundle leaves assetsDir_ empty, and serveAsset then answers 404 to every request.
FPServer::FPServer(std::shared_ptr<const Bundle> bundle, std::shared_ptr<Queues> queues, unsigned threads)
    : assetsDir_(bundle ? bundle->resources() / "FPAssets" : fs::path()),
      queues_(std::move(queues)),
      threads_(threads),
      state_(std::make_shared<State>()) {}

FPServer::FPServer(const Platform& platform) : FPServer(platform.bundle, platform.queues) {}

// A bind job still queued keeps the State alive, finds the server cleared, and stops its own
// server.
FPServer::~FPServer() { stop(); }

std::optional<std::uint16_t> FPServer::port() const { return state_->port.load(); }

// Returns a copy of the slot, which is null until setShared has stored a server.
std::shared_ptr<FPServer> FPServer::shared() {
    std::lock_guard lock(fpServerMutex());
    return fpServerSlot();
}

void FPServer::setShared(std::shared_ptr<FPServer> server) {
    std::lock_guard lock(fpServerMutex());
    fpServerSlot() = std::move(server);
}

std::string FPServer::assetMimeType(std::string_view extension) {
    std::string ext(extension);
    // Casting to unsigned char keeps tolower defined for bytes above 127, so that "PNG" maps to
    // "image/png".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "html") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js") return "application/javascript";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "ico") return "image/x-icon";
    // Unknown and empty extensions fall back to a generic binary type.
    return "application/octet-stream";
}

HttpResponse FPServer::serveAsset(const fs::path& assetsDir, std::string_view name) {
    // Every step of the name must be a plain file name (callers pass decoded names).
    std::string_view rest = name;
    // Walks each '/'-separated step. For "images/logo.png", "images" passes, then "logo.png"
    // passes and find gives npos, so the loop breaks. "images//x" and a leading '/' both produce
    // an empty step and a 404.
    for (;;) {
        auto slash = rest.find('/');
        if (!isPlainFileName(rest.substr(0, slash))) return HttpResponse::notFound();
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Checked after the name, so a bad name and a missing folder both answer 404.
    if (assetsDir.empty()) return HttpResponse::notFound();
    fs::path file = assetsDir / fs::path(std::string(name));
    auto data = readRegularFile(file);  // a folder or an unreadable file is not found
    if (!data) return HttpResponse::notFound();
    std::string ext = file.extension().string();
    // extension() keeps the dot: ".png" becomes "png", while "README" gives "" and therefore the
    // generic type.
    if (!ext.empty()) ext.erase(0, 1);
    return HttpResponse::ok(assetMimeType(ext), std::move(*data));
}

namespace {

// The pages are read-only: GET and HEAD are served (the server drops HEAD's body), any other
// method is answered 405.
HttpRouter::Handler readOnly(HttpRouter::Handler handler) {
    return [handler = std::move(handler)](const HttpRequest& req) {
        if (req.method != "GET" && req.method != "HEAD") {
            HttpResponse r;
            r.status = 405;
            r.reason = "Method Not Allowed";
            // The Allow header lists exactly the two methods this wrapper lets through.
            r.headers.emplace_back("Allow", "GET, HEAD");
            return r;
        }
        return handler(req);
    };
}

}  // namespace

HttpRouter FPServer::makeRouter(fs::path assetsDir) {
    HttpRouter router;
    router.add("/index.html", readOnly([assetsDir](const HttpRequest&) { return serveAsset(assetsDir, "index.html"); }));
    router.add("/static/:file", readOnly([assetsDir](const HttpRequest& req) {
                   const std::string* file = req.param("file");
                   // A missing parameter or a name that is not plain is refused here, before the
                   // route adds any prefix.
                   if (!file || !isPlainFileName(*file)) return HttpResponse::notFound();
                   return serveAsset(assetsDir, *file);
               }));
    router.add("/images/:file", readOnly([assetsDir](const HttpRequest& req) {
                   const std::string* file = req.param("file");
                   if (!file || !isPlainFileName(*file)) return HttpResponse::notFound();
                   // The file was checked as a plain name, so the only slash in the result is the
                   // one added here.
                   return serveAsset(assetsDir, "images/" + *file);
               }));
    return router;
}

void FPServer::start() {
    HttpServer::Options options;
    options.address = "127.0.0.1";  // the page is only ever loaded from this machine
    // Port 0 lets the system pick a free port; the real port is read from the server after start()
    // succeeds.
    options.port = 0;
    options.threads = threads_;
    auto server = std::make_shared<HttpServer>(makeRouter(assetsDir_), options);
    std::shared_ptr<HttpServer> previous;
    {
        std::lock_guard lock(state_->mutex);
        // The port is cleared together with the swap, so readers never see the old server's port
        // while the new one binds.
        previous = std::exchange(state_->server, server);
        state_->port.store(std::nullopt);
    }
    // The old server is stopped after the lock is released, so the state mutex is not held during
    // its shutdown.
    if (previous) previous->stop();
    // Captures the State and the server by shared pointer, because the job can run after this
    // object is destroyed.
    queues_->global()->async([state = state_, server] {
        auto error = server->start();
        {
            std::lock_guard lock(state->mutex);
            // Compares by identity. A failed bind leaves the port empty, but that server stays
            // current until the next stop() or start().
            if (state->server == server) {
                if (!error) state->port.store(server->port());
                return;
            }
        }
        server->stop();  // stop() or a newer start() came first
    });
}

void FPServer::stop() {
    std::shared_ptr<HttpServer> server;
    {
        std::lock_guard lock(state_->mutex);
        // Takes the server out under the lock so that only this call stops it.
        server = std::exchange(state_->server, nullptr);
        state_->port.store(std::nullopt);
    }
    if (server) server->stop();
}

}  // namespace quilvex
