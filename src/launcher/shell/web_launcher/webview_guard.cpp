/*
 * Opens the launcher's main and fallback windows and decides what each may load. The main window
 * is bound to one loopback port and one gate child: navigations and resource requests are tested
 * against both, a watcher thread closes the window when the child ends, and the live UI can move
 * it to another port. The fallback window shows a checked ASCII document with script off and lets
 * a single about:blank navigation through. Failures inside the handlers set a flag and destroy the
 * window; the error is thrown after the host's run has returned.
 */
#include "launcher/shell/web_launcher/webview_guard.hpp"

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/render_gate_child.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace brackmoor::launcher {

namespace {

// Both views point into the URL they were cut from and are valid only as long as it is.
struct SplitUrl {
    std::string_view path, query;
};

// Path and query of a URL that passed the resource rule.
SplitUrl split_after_authority(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("http://").size());
    // std::min turns a failed find into the full length, so a URL without a path gives an empty
    // rest instead of an out-of-range throw.
    rest = rest.substr(std::min(rest.find_first_of("/?#"), rest.size()));
    rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
    const auto q = rest.find('?');
    if (q == std::string_view::npos) {
        return {rest, {}};
    }
    return {rest.substr(0, q), rest.substr(q + 1)};
}

bool lower_hex(std::string_view s, std::size_t digits) {
    return s.size() == digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool allowed_webview_navigation(std::string_view url, int port) noexcept {
    if (port < 1 || port > 65535 || url.empty() || url.size() > MAX_WEBVIEW_NAVIGATION_URL_LENGTH ||
        !url.starts_with("http://")) {
        return false;
    }
    // Browsers read a backslash in an http URL as a slash, which would end the authority at a
    // different place than the search below does.
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u >= 127 || c == '\\') {
            return false;
        }
    }
    std::string_view rest = url.substr(std::string_view("http://").size());
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    return authority == "127.0.0.1:" + std::to_string(port);
}

bool allowed_webview_top_level_navigation(std::string_view url, int port) noexcept {
    if (!allowed_webview_navigation(url, port)) {
        return false;
    }
    auto [path, query] = split_after_authority(url);
    if (path.empty()) {
        path = "/";
    }
    if (path == "/") {
        // The root page takes no query, or "payload=" (8 characters) followed by exactly 64
        // lowercase hex digits and nothing more.
        return query.empty() || (query.starts_with("payload=") && lower_hex(query.substr(8), 64));
    }
    // Each row lists the complete queries its page accepts; the empty text is the bare page and
    // also fills unused slots. "/signup?error=1" passes, "/signup?error=1&x=2" does not, and
    // "/_auth/register" passes only without a query.
    static constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 3>>, 6> pages = {{
        {"/signup", {"", "error=1", ""}},
        {"/forgot-password", {"", "sent=1", ""}},
        {"/reset-password", {"", "error=1", "success=1"}},
        {"/_auth/register", {"", "", ""}},
        {"/_auth/reset-password", {"", "", ""}},
        {"/_auth/forgot-password", {"", "", ""}},
    }};
    for (const auto& [page, queries] : pages) {
        if (page == path) {
            return std::find(queries.begin(), queries.end(), query) != queries.end();
        }
    }
    return false;
}

namespace {

constexpr std::string_view BACKGROUND = "#101412";

[[noreturn]] void webview_error() { throw WebLauncherError(WEBVIEW_ERROR); }

// The explicit port of a URL the top-level rule allows, else WEBVIEW_ERROR.
int top_level_port(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) {
        webview_error();
    }
    const std::string_view rest = url.substr(prefix.size());
    const std::string_view digits = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    // Five digits at most keep std::stoi from overflowing. A value such as 99999 still gets past
    // here and fails the range check of the navigation rule.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        webview_error();
    }
    const int port = std::stoi(std::string(digits));
    if (!allowed_webview_top_level_navigation(url, port)) {
        webview_error();
    }
    return port;
}

