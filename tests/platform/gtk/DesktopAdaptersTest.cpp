// The desktop adapters on a real display (Xvfb) with the real WebKitGTK engine: a page served by
// a custom-scheme handler talks to the program only through script messages, its requests reach
// the handler with method, headers and body, and its answers reach the page with status and
// headers; the window shows the web view, hides when closed, keeps its position and takes sheets.
// WebKit runs on real time, so the loop is driven until a condition holds or a deadline passes.
#include "fakes/TempDir.h"
#include "platform/BufferedSchemeTask.h"
#include "platform/Defaults.h"
#include "platform/GLibMainLoop.h"
#include "platform/gtk/DesktopUI.h"
#include "platform/gtk/WebKitEngine.h"

#include <webkit2/webkit2.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quilvex::testing {
namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::seconds patience = 30s) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
}

// Answers from a table of path -> (status, content type, body); records every request.
struct TableHandler final : URLSchemeHandler {
    struct Page {
        int status;
        std::string type;
        std::string body;
    };
    std::map<std::string, Page> pages;
    std::vector<WebRequest> requests;
    void start(const std::shared_ptr<URLSchemeTask>& task) override {
        requests.push_back(task->request());
        auto path = task->request().url.substr(task->request().url.find('/', 8));
        auto it = pages.find(path);
        if (it == pages.end()) return task->didFailWithError({"Test", -1, "no page"});
        WebResponse r;
        r.url = task->request().url;
        r.statusCode = it->second.status;
        r.httpVersion = "HTTP/1.1";
        r.headers = {{"Content-Type", it->second.type}, {"X-Test", "seen"}};
        task->didReceive(r);
        task->didReceiveData(it->second.body);
        task->didFinish();
    }
    void stop(const std::shared_ptr<URLSchemeTask>&) override {}
};

struct Recorder final : NavigationDelegate, ScriptMessageHandler {
    std::vector<std::string> events;
    std::vector<ScriptMessage> messages;
    void didStartProvisionalNavigation(const std::optional<std::string>& url) override { events.push_back("start " + url.value_or("")); }
    void didCommit(const std::optional<std::string>& url) override { events.push_back("commit " + url.value_or("")); }
    void didFinish(const std::optional<std::string>& url) override { events.push_back("finish " + url.value_or("")); }
    void didFail(const std::optional<std::string>& url, const WebError&) override { events.push_back("fail " + url.value_or("")); }
    void didReceive(const ScriptMessage& m) override { messages.push_back(m); }
};

// A display of the test's own when none is given: Xvfb on the first free display number.
class OwnDisplay {
public:
    OwnDisplay() {
        const char* d = std::getenv("DISPLAY");
        if (d && *d) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Goes with the test, however the test ends; keeps none of its output pipes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x900x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~OwnDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class DesktopAdapters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = new OwnDisplay; }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    static inline OwnDisplay* display = nullptr;

    void SetUp() override {
        std::string why;
        DesktopUI::Options options;
        options.defaults = defaults;
        ui = DesktopUI::open(options, why);
        ASSERT_TRUE(ui) << why;
        engine = std::make_shared<WebKitEngine>(loop.queue(), WebKitEngine::Folders{dir / "data", dir / "cache"});
        handler->pages["/page"] = {200, "text/html", R"(<html><body><p id=p>page</p><script>
            window.webkit.messageHandlers.bridge.postMessage({uuid: uuid, n: 1});
            fetch('/echo', {method: 'POST', body: 'x=1'}).then(r =>
                window.webkit.messageHandlers.bridge.postMessage({status: r.status, header: r.headers.get('X-Test')}));
            </script></body></html>)"};
        handler->pages["/echo"] = {201, "text/plain", "echoed"};
        configuration->setURLSchemeHandler(handler, "qlvxs");
    }

