/*
 * Plays a web view window in memory: calls and page events become record lines, and a task queue
 * drained by run takes the place of the message loop. run keeps the caller's handlers and queues
 * the initialization result; those handlers drive the host through its other calls, and navigate
 * asks them about an address before it counts a load and queues the page's scripted actions.
 * navigate uses handlers_ unchecked, so it has to happen while run is active. mutex_ guards the
 * queue, the records and the running and destroyed flags.
 */
#include "platform/webview_host.hpp"

namespace brackmoor::platform {

InProcessWebViewHost::InProcessWebViewHost(Script script) : script_(std::move(script)) {}

void InProcessWebViewHost::record(std::string line) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(line));
}

std::vector<std::string> InProcessWebViewHost::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void InProcessWebViewHost::wait_until_running() {
    std::unique_lock lock(mutex_);
    // destroyed_ also ends the wait, so a window destroyed before its loop starts does not leave
    // the caller blocked.
    changed_.wait(lock, [this] { return running_ || destroyed_; });
}

void InProcessWebViewHost::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Both run's loop and wait_until_running wait on changed_, so waking a single thread could
    // pick the one that has no use for the task.
    changed_.notify_all();
}

bool InProcessWebViewHost::create_window(const WebViewWindowSpec& spec) {
    if (!script_.create_ok) {
        return false;
    }
    spec_ = spec;
    record("create " + spec.title);
    return true;
}

void InProcessWebViewHost::run(const WebViewRunOptions& options, const WebViewHandlers& handlers) {
    // Only a pointer is kept: the caller's handlers must stay alive until run returns, which is
    // where it is cleared.
    handlers_ = &handlers;
    record(std::string("run private=") + (options.private_mode ? "1" : "0"));
    const bool ok = script_.initialization_ok;
    // Queued rather than called here, so running_ is set and waiters are released before the
    // handler runs.
    post([this, ok] {
        if (handlers_->initialization_completed) {
            handlers_->initialization_completed(ok);
        }
    });
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    changed_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return destroyed_ || !tasks_.empty(); });
            // Checked before the queue, so tasks still waiting when the window is destroyed are
            // dropped.
            if (destroyed_) {
                break;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            // Runs with the lock released, because tasks call record, post and destroy, which take
            // the same non-recursive mutex. An exception ends the loop through destroy and is not
            // passed on to run's caller.
            task();
        } catch (...) {
            // A handler failure inside the loop: the window cannot go on.
            destroy();
        }
    }
    handlers_ = nullptr;
}

void InProcessWebViewHost::ready() {
    record("ready");
    // A window created without a url loads nothing here.
    if (spec_ && spec_->url) {
        navigate(*spec_->url, false);
    }
}

void InProcessWebViewHost::add_resource_filter_all() {
    filtered_ = true;
    record("filter *");
}

void InProcessWebViewHost::clear_browsing_data(std::uint32_t kinds, std::function<void(bool ok)> done) {
    record("clear " + std::to_string(kinds));
    const bool ok = script_.clear_ok;
    // When called from a handler, done runs only after that handler has returned to the loop.
    post([done = std::move(done), ok] { done(ok); });
}

void InProcessWebViewHost::apply_settings(const WebViewSettings& settings) {
    script_enabled_ = settings.script;
    record(std::string("settings script=") + (settings.script ? "1" : "0"));
}

void InProcessWebViewHost::delete_all_cookies() { record("cookies-deleted"); }

void InProcessWebViewHost::navigate_to_string(const std::string&) {
    record("string-document");
    // The text itself is not kept; the document is represented by about:blank, which still has to
    // pass navigation_starting but skips the resource filter.
    navigate("about:blank", true);
}

void InProcessWebViewHost::load_url(const std::string& url) {
    post([this, url] { navigate(url, false); });
}

void InProcessWebViewHost::bring_to_front() { record("front"); }

void InProcessWebViewHost::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) {
            return;
        }
        destroyed_ = true;
        // Pushed directly, since record would lock mutex_ a second time. The early return above
        // keeps the line to one per window.
        records_.push_back("destroyed");
    }
    changed_.notify_all();
}

void InProcessWebViewHost::navigate(const std::string& url, bool string_document) {
    const bool cancel = handlers_->navigation_starting && handlers_->navigation_starting(url);
    record("navigation " + url + (cancel ? " cancelled" : " allowed"));
    if (cancel) {
        return;
    }
    // A document request passes the resource filter like any other.
    if (!string_document && filtered_ && handlers_->web_resource_requested) {
        // A refused document, say with status 403, leaves "request <url> 403" and stops: no load
        // is counted, navigation_completed is not raised and no page actions are queued.
        if (auto refused = handlers_->web_resource_requested(url)) {
            record("request " + url + " " + std::to_string(refused->status));
            return;
        }
    }
    record("loaded " + url);
    ++loads_;
    if (handlers_->navigation_completed) {
        handlers_->navigation_completed();
    }
    // Read after navigation_completed, so settings applied in that handler still decide whether
    // this page's requests go out.
    const bool scripts = script_enabled_;
    for (const auto& request : script_.page_requests) {
        if (!scripts) {
            break;
        }
        std::optional<WebResourceResponse> refused;
        if (filtered_ && handlers_->web_resource_requested) {
            refused = handlers_->web_resource_requested(request);
        }
        record("request " + request + " " + (refused ? std::to_string(refused->status) : std::string("allowed")));
    }
    // Copied now, because another navigation may raise loads_ before the queued task runs.
    const int load = loads_;
    post([this, load] {
        // Only the handler's verdict is recorded; even an allowed target is not loaded, so a page
        // cannot set off a chain of loads.
        for (const auto& target : script_.page_navigations) {
            const bool cancel = handlers_->navigation_starting && handlers_->navigation_starting(target);
            record("navigation " + target + (cancel ? " cancelled" : " allowed"));
        }
        if (script_.page_opens_window) {
            const bool handled = handlers_->new_window_requested && handlers_->new_window_requested();
            record(std::string("new-window ") + (handled ? "handled" : "opened"));
        }
        if (script_.page_starts_download) {
            const bool cancel = handlers_->download_starting && handlers_->download_starting();
            record(std::string("download ") + (cancel ? "cancelled" : "started"));
        }
        if (script_.after_load) {
            script_.after_load(load);
        }
        // With a limit of 2, load 1 leaves the window open and load 2 destroys it; 0 switches this
        // closing off.
        if (script_.close_after_loads != 0 && load >= script_.close_after_loads) {
            destroy();
        }
    });
}

}  // namespace brackmoor::platform
