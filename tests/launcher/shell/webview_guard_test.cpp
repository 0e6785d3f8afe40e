/*
 * Checks which addresses the launcher's embedded browser window may open or fetch, and how that
 * window is opened, watched and closed. Table tests pin two URL predicates, a strict one for
 * top-level pages and a wider one for resources. The later tests script an InProcessWebViewHost
 * with page requests, navigations and faults, pass it to the window-opening functions and compare
 * its text records, where order matters. A fake child process supplies the exit that makes the
 * watcher close the window. Refusals and start-up failures reach the caller as a WebLauncherError.
 */
#include "launcher/shell/web_launcher/webview_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::launcher {
namespace {

// The payload must be 64 lowercase hex digits. The table derives its near misses from this value:
// the upper-case twin, and HEX.substr(1), which leaves 63 digits.
const std::string HEX(64, 'a');
const std::string UPPER_HEX(64, 'A');

TEST(WebViewGuard, TopLevelRule) {
    struct Row {
        std::string url;
        bool allowed;
    };
    // Each path accepts its own few complete queries. For example, error=1 passes on /signup and
    // /reset-password but not on /forgot-password, which takes sent=1. A bare "?" counts as no
    // query and a fragment does not affect the result, while a trailing slash makes a different
    // path, so /signup/ is refused.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:4242", true},
        {"http://127.0.0.1:4242/", true},
        {"http://127.0.0.1:4242/?", true},
        {"http://127.0.0.1:4242/?payload=" + HEX, true},
        {"http://127.0.0.1:4242/?payload=" + HEX + "#top", true},
        {"http://127.0.0.1:4242/?payload=" + UPPER_HEX, false},
        {"http://127.0.0.1:4242/?payload=" + HEX + "&x=1", false},
        {"http://127.0.0.1:4242/?payload=" + HEX.substr(1), false},
        {"http://127.0.0.1:4242/?other=1", false},
        {"http://127.0.0.1:4242/signup", true},
        {"http://127.0.0.1:4242/signup?error=1", true},
        {"http://127.0.0.1:4242/signup?error=2", false},
        {"http://127.0.0.1:4242/forgot-password?sent=1", true},
        {"http://127.0.0.1:4242/forgot-password?error=1", false},
        {"http://127.0.0.1:4242/reset-password", true},
        {"http://127.0.0.1:4242/reset-password?error=1", true},
        {"http://127.0.0.1:4242/reset-password?success=1#done", true},
        {"http://127.0.0.1:4242/reset-password?sent=1", false},
        {"http://127.0.0.1:4242/_auth/register", true},
        {"http://127.0.0.1:4242/_auth/register?x=1", false},
        {"http://127.0.0.1:4242/_auth/reset-password", true},
        {"http://127.0.0.1:4242/_auth/forgot-password", true},
        {"http://127.0.0.1:4242/_auth/forgot-password?", true},
        {"http://127.0.0.1:4242/index.html", false},
        {"http://127.0.0.1:4242/signup/", false},
        {"http://127.0.0.1:4242/_mirror/app.js", false},
        {"http://127.0.0.1:4243/", false},
        {"http://localhost:4242/", false},
        {"about:blank", false},
    };
    for (const auto& row : rows) {
        // The expected port stays 4242 for the whole table, so the 4243 row differs from an
        // accepted URL in its port alone.
        EXPECT_EQ(allowed_webview_top_level_navigation(row.url, 4242), row.allowed) << row.url;
    }
}