    TempDir dir;
    std::shared_ptr<JsonFileDefaults> defaults = std::make_shared<JsonFileDefaults>(dir / "defaults.json");
    GLibMainLoop loop;
    std::shared_ptr<DesktopUI> ui;
    std::shared_ptr<WebKitEngine> engine;
    std::shared_ptr<TableHandler> handler = std::make_shared<TableHandler>();
    std::shared_ptr<WebViewConfiguration> configuration = std::make_shared<WebViewConfiguration>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::optional<bool> modalAnswer;
};

TEST_F(DesktopAdapters, APageReachesTheProgramOnlyThroughTheSchemeAndItsMessages) {
    auto view = engine->makeWebView(configuration);
    view->setNavigationDelegate(recorder);
    view->addUserScript({"const uuid = 'dev-1';"});
    view->addScriptMessageHandler(recorder, "bridge");
    view->load(WebRequest::page("qlvxs://service.example/page"));
    ASSERT_TRUE(spinUntil([&] { return recorder->messages.size() >= 2; }));
    EXPECT_EQ(recorder->messages[0].name, "bridge");
    // Member order is the engine's.
    for (auto member : {R"("uuid":"dev-1")", R"("n":1)"})
        EXPECT_NE(recorder->messages[0].bodyJson.find(member), std::string::npos) << recorder->messages[0].bodyJson;
    for (auto member : {R"("status":201)", R"("header":"seen")"})
        EXPECT_NE(recorder->messages[1].bodyJson.find(member), std::string::npos) << recorder->messages[1].bodyJson;
    ASSERT_GE(handler->requests.size(), 2u);
    EXPECT_EQ(handler->requests[1].method, "POST");
    EXPECT_EQ(handler->requests[1].body.value_or(""), "x=1");
    EXPECT_EQ(recorder->events.front(), "start qlvxs://service.example/page");
    ASSERT_TRUE(spinUntil([&] { return recorder->events.back().starts_with("finish"); }));
    EXPECT_EQ(recorder->events[1], "commit qlvxs://service.example/page");

    // Scripts answer as JSON; named arguments reach an async function.
    std::optional<ScriptResult> sum, awaited;
    view->evaluateJavaScript("1 + 2", [&](ScriptResult r) { sum = r; });
    view->callAsyncJavaScript("return await Promise.resolve(a + 1);", R"({"a": 41})", [&](ScriptResult r) { awaited = r; });
    ASSERT_TRUE(spinUntil([&] { return sum.has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return awaited.has_value(); }));
    EXPECT_EQ(sum->valueJson, "3");
    EXPECT_EQ(awaited->valueJson, "42");

    // Nothing but the web's own schemes and the registered one: a file URL never loads.
    recorder->events.clear();
    view->evaluateJavaScript("location.href = 'file:///etc/hostname'; window.open('https://example.com/');", nullptr);
    spinUntil([] { return false; }, 1s);
    EXPECT_EQ(view->url(), "qlvxs://service.example/page");
    for (const auto& e : recorder->events) EXPECT_EQ(e.find("file:"), std::string::npos) << e;
}

// The first loads of a new view, one replacing the other before the web process has started:
// each navigation starts with an address, the one asked for (host discovery moves the page it
// was told of at the start).
TEST_F(DesktopAdapters, ANavigationStartsWithTheAddressAskedFor) {
    auto view = engine->makeWebView(configuration);
    view->setNavigationDelegate(recorder);
    view->load(WebRequest::page("qlvxs://service.example/echo"));
    view->load(WebRequest::page("qlvxs://service.example/page"));
    EXPECT_EQ(view->url(), "qlvxs://service.example/page");
    ASSERT_TRUE(spinUntil([&] { return !recorder->events.empty() && recorder->events.back().starts_with("finish"); }));
    for (const auto& e : recorder->events) {
        if (e.starts_with("start")) {
            EXPECT_NE(e, "start ") << ::testing::PrintToString(recorder->events);
        }
    }
    EXPECT_EQ(recorder->events.back(), "finish qlvxs://service.example/page");
}

