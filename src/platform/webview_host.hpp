// The web view window host: a native window with an embedded browser
// control, its events and calls. The launcher's guard is written once
// against these; the in-process host here raises the events in the order a
// real control does and records what the window did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::platform {

struct WebViewWindowSpec {
    std::string title;
    std::optional<std::string> url;   // the main window's first address
    std::optional<std::string> html;  // the fallback window's string document
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool resizable = true;
    bool confirm_close = false;
    std::string background;
};

struct WebViewRunOptions {
    std::string backend;
    bool debug = false;
    bool private_mode = false;
    std::optional<std::filesystem::path> profile_directory;
};

// A bodiless answer made by the control's environment.
struct WebResourceResponse {
    int status = 0;
    std::string reason;
    std::string headers;  // each line ended by CR LF
};

struct WebViewSettings {
    bool accelerator_keys = true, context_menus = true, script_dialogs = true, dev_tools = true,
         builtin_error_page = true, script = true, web_message = true, status_bar = true, swipe = true, zoom = true;
};

// Raised on the host's UI thread. A handler that throws fails the window's
// start-up when raised during it.
struct WebViewHandlers {
    std::function<void(bool success)> initialization_completed;
    std::function<bool(const std::string& uri)> navigation_starting;  // true: cancel
    std::function<void()> navigation_completed;
    std::function<bool()> new_window_requested;  // true: handled (nothing opens)
    // A response refuses the request; nothing lets it through.
    std::function<std::optional<WebResourceResponse>(const std::string& uri)> web_resource_requested;
    std::function<bool()> download_starting;  // true: cancel
};

class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    // False when no window could be made.
    virtual bool create_window(const WebViewWindowSpec& spec) = 0;
    // The message loop: returns once the window is destroyed.
    virtual void run(const WebViewRunOptions& options, const WebViewHandlers& handlers) = 0;
    // The host's own ready step: its normal initialisation and first navigation.
    virtual void ready() = 0;
    virtual void add_resource_filter_all() = 0;
    // `done(false)` for a cancelled or faulted clean-up; run on the UI thread.
    virtual void clear_browsing_data(std::uint32_t kinds, std::function<void(bool ok)> done) = 0;
    virtual void apply_settings(const WebViewSettings& settings) = 0;
    virtual void delete_all_cookies() = 0;
    virtual void navigate_to_string(const std::string& html) = 0;
    // Safe from any thread (posted to the UI thread).
    virtual void load_url(const std::string& url) = 0;
    virtual void destroy() = 0;
    // Raises the window above the others; safe from any thread.
    virtual void bring_to_front() = 0;
};

// The in-process host. Its page is scripted: after each load it asks for the
// given resources, tries the given top-level navigations, and may open a
// window or start a download.
class InProcessWebViewHost final : public WebViewHost {
public:
    struct Script {
        bool create_ok = true;
        bool initialization_ok = true;
        bool clear_ok = true;
        std::vector<std::string> page_requests{};
        std::vector<std::string> page_navigations{};
        bool page_opens_window = false;
        bool page_starts_download = false;
        // Runs on the UI thread after each page load (the test's hand).
        std::function<void(int load_count)> after_load{};
        // The user closes the window after this many loads (never when 0).
        int close_after_loads = 1;
    };
    explicit InProcessWebViewHost(Script script);

    bool create_window(const WebViewWindowSpec& spec) override;
    void run(const WebViewRunOptions& options, const WebViewHandlers& handlers) override;
    void ready() override;
    void add_resource_filter_all() override;
    void clear_browsing_data(std::uint32_t kinds, std::function<void(bool ok)> done) override;
    void apply_settings(const WebViewSettings& settings) override;
    void delete_all_cookies() override;
    void navigate_to_string(const std::string& html) override;
    void load_url(const std::string& url) override;
    void destroy() override;
    void bring_to_front() override;

    // "create <title>", "run private=<0|1>", "filter *", "clear <kinds>",
    // "ready", "settings script=<0|1>", "cookies-deleted", "string-document",
    // "navigation <url> cancelled|allowed", "loaded <url>", "request <url>
    // <status>|allowed", "new-window handled|opened", "download
    // cancelled|started", "front", "destroyed".
    std::vector<std::string> records() const;
    // Blocks until the window is running (its loop has started) or destroyed.
    void wait_until_running();

private:
    void post(std::function<void()> task);
    void record(std::string line);
    void navigate(const std::string& url, bool string_document);

    Script script_;
    std::optional<WebViewWindowSpec> spec_;
    const WebViewHandlers* handlers_ = nullptr;
    bool filtered_ = false;
    bool script_enabled_ = true;
    int loads_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool destroyed_ = false;
    std::vector<std::string> records_;
};

}  // namespace brackmoor::platform
