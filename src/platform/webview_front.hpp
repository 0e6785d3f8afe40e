// The web view windows this process shows, so that a second launcher's focus
// request reaches them: each host made for a window is tracked from creation
// until it is destroyed, and the process's window host brings a tracked
// window forward when none of its own carries the asked title.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/webview_host.hpp"
#include "platform/window_host.hpp"

namespace brackmoor::platform {

class WebViewWindows {
public:
    // The host, tracked under the title of the window it creates until the
    // returned host is destroyed. The registry must outlive it.
    std::unique_ptr<WebViewHost> track(std::unique_ptr<WebViewHost> host);

    // Brings forward the first tracked window carrying the first of `titles`
    // that any tracked window carries; false when none does.
    bool bring_to_front(std::span<const std::string> titles);

    struct Entry {
        WebViewHost* host;
        std::string title;
    };

private:
    friend class TrackedWebViewHost;
    void add(WebViewHost* host, std::string title);
    void remove(WebViewHost* host);

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// `base`, whose bring_to_front also reaches the tracked web view windows.
class FrontingWindowHost final : public WindowHost {
public:
    FrontingWindowHost(WindowHost& base, WebViewWindows& windows) : base_(base), windows_(windows) {}

    void set_app_id(std::string_view app_id) override { base_.set_app_id(app_id); }
    WindowId open_window(std::string_view title) override { return base_.open_window(title); }
    void close_window(WindowId window) override { base_.close_window(window); }
    bool bring_to_front(std::span<const std::string> titles) override;
    void show_message_box(std::string_view title, std::string_view text) override {
        base_.show_message_box(title, text);
    }

private:
    WindowHost& base_;
    WebViewWindows& windows_;
};

}  // namespace brackmoor::platform