// Only the main frame's page is heard, and the program learns which page spoke; a document of
// another origin, as a frame of the service's page or as the page itself, gets neither the
// messages nor a script meant for the service's pages.
TEST_F(DesktopAdapters, OnlyTheMainFramesPageIsHeardAndAPageScriptGoesOnlyToItsPages) {
    handler->pages["/top"] = {200, "text/html", R"HTML(<html><body><script>
        window.webkit.messageHandlers.bridge.postMessage({from: 'top', uuid: typeof uuid === 'string' ? uuid : 'none'});
        </script><iframe src="qlvxs://foreign.example/frame"
          onload="window.webkit.messageHandlers.bridge.postMessage({from: 'top', frameLoaded: true})"></iframe>
        </body></html>)HTML"};
    // Every way a frame might reach the program's handlers.
    handler->pages["/frame"] = {200, "text/html", R"HTML(<html><body><script>
        function event(body) {
          return new CustomEvent('quilvex:script-message', {detail: JSON.stringify({name: 'bridge', body: body})});
        }
        try { window.webkit.messageHandlers.bridge.postMessage({from: 'frame'}); } catch (e) {}
        try { parent.webkit.messageHandlers.bridge.postMessage({from: 'frame through parent'}); } catch (e) {}
        try { top.document.dispatchEvent(event({from: 'frame through the top document'})); } catch (e) {}
        try { document.dispatchEvent(event({from: 'frame on its own document'})); } catch (e) {}
        try { top.postMessage({from: 'frame through window messages'}, '*'); } catch (e) {}
        </script></body></html>)HTML"};
    auto view = engine->makeWebView(configuration);
    view->setNavigationDelegate(recorder);
    view->addUserScript({"const uuid = 'dev-1';", UserScript::InjectionTime::atDocumentStart, true,
                         {"qlvxs://service.example/*"}});
    view->addScriptMessageHandler(recorder, "bridge");
    view->load(WebRequest::page("qlvxs://service.example/top"));
    ASSERT_TRUE(spinUntil([&] { return recorder->messages.size() >= 2; }));
    spinUntil([] { return false; }, 1s);  // anything the frame got through would be here by now
    ASSERT_EQ(recorder->messages.size(), 2u) << recorder->messages.back().bodyJson;
    for (const auto& m : recorder->messages) {
        EXPECT_EQ(m.pageURL, "qlvxs://service.example/top");
        EXPECT_NE(m.bodyJson.find(R"("from":"top")"), std::string::npos) << m.bodyJson;
    }
    EXPECT_NE(recorder->messages[0].bodyJson.find(R"("uuid":"dev-1")"), std::string::npos) << recorder->messages[0].bodyJson;
    EXPECT_NE(recorder->messages[1].bodyJson.find(R"("frameLoaded":true)"), std::string::npos);
    ASSERT_TRUE(std::any_of(handler->requests.begin(), handler->requests.end(),
                            [](const WebRequest& r) { return r.url == "qlvxs://foreign.example/frame"; }));

    // The foreign document as the page: it is heard as itself, without the device's script.
    recorder->messages.clear();
    view->load(WebRequest::page("qlvxs://foreign.example/top"));
    ASSERT_TRUE(spinUntil([&] { return !recorder->messages.empty(); }));
    EXPECT_EQ(recorder->messages[0].pageURL, "qlvxs://foreign.example/top");
    EXPECT_NE(recorder->messages[0].bodyJson.find(R"("uuid":"none")"), std::string::npos) << recorder->messages[0].bodyJson;

    // A message handler taken away takes the page's handle with it.
    view->removeScriptMessageHandler("bridge");
    std::optional<ScriptResult> handle;
    view->load(WebRequest::page("qlvxs://service.example/echo"));
    ASSERT_TRUE(spinUntil([&] { return !recorder->events.empty() && recorder->events.back() == "finish qlvxs://service.example/echo"; }));
    view->evaluateJavaScript("typeof window.webkit === 'object' && typeof window.webkit.messageHandlers.bridge",
                             [&](ScriptResult r) { handle = r; });
    ASSERT_TRUE(spinUntil([&] { return handle.has_value(); }));
    EXPECT_EQ(handle->valueJson, "false");
}