TEST(WebViewGuard, ResourceRule) {
    struct Row {
        std::string url;
        int port;
        bool allowed;
    };
    // The prefix takes 22 characters: 7 for the scheme, 9 for the address, 5 for ":4242" and 1 for
    // the slash. With 8170 letters the URL is exactly 8192 long, which is still accepted; the row
    // that appends one more letter makes 8193 and is refused.
    const std::string long_ok = "http://127.0.0.1:4242/" + std::string(8192 - 22, 'a');
    // Stops the test if the prefix is edited without adjusting the 22, since the two length rows
    // would then no longer sit on either side of the limit.
    ASSERT_EQ(long_ok.size(), 8192U);
    // Paths and queries are free here, but the origin must match as text: 04242 equals 4242 as a
    // number and is still refused, and so is an upper-case scheme. Port 80 has to be written out.
    // Ports 0 and 65536 fail although URL and argument agree, because they lie outside 1 to 65535.
    // Control characters, backslashes and non-ASCII bytes are refused too.
    const std::vector<Row> rows = {
        {"http://127.0.0.1:4242/_mirror/app.js?v=1#x", 4242, true},
        {"http://127.0.0.1:4242/any/page.html", 4242, true},
        {"http://127.0.0.1:4242?q", 4242, true},
        {long_ok, 4242, true},
        {long_ok + "a", 4242, false},
        {"http://localhost:4242/", 4242, false},
        {"http://127.0.0.1/", 4242, false},
        {"http://127.0.0.1:80/", 80, true},
        {"https://127.0.0.1:4242/", 4242, false},
        {"http://user@127.0.0.1:4242/", 4242, false},
        {"http://user:pw@127.0.0.1:4242/", 4242, false},
        {"http://127.0.0.1:4242/a\tb", 4242, false},
        {"\thttp://127.0.0.1:4242/", 4242, false},
        {"http://127.0.0.1:4242/a\\b", 4242, false},
        {"http://127.0.0.1:4242/\x7f", 4242, false},
        {"http://127.0.0.1:4242/\xc3\xa9", 4242, false},
        {"http://127.0.0.1:04242/", 4242, false},
        {"http://127.0.0.1:4242x/", 4242, false},
        {"http://127.0.0.1:4243/", 4242, false},
        {"http://assets.example.com/art.png", 4242, false},
        {"HTTP://127.0.0.1:4242/", 4242, false},
        {"", 4242, false},
        {"http://127.0.0.1:0/", 0, false},
        {"http://127.0.0.1:65536/", 65536, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(allowed_webview_navigation(row.url, row.port), row.allowed) << row.url;
    }
}

}  // namespace
}  // namespace brackmoor::launcher

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/webview_guard.hpp"

#include <atomic>

