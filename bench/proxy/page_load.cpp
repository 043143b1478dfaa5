// Loads a page the way a browser does and reports how long each load took: one HTML document
// on the first connection, then the page's resources over up to six keep-alive connections,
// each connection fetching one resource after another. Connections stay open from one page
// to the next (a browser's own pool), so after the first page only requests are timed.
//
//   proxy_page_load --connect IP:PORT --host NAME [--tls --ca-file FILE] [--pages N]
//                   [--resources N] [--connections N]
// Plain HTTP talks to the local proxy (the Host header names the origin); --tls talks to the
// origin itself, verifying its certificate for NAME. Prints "page <n> <milliseconds>" per page;
// "/index.html" is the document and "/r/<i>.bin" the resources. Exits 1 on any answer but 200.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
    tcp::endpoint target;
    std::string host;
    bool tls = false;
    std::string caFile;
    int pages = 5;
    int resources = 30;
    int connections = 6;
};

// One browser connection: opened on first use, opened again when the server closed it.
class BrowserConnection {
public:
    BrowserConnection(asio::any_io_executor executor, asio::ssl::context* tls, const Options& options)
        : executor_(std::move(executor)), tls_(tls), options_(options) {}

    // Fetches `path`; true on a 200 with its whole body.
    asio::awaitable<bool> fetch(const std::string& path) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!open_ && !co_await open()) co_return false;
            http::request<http::empty_body> request(http::verb::get, path, 11);
            request.set(http::field::host, options_.host);
            request.set(http::field::user_agent, "proxy_page_load");
            http::response<http::string_body> response;
            error_code ec;
            if (tls_) {
                std::tie(ec, std::ignore) = co_await http::async_write(*secure_, request, useTuple);
                if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(*secure_, buffer_, response, useTuple);
            } else {
                std::tie(ec, std::ignore) = co_await http::async_write(*plain_, request, useTuple);
                if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(*plain_, buffer_, response, useTuple);
            }
            if (ec) {
                // A kept connection the server had closed: once more on a new one.
                close();
                continue;
            }
            if (!response.keep_alive()) close();
            if (response.result_int() != 200) {
                std::cerr << path << ": status " << response.result_int() << "\n";
                co_return false;
            }
            co_return true;
        }
        co_return false;
    }

private:
    asio::awaitable<bool> open() {
        buffer_.clear();
        if (tls_) {
            secure_ = std::make_unique<asio::ssl::stream<tcp::socket>>(executor_, *tls_);
            SSL_set_tlsext_host_name(secure_->native_handle(), options_.host.c_str());
            secure_->set_verify_callback(asio::ssl::host_name_verification(options_.host));
            auto [ec] = co_await secure_->next_layer().async_connect(options_.target, useTuple);
            if (!ec) secure_->next_layer().set_option(tcp::no_delay(true), ec);
            if (!ec) std::tie(ec) = co_await secure_->async_handshake(asio::ssl::stream_base::client, useTuple);
            if (ec) {
                std::cerr << "connect: " << ec.message() << "\n";
                co_return false;
            }
        } else {
            plain_ = std::make_unique<tcp::socket>(executor_);
            auto [ec] = co_await plain_->async_connect(options_.target, useTuple);
            if (!ec) plain_->set_option(tcp::no_delay(true), ec);
            if (ec) {
                std::cerr << "connect: " << ec.message() << "\n";
                co_return false;
            }
        }
        open_ = true;
        co_return true;
    }
    void close() {
        error_code ignored;
        if (secure_) secure_->next_layer().close(ignored);
        if (plain_) plain_->close(ignored);
        open_ = false;
    }

    asio::any_io_executor executor_;
    asio::ssl::context* tls_;
    const Options& options_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> secure_;
    std::unique_ptr<tcp::socket> plain_;
    boost::beast::flat_buffer buffer_;
    bool open_ = false;
};

asio::awaitable<void> fetchResources(BrowserConnection& connection, int& next, int total, bool& ok) {
    while (ok && next < total) {
        int i = next++;
        if (!co_await connection.fetch("/r/" + std::to_string(i) + ".bin")) ok = false;
    }
}

asio::awaitable<void> loadPages(const Options& options, asio::ssl::context* tls, int& status) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<BrowserConnection>> connections;
    for (int i = 0; i < options.connections; ++i)
        connections.push_back(std::make_unique<BrowserConnection>(executor, tls, options));
    for (int page = 1; page <= options.pages; ++page) {
        auto began = Clock::now();
        bool ok = co_await connections[0]->fetch("/index.html");
        // The resources go out together once the document is read, one at a time per connection.
        int next = 0;
        int running = 0;
        asio::steady_timer allDone(executor, Clock::time_point::max());
        for (auto& c : connections) {
            ++running;
            asio::co_spawn(executor, fetchResources(*c, next, options.resources, ok),
                           [&](std::exception_ptr) {
                               if (--running == 0) allDone.cancel();
                           });
        }
        while (running > 0) co_await allDone.async_wait(useTuple);
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (!ok) {
            status = 1;
            co_return;
        }
        std::printf("page %d %.1f\n", page, ms);
        std::fflush(stdout);
    }
}

[[noreturn]] void usage() {
    std::cerr << "usage: proxy_page_load --connect IP:PORT --host NAME [--tls --ca-file FILE] [--pages N]\n"
                 "                       [--resources N] [--connections N]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string connect;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--tls") {
            options.tls = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (flag == "--connect") connect = value;
        else if (flag == "--host") options.host = value;
        else if (flag == "--ca-file") options.caFile = value;
        else if (flag == "--pages") options.pages = std::atoi(value.c_str());
        else if (flag == "--resources") options.resources = std::atoi(value.c_str());
        else if (flag == "--connections") options.connections = std::atoi(value.c_str());
        else usage();
    }
    auto colon = connect.rfind(':');
    if (colon == std::string::npos || options.host.empty() || options.pages < 1 || options.connections < 1 ||
        options.resources < 0)
        usage();
    error_code ec;
    auto address = asio::ip::make_address(connect.substr(0, colon), ec);
    if (ec) usage();
    options.target = tcp::endpoint(address, static_cast<unsigned short>(std::strtoul(connect.c_str() + colon + 1, nullptr, 10)));

    std::optional<asio::ssl::context> tls;
    if (options.tls) {
        tls.emplace(asio::ssl::context::tls_client);
        tls->set_verify_mode(asio::ssl::verify_peer);
        if (!options.caFile.empty()) tls->load_verify_file(options.caFile);
        else tls->set_default_verify_paths();
        static const unsigned char alpn[] = "\x08http/1.1";
        SSL_CTX_set_alpn_protos(tls->native_handle(), alpn, sizeof alpn - 1);
    }
    asio::io_context io(1);
    int status = 0;
    asio::co_spawn(io, loadPages(options, tls ? &*tls : nullptr, status), [&](std::exception_ptr e) {
        if (e) status = 1;
    });
    io.run();
    return status;
}