// Many requests of one page at a time, answered in random order, some from other threads: every
// one reaches the page with its own answer, while finished tasks make room for new ones.
TEST_F(DesktopAdapters, ManyConcurrentRequestsAnsweredInRandomOrderAllReachThePage) {
    struct HoldingHandler final : URLSchemeHandler {
        std::vector<std::shared_ptr<URLSchemeTask>> held;
        std::size_t arrived = 0;
        void start(const std::shared_ptr<URLSchemeTask>& task) override {
            if (task->request().url.find("/item?") == std::string::npos) {
                WebResponse r;
                r.url = task->request().url;
                r.statusCode = 200;
                r.headers = {{"Content-Type", "text/html"}};
                task->didReceive(r);
                task->didReceiveData(R"HTML(<html><body><script>
                    const total = 300, inFlight = 24;
                    let started = 0, done = 0, wrong = 0;
                    function next() {
                      if (started >= total) return;
                      const i = started++;
                      fetch('/item?' + i).then(r => r.text()).then(t => {
                        if (t !== 'item ' + i) wrong++;
                        if (++done === total) window.webkit.messageHandlers.bridge.postMessage({done: done, wrong: wrong});
                        else next();
                      }, () => { wrong++; done++; next(); });
                    }
                    for (let k = 0; k < inFlight; k++) next();
                    </script></body></html>)HTML");
                task->didFinish();
                return;
            }
            held.push_back(task);
            ++arrived;
        }
        void stop(const std::shared_ptr<URLSchemeTask>&) override {}
    };
    auto holding = std::make_shared<HoldingHandler>();
    configuration->setURLSchemeHandler(holding, "qlvxs");
    auto view = engine->makeWebView(configuration);
    view->addScriptMessageHandler(recorder, "bridge");
    view->load(WebRequest::page("qlvxs://service.example/many"));

    std::mt19937 random(20261214);
    int answered = 0;
    std::vector<std::thread> helpers;
    auto answer = [](std::shared_ptr<URLSchemeTask> task) {
        const auto& url = task->request().url;
        WebResponse r;
        r.url = url;
        r.statusCode = 200;
        r.headers = {{"Content-Type", "text/plain"}};
        task->didReceive(r);
        task->didReceiveData("item " + url.substr(url.find('?') + 1));
        task->didFinish();
    };
    std::size_t lastCount = 0;
    auto lastChange = std::chrono::steady_clock::now();
    ASSERT_TRUE(spinUntil([&] {
        auto now = std::chrono::steady_clock::now();
        if (holding->arrived != lastCount) {
            lastCount = holding->arrived;
            lastChange = now;
        }
        // Once several are waiting (or no more come for a while), one of them at random, every third from a
        // thread of its own.
        if (holding->held.size() >= 8 || (!holding->held.empty() && now - lastChange > 20ms)) {
            std::uniform_int_distribution<std::size_t> pick(0, holding->held.size() - 1);
            auto at = holding->held.begin() + static_cast<std::ptrdiff_t>(pick(random));
            auto task = *at;
            holding->held.erase(at);
            if (++answered % 3 == 0)
                helpers.emplace_back(answer, std::move(task));
            else
                answer(std::move(task));
        }
        return !recorder->messages.empty();
    }, 90s)) << answered << " answered, " << holding->held.size() << " waiting";
    for (auto& t : helpers) t.join();
    EXPECT_EQ(recorder->messages[0].bodyJson, R"({"done":300,"wrong":0})");
    EXPECT_EQ(answered, 300);
}