bool valid_fallback_document(const std::string& html) {
    // The cast matters where char is signed: bytes from 128 up would be negative there and pass
    // the comparison.
    return !html.empty() && html.size() <= MAX_FALLBACK_DOCUMENT_BYTES &&
           std::all_of(html.begin(), html.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

platform::WebViewWindowSpec window_spec(std::string_view title, int width, int height, int min_width, int min_height,
                                       bool confirm_close) {
    platform::WebViewWindowSpec spec;
    spec.title = std::string(title);
    spec.width = width;
    spec.height = height;
    spec.min_width = min_width;
    spec.min_height = min_height;
    spec.resizable = true;
    spec.confirm_close = confirm_close;
    spec.background = std::string(BACKGROUND);
    return spec;
}

platform::WebResourceResponse forbidden() {
    // no-store keeps the refusal out of the cache, so a later request for the same address is
    // decided anew.
    return {403, "Forbidden", "Content-Length: 0\r\nCache-Control: no-store\r\n"};
}

// Stops the liveness watcher and waits for it when the window ends.
class LivenessWatcher {
public:
    LivenessWatcher(std::function<bool()> alive, platform::WebViewHost& host, std::chrono::milliseconds interval)
        : thread_([this, alive = std::move(alive), &host, interval] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  // The lock is released around alive() and host.destroy(), so a slow call does
                  // not keep the destructor from setting stop_.
                  lock.unlock();
                  if (!alive()) {
                      // A destroy that fails is tried again at the next tick.
                      try {
                          host.destroy();
                          return;
                      } catch (...) {
                      }
                  }
                  lock.lock();
                  // The predicate is tested before waiting, so a stop set while the lock was
                  // released ends the loop without another full interval.
                  stopped_.wait_for(lock, interval, [this] { return stop_; });
              }
          }) {}
    ~LivenessWatcher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        // The join waits for a check in progress, so the host has to outlive this object.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    // Declared last, so the mutex, the condition variable and stop_ exist before the thread that
    // uses them starts.
    std::thread thread_;
};

}  // namespace

void open_edge_webview(platform::WebViewHost& host, const std::string& url, std::string_view title,
                       const std::filesystem::path& storage_path, ChildHandle gate_process,
                       std::function<ChildHandle()> gate_process_provider, LiveUiAttachment live_ui,
                       std::chrono::milliseconds liveness_interval) {
    // Throws for a URL that is not allowed before any window exists.
    const int first_port = top_level_port(url);
    std::atomic<int> port{first_port};
    std::atomic<bool> startup_failed{false};
    std::atomic<bool> first_page_started{false};
    // A provider takes precedence over the fixed handle and is asked on each call, so a replaced
    // child is followed. A null handle counts as alive, a child whose poll gives a value has
    // ended, and a provider or poll that throws counts as dead.
    const auto alive = [gate_process, gate_process_provider]() noexcept {
        try {
            const ChildHandle child = gate_process_provider ? gate_process_provider() : gate_process;
            return !child || !child->poll().has_value();
        } catch (...) {
            return false;
        }
    };
    const auto fail_startup = [&host, &startup_failed]() noexcept {
        startup_failed = true;
        try {
            host.destroy();
        } catch (...) {
        }
    };
    platform::WebViewHandlers handlers;
    // Returning true cancels the navigation, and so does any exception.
    handlers.navigation_starting = [&](const std::string& uri) {
        try {
            return !(alive() && allowed_webview_top_level_navigation(uri, port.load()));
        } catch (...) {
            return true;
        }
    };
    handlers.new_window_requested = [] { return true; };
    handlers.download_starting = [] { return true; };
    handlers.web_resource_requested = [&](const std::string& uri) -> std::optional<platform::WebResourceResponse> {
        // Resources use the wider rule: any path on the current port will do, since a page may
        // load files that are not top-level pages themselves.
        if (alive() && allowed_webview_navigation(uri, port.load())) {
            return std::nullopt;
        }
        return forbidden();
    };
    handlers.initialization_completed = [&](bool success) {
        if (!success || !alive()) {
            fail_startup();
            return;
        }
        try {
            // The filter is set before host.ready(), so that requests of the first page already
            // pass through web_resource_requested.
            host.add_resource_filter_all();
            // The first page loads into a profile without site data; cookies stay.
            host.clear_browsing_data(WEBVIEW_PROFILE_CLEANUP_MASK, [&](bool ok) {
                // The child is checked again because it may have ended while the cleanup ran.
                if (!ok || !alive()) {
                    fail_startup();
                    return;
                }
                try {
                    // Set before ready(), so that a child ending later counts as a normal close;
                    // if ready() itself throws, fail_startup still records the failure.
                    first_page_started = true;
                    host.ready();
                } catch (...) {
                    fail_startup();
                }
            });
        } catch (...) {
            fail_startup();
        }
    };

    platform::WebViewWindowSpec spec = window_spec(title, 1280, 800, 960, 600, true);
    spec.url = url;
    bool live_ui_started = false;
    // Held by shared_ptr because the live UI callback may outlive this function; host and port are
    // captured by reference and may be used only while open is true.
    struct WindowOpen {
        std::mutex mutex;
        bool open = true;
    };
    const auto window = std::make_shared<WindowOpen>();
    try {
        if (!host.create_window(spec)) {
            webview_error();
        }
        if (live_ui.start) {
            // A step still running after the window ended must not touch it.
            live_ui.start([window, &host, &port](const std::string& next_url, const ChildHandle&) {
                // The lock is kept through load_url, so marking the window closed waits for a step
                // that is under way.
                std::lock_guard lock(window->mutex);
                if (!window->open) {
                    webview_error();
                }
                // The port changes before the load, or navigation_starting would refuse the new
                // address. If next_url is not allowed, top_level_port throws first and the old
                // port stays in force.
                port = top_level_port(next_url);
                host.load_url(next_url);
            });
            live_ui_started = true;
        }
        // Scoped to the try block, so the thread is stopped and joined before the code below runs,
        // whether run() returns or throws.
        std::optional<LivenessWatcher> watcher;
        if (gate_process || gate_process_provider) {
            watcher.emplace(alive, host, liveness_interval);
        }
        host.run({std::string(WEBVIEW_BACKEND), false, false, storage_path}, handlers);
    } catch (...) {
        startup_failed = true;
    }
    {
        std::lock_guard lock(window->mutex);
        window->open = false;
    }
    // The watcher may close the window of a child that died during start-up
    // before the start-up handler saw it: still a start-up failure.
    if (!first_page_started && !alive()) {
        startup_failed = true;
    }
    // Closed only if start() returned normally. An error from close() is dropped, so it does not
    // change the outcome of the session.
    if (live_ui_started && live_ui.close) {
        try {
            live_ui.close();
        } catch (...) {
        }
    }
    // A child that ends after the first page started merely closes the window; this function then
    // returns normally unless run() threw.
    if (startup_failed) {
        webview_error();
    }
}