namespace brackmoor::launcher {
namespace {

using platform::InProcessWebViewHost;

// A child whose exit the test controls through one flag. terminate and kill do nothing, so a
// window that closes in these tests closes because of the flag or the host script, not because the
// child was stopped.
class GuardChild final : public ChildProcess {
public:
    std::optional<int> poll() override { return exited ? std::optional<int>(0) : std::nullopt; }
    void terminate() override {}
    void kill() override {}
    // Ignores the timeout and answers at once, so a running child gives nullopt without delaying
    // the test.
    std::optional<int> wait(std::chrono::milliseconds) override { return poll(); }
    // Atomic so that a load callback can set it while the window's watcher is polling.
    std::atomic<bool> exited{false};
};

const std::string MAIN_URL = "http://127.0.0.1:4242/?payload=" + std::string(64, 'a');

// Turns the outcome into a string that can be compared with the expected message. Only
// WebLauncherError is caught; another exception type escapes and fails the test, which keeps
// internal errors from passing as the public one.
std::string webview_failure(const std::function<void()>& open) {
    try {
        open();
    } catch (const WebLauncherError& e) {
        return e.what();
    }
    return "no failure";
}

// Matches a whole record, not a part of it, so "loaded " must be followed by the exact URL.
bool has(const std::vector<std::string>& records, const std::string& line) {
    return std::find(records.begin(), records.end(), line) != records.end();
}

TEST(WebViewGuard, MainWindowGuardsEveryRequest) {
    InProcessWebViewHost::Script script;
    // Resources are judged by the wider rule: the launcher's address and port pass with a free
    // path, while another host gets 403. That includes localhost, although it names the same
    // machine.
    script.page_requests = {"http://127.0.0.1:4242/_mirror/app.js", "https://www.example.test/art.png",
                            "http://localhost:4242/app.js"};
    // Navigations are judged by the stricter rule. /_mirror/page.html would pass as a resource but
    // is cancelled as a top-level page, so mirrored content cannot replace the launcher's own
    // page.
    script.page_navigations = {"http://127.0.0.1:4242/_mirror/page.html", "http://127.0.0.1:4242/signup?error=1",
                               "http://127.0.0.1:9999/"};
    script.page_opens_window = true;
    script.page_starts_download = true;
    InProcessWebViewHost host(script);
    auto child = std::make_shared<GuardChild>();
    open_edge_webview(host, MAIN_URL, WINDOW_TITLE, "/state/webview-storage", child);
    // The full list is compared, so the order is fixed as well: the request filter is installed
    // and browsing data cleared before "ready", and only then does the first navigation start. A
    // page loaded earlier could send requests that no filter sees.
    EXPECT_EQ(host.records(), (std::vector<std::string>{
                                  "create Brackmoor Veltane Vessaline",
                                  "run private=0",
                                  "filter *",
                                  "clear 33087",
                                  "ready",
                                  "navigation " + MAIN_URL + " allowed",
                                  "loaded " + MAIN_URL,
                                  "request http://127.0.0.1:4242/_mirror/app.js allowed",
                                  "request https://www.example.test/art.png 403",
                                  "request http://localhost:4242/app.js 403",
                                  "navigation http://127.0.0.1:4242/_mirror/page.html cancelled",
                                  "navigation http://127.0.0.1:4242/signup?error=1 allowed",
                                  "navigation http://127.0.0.1:9999/ cancelled",
                                  "new-window handled",
                                  "download cancelled",
                                  "destroyed",
                              }));
}

TEST(WebViewGuard, StartUpFailuresShowNoPage) {
    struct Row {
        const char* name;
        InProcessWebViewHost::Script script;
        bool child_dead;
    };
    // Each row breaks one thing and leaves the other script members at their defaults, so the
    // failure can be traced to that step.
    const std::vector<Row> rows = {
        {"child dead at start-up", {}, true},
        {"clean-up faulted", {.clear_ok = false}, false},
        {"initialization failed", {.initialization_ok = false}, false},
        {"no window", {.create_ok = false}, false},
    };
    for (const auto& row : rows) {
        InProcessWebViewHost host(row.script);
        auto child = std::make_shared<GuardChild>();
        // Set before the window is opened, so the child is already gone when start-up first looks
        // at it.
        child->exited = row.child_dead;
        EXPECT_EQ(webview_failure([&] { open_edge_webview(host, MAIN_URL, WINDOW_TITLE, "/s", child); }), WEBVIEW_ERROR)
            << row.name;
        const auto records = host.records();
        // The rows fail at different steps and leave different records behind. What they share is
        // checked here: the window never reports ready and the main page never loads.
        EXPECT_FALSE(has(records, "ready")) << row.name;
        EXPECT_FALSE(has(records, "loaded " + MAIN_URL)) << row.name;
    }
    // URLs the window never opens.
    for (const std::string& bad : std::vector<std::string>{"http://127.0.0.1:4242/_mirror/page.html", "http://127.0.0.1/", "about:blank"}) {
        InProcessWebViewHost host({});
        // The same public message is expected for a refused address as for a failed start. The
        // first address would pass the resource rule, which shows that the window's own URL is
        // held to the top-level rule.
        EXPECT_EQ(webview_failure([&] { open_edge_webview(host, bad, WINDOW_TITLE, "/s", nullptr); }), WEBVIEW_ERROR) << bad;
        // No records at all means the address is rejected before the host is asked to create
        // anything.
        EXPECT_TRUE(host.records().empty()) << bad;
    }
}

TEST(WebViewGuard, ChildExitClosesTheWindow) {
    auto child = std::make_shared<GuardChild>();
    InProcessWebViewHost::Script script;
    script.close_after_loads = 0;  // only the watcher closes it
    // The child ends during the first load. The watcher then has to notice the exit and destroy
    // the window, which lets open_edge_webview return; nothing else in this script ends the run.
    script.after_load = [child](int) { child->exited = true; };
    InProcessWebViewHost host(script);
    open_edge_webview(host, MAIN_URL, WINDOW_TITLE, "/s", child);
    EXPECT_TRUE(has(host.records(), "destroyed"));
}

// A destroy that fails is tried again at the watcher's next tick.
TEST(WebViewGuard, WatcherRetriesAFailedDestroy) {
    // Forwards each call to the wrapped host and differs only in destroy, so the run behaves as in
    // the previous test until the window has to close.
    class FirstDestroyFails final : public platform::WebViewHost {
    public:
        explicit FirstDestroyFails(InProcessWebViewHost& host) : host_(host) {}
        bool create_window(const platform::WebViewWindowSpec& spec) override { return host_.create_window(spec); }
        void run(const platform::WebViewRunOptions& o, const platform::WebViewHandlers& h) override { host_.run(o, h); }
        void ready() override { host_.ready(); }
        void add_resource_filter_all() override { host_.add_resource_filter_all(); }
        void clear_browsing_data(std::uint32_t kinds, std::function<void(bool)> done) override {
            host_.clear_browsing_data(kinds, std::move(done));
        }
        void apply_settings(const platform::WebViewSettings& s) override { host_.apply_settings(s); }
        void delete_all_cookies() override { host_.delete_all_cookies(); }
        void navigate_to_string(const std::string& html) override { host_.navigate_to_string(html); }
        void load_url(const std::string& url) override { host_.load_url(url); }
        void bring_to_front() override { host_.bring_to_front(); }
        void destroy() override {
            // The counter is read before it is raised: the first call sees 0 and throws without
            // reaching the inner host, the second sees 1 and is forwarded.
            if (attempts_++ == 0) throw std::runtime_error("window busy");
            host_.destroy();
        }
        std::atomic<int> attempts_{0};

    private:
        // Not owned. The inner host is declared before this wrapper in the test and therefore
        // outlives it.
        InProcessWebViewHost& host_;
    };
    auto child = std::make_shared<GuardChild>();
    InProcessWebViewHost::Script script;
    script.close_after_loads = 0;  // only the watcher closes it
    script.after_load = [child](int) { child->exited = true; };
    InProcessWebViewHost inner(script);
    FirstDestroyFails host(inner);
    // The last argument shortens the watcher's tick to 1 ms, so the retry follows almost at once.
    open_edge_webview(host, MAIN_URL, WINDOW_TITLE, "/s", child, {}, {}, std::chrono::milliseconds(1));
    // One failed and one successful attempt. A third would mean the watcher kept destroying a
    // window that was already gone.
    EXPECT_EQ(host.attempts_.load(), 2);
    EXPECT_TRUE(has(inner.records(), "destroyed"));
}

TEST(WebViewGuard, OldPortRefusedAfterALiveNavigation) {
    // Another port with a well-formed payload, since "b" is also a lowercase hex digit, so this
    // URL meets the top-level rule for port 5151.
    const std::string next = "http://127.0.0.1:5151/?payload=" + std::string(64, 'b');
    LiveUiNavigation navigate;
    bool closed = false;
    // The first callback hands the test a function that moves the open window to a new address;
    // the second reports that the window has ended. Both write to locals that outlive the call.
    LiveUiAttachment live_ui{[&](LiveUiNavigation n) { navigate = std::move(n); }, [&] { closed = true; }};
    InProcessWebViewHost::Script script;
    script.page_requests = {"http://127.0.0.1:4242/_mirror/app.js", "http://127.0.0.1:5151/_mirror/app.js"};
    script.close_after_loads = 2;
    // Load 1 is the main URL. The resource-style page must be refused by an exception, and the
    // valid URL must still work afterwards. That causes load 2, where the script closes the
    // window.
    script.after_load = [&](int load) {
        if (load == 1) {
            EXPECT_THROW(navigate("http://127.0.0.1:5151/_mirror/page.html", nullptr), WebLauncherError);
            navigate(next, nullptr);
        }
    };
    InProcessWebViewHost host(script);
    auto child = std::make_shared<GuardChild>();
    open_edge_webview(host, MAIN_URL, WINDOW_TITLE, "/s", child, [child]() -> ChildHandle { return child; }, live_ui);
    const auto records = host.records();
    const auto second = std::find(records.begin(), records.end(), "loaded " + next);
    ASSERT_NE(second, records.end());
    // Looks at the two records right after the second load. The same two requests now give 403 for
    // port 4242 and allowed for 5151, so the accepted port has moved and the old one is not kept
    // beside it.
    EXPECT_EQ(std::vector<std::string>(second + 1, second + 3),
              (std::vector<std::string>{"request http://127.0.0.1:4242/_mirror/app.js 403",
                                        "request http://127.0.0.1:5151/_mirror/app.js allowed"}));
    EXPECT_TRUE(closed);
    // After the window ended, a late navigation touches nothing.
    EXPECT_THROW(navigate(next, nullptr), WebLauncherError);
}

TEST(WebViewGuard, FallbackWindowIsInert) {
    InProcessWebViewHost::Script script;
    script.page_requests = {"http://127.0.0.1:4242/app.js"};
    // about:blank is listed on purpose. The host reports it as allowed once, for the fallback
    // document itself, and must cancel it when the page asks for it again.
    script.page_navigations = {"https://www.example.test/", "about:blank", "http://127.0.0.1:4242/"};
    script.page_opens_window = true;
    script.page_starts_download = true;
    InProcessWebViewHost host(script);
    open_edge_fallback_webview(host, "<p>offline</p>", WINDOW_TITLE);
    // Scripts are switched off and cookies deleted before the document is handed over. The
    // scripted page request leaves no record here, and no resource filter is installed, unlike in
    // the main window.
    EXPECT_EQ(host.records(), (std::vector<std::string>{
                                  "create Brackmoor Veltane Vessaline",
                                  "run private=1",
                                  "settings script=0",
                                  "cookies-deleted",
                                  "string-document",
                                  "navigation about:blank allowed",
                                  "loaded about:blank",
                                  "navigation https://www.example.test/ cancelled",
                                  "navigation about:blank cancelled",
                                  "navigation http://127.0.0.1:4242/ cancelled",
                                  "new-window handled",
                                  "download cancelled",
                                  "destroyed",
                              }));
    // Three documents that must be refused: one of 16,385 characters, one more than 16 * 1024, one
    // with non-ASCII bytes, and an empty one. As with bad URLs, the host must stay untouched.
    for (const std::string& bad : std::vector<std::string>{std::string(16'385, 'a'), std::string("caf\xc3\xa9"), std::string()}) {
        InProcessWebViewHost refused({});
        EXPECT_EQ(webview_failure([&] { open_edge_fallback_webview(refused, bad, WINDOW_TITLE); }), WEBVIEW_ERROR);
        EXPECT_TRUE(refused.records().empty());
    }
    // A valid document whose window fails to initialize gives the same public message as a refused
    // document.
    InProcessWebViewHost failing({.initialization_ok = false});
    EXPECT_EQ(webview_failure([&] { open_edge_fallback_webview(failing, "<p>x</p>", WINDOW_TITLE); }), WEBVIEW_ERROR);
}

}  // namespace
}  // namespace brackmoor::launcher