TEST_F(DesktopAdapters, TheWindowShowsItsContentHidesOnCloseKeepsItsPlaceAndTakesSheets) {
    WindowSpec spec;
    spec.title = "Manage";
    spec.width = 400;
    spec.height = 720;
    spec.resizable = false;
    spec.frameAutosaveName = "ManageTunnelsWindow";
    auto window = ui->createWindow(spec);
    struct Content final : WindowContent {
        std::shared_ptr<WebView> view;
        std::shared_ptr<WebView> webView() const override { return view; }
        std::vector<Button> navigationButtons() const override { return {{"", 40, nullptr}}; }
        bool progressVisible() const override { return false; }
        void setChangeHandler(std::function<void()>) override {}
    };
    auto content = std::make_shared<Content>();
    content->view = engine->makeWebView(configuration);
    content->view->setNavigationDelegate(recorder);
    content->view->load(WebRequest::page("qlvxs://service.example/echo"));
    window->setContent(content);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(spinUntil([&] { return !recorder->events.empty() && recorder->events.back().starts_with("finish"); }));
    EXPECT_TRUE(window->isVisible());

    auto shot = dir / "window.png";
    spinUntil([] { return false; }, 1s);  // let the page draw
    EXPECT_EQ(ui->snapshot(shot), std::nullopt);
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);

    bool ended = false;
    window->beginSheet({"Title", "Message"}, [&] { ended = true; });
    EXPECT_TRUE(window->hasAttachedSheet());
    // The sheet is the window's modal dialog: answer it as the user would.
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), 1000);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(window->hasAttachedSheet());

    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(defaults->stringValue("NSWindow Frame ManageTunnelsWindow").has_value());
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(window->isVisible());
}

// Holds its tasks weakly, as the program's scheme handler does, and answers them out of order:
// a new request may answer a random earlier one, and the test answers others between turns.
struct ShuffledHandler final : URLSchemeHandler {
    std::string page;
    std::vector<std::weak_ptr<URLSchemeTask>> waiting;
    std::mt19937 random{7};
    int answered = 0;
    static void answer(const std::shared_ptr<URLSchemeTask>& task) {
        const auto& url = task->request().url;
        WebResponse r;
        r.url = url;
        r.statusCode = 200;
        r.httpVersion = "HTTP/1.1";
        r.headers = {{"Content-Type", "text/plain"}};
        task->didReceive(r);
        task->didReceiveData(url.substr(url.rfind('/') + 1));
        task->didFinish();
    }
    void answerOne(std::size_t i) {
        auto task = waiting[i].lock();
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        if (!task) return;  // lost: its page load would never end
        answer(task);
        ++answered;
    }
    void start(const std::shared_ptr<URLSchemeTask>& task) override {
        if (task->request().url.ends_with("/many")) {
            WebResponse r;
            r.url = task->request().url;
            r.statusCode = 200;
            r.headers = {{"Content-Type", "text/html"}};
            task->didReceive(r);
            task->didReceiveData(page);
            task->didFinish();
            return;
        }
        waiting.push_back(task);
        if (waiting.size() > 1 && random() % 2) answerOne(random() % (waiting.size() - 1));
    }
    void stop(const std::shared_ptr<URLSchemeTask>&) override {}
};

// Many requests of one page at once, answered in random order: every one reaches the page,
// whatever the order of answers and of new requests in between.
TEST_F(DesktopAdapters, ManyConcurrentRequestsAnsweredInRandomOrderAllArrive) {
    constexpr int kRequests = 60;
    auto shuffled = std::make_shared<ShuffledHandler>();
    shuffled->page = R"(<html><body><script>
        Promise.all([...Array()" + std::to_string(kRequests) + R"().keys()].map(i => fetch('/r' + i).then(r => r.text())))
            .then(all => window.webkit.messageHandlers.bridge.postMessage(all.join(',')));
        </script></body></html>)";
    configuration->setURLSchemeHandler(shuffled, "qlvxs");
    auto view = engine->makeWebView(configuration);
    view->addScriptMessageHandler(recorder, "bridge");
    view->load(WebRequest::page("qlvxs://service.example/many"));
    // Between turns of the loop one waiting request is answered, chosen at random, so answers
    // and new requests interleave however the engine sends them.
    ASSERT_TRUE(spinUntil([&] {
        if (!shuffled->waiting.empty()) shuffled->answerOne(shuffled->random() % shuffled->waiting.size());
        return !recorder->messages.empty();
    })) << shuffled->answered << " answered";
    EXPECT_EQ(shuffled->answered, kRequests);
    std::string expected;
    for (int i = 0; i < kRequests; ++i) expected += (i ? ",r" : "r") + std::to_string(i);
    EXPECT_EQ(recorder->messages[0].bodyJson, "\"" + expected + "\"");
}

