/*
 * Keeps a registry of open web view windows so that one can be brought forward by title.
 * WebViewWindows::track wraps a host; the wrapper adds its inner host once a window is made and
 * removes it on destroy or destruction. FrontingWindowHost searches this registry only after its
 * base host finds no match.
 */
#include "platform/webview_front.hpp"

#include <algorithm>

namespace brackmoor::platform {

// Forwards every call; registers the window once it is made and leaves the
// registry before the host it wraps is destroyed.
class TrackedWebViewHost final : public WebViewHost {
public:
    // Holds the registry by reference, so the registry must outlive each tracked host.
    TrackedWebViewHost(std::unique_ptr<WebViewHost> inner, WebViewWindows& windows)
        : inner_(std::move(inner)), windows_(windows) {}
    ~TrackedWebViewHost() override { windows_.remove(inner_.get()); }

    bool create_window(const WebViewWindowSpec& spec) override {
        const bool made = inner_->create_window(spec);
        if (made) windows_.add(inner_.get(), spec.title);
        return made;
    }
    void run(const WebViewRunOptions& options, const WebViewHandlers& handlers) override {
        inner_->run(options, handlers);
    }
    void ready() override { inner_->ready(); }
    void add_resource_filter_all() override { inner_->add_resource_filter_all(); }
    void clear_browsing_data(std::uint32_t kinds, std::function<void(bool ok)> done) override {
        inner_->clear_browsing_data(kinds, std::move(done));
    }
    void apply_settings(const WebViewSettings& settings) override { inner_->apply_settings(settings); }
    void delete_all_cookies() override { inner_->delete_all_cookies(); }
    void navigate_to_string(const std::string& html) override { inner_->navigate_to_string(html); }
    void load_url(const std::string& url) override { inner_->load_url(url); }
    void destroy() override {
        // Removal takes the registry's lock and so waits for a bring_to_front in progress. The
        // destructor's later removal then finds no entry, which is harmless.
        windows_.remove(inner_.get());
        inner_->destroy();
    }
    void bring_to_front() override { inner_->bring_to_front(); }

private:
    std::unique_ptr<WebViewHost> inner_;
    WebViewWindows& windows_;
};

std::unique_ptr<WebViewHost> WebViewWindows::track(std::unique_ptr<WebViewHost> host) {
    if (!host) return nullptr;
    return std::make_unique<TrackedWebViewHost>(std::move(host), *this);
}

void WebViewWindows::add(WebViewHost* host, std::string title) {
    std::lock_guard lock(mutex_);
    entries_.push_back({host, std::move(title)});
}

void WebViewWindows::remove(WebViewHost* host) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [host](const Entry& e) { return e.host == host; });
}

bool WebViewWindows::bring_to_front(std::span<const std::string> titles) {
    // Held while asking, so a host cannot leave (and be destroyed) meanwhile.
    std::lock_guard lock(mutex_);
    // The order of titles sets the preference: for {"A", "B"} a window titled A wins even if B was
    // registered first. Among equal titles the earliest registered wins.
    for (const std::string& title : titles) {
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.title == title; });
        if (it != entries_.end()) {
            // The mutex is not recursive, so a host must not add or remove windows on this thread
            // from inside this call.
            it->host->bring_to_front();
            return true;
        }
    }
    return false;
}

bool FrontingWindowHost::bring_to_front(std::span<const std::string> titles) {
    if (base_.bring_to_front(titles)) return true;
    return windows_.bring_to_front(titles);
}

}  // namespace brackmoor::platform
