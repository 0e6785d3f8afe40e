// The window host over Debian's Chromium: an app-mode window driven over
// DevTools through --remote-debugging-pipe (never a debugging port, which any
// local process could drive). Every request of every target is paused
// (Fetch, pattern "*") and answered by the guard's handlers; new targets are
// held until guarded, and a new window is closed before it loads; downloads
// are denied.
#pragma once

#include "platform/webview_host.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::json {
class Value;
}

namespace brackmoor::platform {

class PidfdProcess;

// The browsing-data kinds of the window's profile (the control's values).
inline constexpr std::uint32_t BROWSING_DATA_FILE_SYSTEMS = 1;
inline constexpr std::uint32_t BROWSING_DATA_INDEXED_DB = 2;
inline constexpr std::uint32_t BROWSING_DATA_LOCAL_STORAGE = 4;
inline constexpr std::uint32_t BROWSING_DATA_WEB_SQL = 8;
inline constexpr std::uint32_t BROWSING_DATA_CACHE_STORAGE = 16;
inline constexpr std::uint32_t BROWSING_DATA_ALL_DOM_STORAGE = 32;
inline constexpr std::uint32_t BROWSING_DATA_COOKIES = 64;
inline constexpr std::uint32_t BROWSING_DATA_DISK_CACHE = 256;
inline constexpr std::uint32_t BROWSING_DATA_SERVICE_WORKERS = 32'768;

class ChromiumWebViewHost final : public WebViewHost {
public:
    struct Options {
        std::filesystem::path executable = "/usr/bin/chromium";
        // The site data removed from a persistent profile before the browser
        // opens it; clear_browsing_data succeeds only for kinds removed here.
        std::uint32_t profile_cleanup_kinds = 0;
        // Test options only: no visible window, and Chromium's sandbox off
        // (it cannot start as root with it).
        bool headless = false;
        bool no_sandbox = false;
        // Each top-level document the window loads adds "loaded <url>" (the
        // string document once its content is set), each refused
        // navigation "cancelled <url>", the window's colour once the browser
        // took it "background <#rrggbb>".
        std::optional<std::filesystem::path> record_file{};
        // Test option only: a FIFO whose lines are scripts run in the
        // window's page as a user gesture (after the record's "loaded"
        // line); the Nth line's settled value is recorded as "evaluated N
        // <json>", or {"exception": text} when it threw.
        std::optional<std::filesystem::path> action_fifo{};
    };
    explicit ChromiumWebViewHost(Options options);
    ~ChromiumWebViewHost() override;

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
    // Raises the window above the others (the singleton's second start).
    void bring_to_front() override;

    // Blocks until the window's first document can be requested (its loop
    // runs), or the window is gone.
    void wait_until_running();

    // Removes the site data of `kinds` from a Chromium profile folder that no
    // browser has open; cookies are never touched. False when a folder could
    // not be removed.
    static bool clear_profile_site_data(const std::filesystem::path& profile, std::uint32_t kinds);

private:
    using Reply = std::function<void(const json::Value& result)>;

    void post(std::function<void()> task);
    void send(const std::string& method, json::Value params, const std::string& session = {}, Reply reply = {});
    void dispatch(const std::string& message);
    void on_event(const std::string& method, const json::Value& params, const std::string& session);
    void guard_session(const std::string& session, bool resume);
    void fail_start();
    void apply_background();
    void request_paused(const json::Value& params, const std::string& session);
    void record(const std::string& line);
    void reader_loop(int fd);
    void action_loop(int fifo, int stop);
    void evaluate_action(std::int64_t ordinal, const std::string& script);

    Options options_;
    std::optional<WebViewWindowSpec> spec_;
    const WebViewHandlers* handlers_ = nullptr;

    // UI thread state.
    std::string main_session_;
    std::string main_target_;
    std::set<std::string> guarded_sessions_;
    bool filtering_ = false;
    bool profile_cleaned_ = false;
    bool string_document_ = false;
    std::string current_url_;
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, Reply> replies_;

    int to_browser_ = -1;
    std::unique_ptr<PidfdProcess> browser_;
    std::thread reader_;
    std::thread actions_;
    std::int64_t actions_read_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool destroyed_ = false;
};

}  // namespace brackmoor::platform