// Quitting takes a modal alert away at once: its nested loop ends, and nobody answered it.
TEST_F(DesktopAdapters, EndingModalSessionsEndsTheNestedLoopOfAnAlert) {
    using Self = std::remove_pointer_t<decltype(this)>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Self*>(data);
            g_timeout_add(
                200,
                +[](gpointer d) -> gboolean {
                    static_cast<Self*>(d)->ui->endModalSessions();
                    return G_SOURCE_REMOVE;
                },
                self);
            self->modalAnswer = self->ui->runModal({"Guide", "Read me", {"OK"}});
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    ASSERT_TRUE(spinUntil([&] { return modalAnswer.has_value(); }, 10s)) << "still in the alert's loop";
    EXPECT_FALSE(*modalAnswer);
    EXPECT_FALSE(ui->runModal({"Later", "", {"OK"}})) << "no new alert once quitting";
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
        EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
    g_list_free(toplevels);
}

// The window can be resized within its bounds, and a page laid out wider than the view is zoomed
// out to fit instead of hiding its right side; a wider window lets it grow back.
TEST_F(DesktopAdapters, APageWiderThanTheWindowIsZoomedToFitAndTheWindowResizesWithinItsBounds) {
    WindowSpec spec;
    spec.title = "Fit";
    spec.width = 400;
    spec.height = 600;
    spec.minWidth = 360;
    spec.minHeight = 500;
    spec.maxWidth = 900;
    spec.maxHeight = 1000;
    auto window = ui->createWindow(spec);
    struct Content final : WindowContent {
        std::shared_ptr<WebView> view;
        std::shared_ptr<WebView> webView() const override { return view; }
        std::vector<Button> navigationButtons() const override { return {}; }
        bool progressVisible() const override { return false; }
        void setChangeHandler(std::function<void()>) override {}
    };
    auto content = std::make_shared<Content>();
    content->view = engine->makeWebView(configuration);
    window->setContent(content);
    window->makeKeyAndOrderFront();
    content->view->loadHTMLString("<html><body style='margin:0'><div style='width:600px;height:10px'></div></body></html>",
                                  std::nullopt);
    auto* web = WEBKIT_WEB_VIEW(WebKitEngine::widget(content->view));
    ASSERT_TRUE(spinUntil([&] { return webkit_web_view_get_zoom_level(web) < 0.99; }, 20s)) << "not zoomed to fit";
    EXPECT_NEAR(webkit_web_view_get_zoom_level(web), 400.0 / 600.0, 0.05);

    GtkWindow* gtkWindow = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && GTK_IS_APPLICATION_WINDOW(l->data)) gtkWindow = GTK_WINDOW(l->data);
    g_list_free(toplevels);
    ASSERT_NE(gtkWindow, nullptr);
    gtk_window_resize(gtkWindow, 800, 700);
    ASSERT_TRUE(spinUntil([&] { return webkit_web_view_get_zoom_level(web) > 0.99; }, 20s)) << "the wider window keeps the zoom";
    int w = 0, h = 0;
    gtk_window_get_size(gtkWindow, &w, &h);
    EXPECT_EQ(std::pair(w, h), std::pair(800, 700));
    gtk_window_resize(gtkWindow, 2000, 2000);
    spinUntil([&] { return false; }, 1s);
    gtk_window_get_size(gtkWindow, &w, &h);
    EXPECT_LE(w, 900);
    EXPECT_LE(h, 1000);
}

}  // namespace
}  // namespace quilvex::testing