void open_edge_fallback_webview(platform::WebViewHost& host, const std::string& html, std::string_view title) {
    if (!valid_fallback_document(html)) {
        webview_error();
    }
    bool startup_failed = false;
    bool document_shown = false;
    const auto fail_startup = [&]() noexcept {
        startup_failed = true;
        try {
            host.destroy();
        } catch (...) {
        }
    };
    platform::WebViewHandlers handlers;
    handlers.initialization_completed = [&](bool success) {
        if (!success) {
            fail_startup();
            return;
        }
        try {
            platform::WebViewSettings settings;
            // The settings are applied before navigate_to_string, so the document is never loaded
            // with script or web messages enabled.
            settings.accelerator_keys = settings.context_menus = settings.script_dialogs = settings.dev_tools = false;
            settings.builtin_error_page = settings.script = settings.web_message = settings.status_bar = false;
            settings.swipe = false;
            settings.zoom = true;
            host.apply_settings(settings);
            host.delete_all_cookies();
            // html is a reference to the caller's string, so this tests the text as it stands
            // right before it is shown.
            if (!valid_fallback_document(html)) {
                fail_startup();
                return;
            }
            host.navigate_to_string(html);
        } catch (...) {
            fail_startup();
        }
    };
    handlers.navigation_starting = [&](const std::string& uri) {
        // One about:blank navigation is let through; after it, a second about:blank is refused
        // like any other address.
        if (!document_shown && uri == "about:blank") {
            document_shown = true;
            return false;
        }
        return true;
    };
    handlers.navigation_completed = [] {};
    handlers.new_window_requested = [] { return true; };
    handlers.download_starting = [] { return true; };

    platform::WebViewWindowSpec spec = window_spec(title, 720, 520, 640, 440, false);
    spec.html = html;
    try {
        if (!host.create_window(spec)) {
            webview_error();
        }
        host.run({std::string(WEBVIEW_BACKEND), false, true, std::nullopt}, handlers);
    } catch (...) {
        startup_failed = true;
    }
    // Reached after a failed initialization, a refused window or a throwing run(), so all three
    // leave as the same error.
    if (startup_failed) {
        webview_error();
    }
}

}  // namespace brackmoor::launcher
