/*
 * Answers window queries and changes from a map of window states instead of a real window system,
 * with one mutex around each access. add_window hands out the handles that key the map, and the
 * other calls look them up; a query for an unknown handle gets an empty, zero or false answer
 * rather than an exception. Only set_position counts its calls and can be told to fail.
 */
#include "platform/window_services.hpp"

namespace brackmoor::platform {

InProcessWindowServices::InProcessWindowServices(std::vector<WindowRect> monitors) : monitors_(std::move(monitors)) {}

WindowHandle InProcessWindowServices::add_window(const Window& window) {
    std::lock_guard lock(mutex_);
    // Handles count up from 0x100, so the first two are 256 and 257, and removal does not free one
    // for reuse. Starting above 0 leaves that value to mean no owner.
    const WindowHandle handle = next_++;
    windows_[handle] = window;
    return handle;
}

void InProcessWindowServices::remove_window(WindowHandle window) {
    std::lock_guard lock(mutex_);
    // An unknown handle is ignored. Windows that name the removed one as owner keep that handle.
    windows_.erase(window);
}

void InProcessWindowServices::update(WindowHandle window, const Window& state) {
    std::lock_guard lock(mutex_);
    // Replaces the whole state, so fields the caller leaves at their defaults are reset too. A
    // handle not in the map gets an entry here.
    windows_[window] = state;
}

std::optional<InProcessWindowServices::Window> InProcessWindowServices::window(WindowHandle window) const {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    // Returns a copy; changing it has no effect on the stored window until it is passed to update.
    return it->second;
}

void InProcessWindowServices::fail_next_position() {
    std::lock_guard lock(mutex_);
    // A flag, not a count: calling this twice before a set_position still arms a single failure.
    fail_next_position_ = true;
}

std::size_t InProcessWindowServices::position_calls() const {
    std::lock_guard lock(mutex_);
    return position_calls_;
}

std::optional<std::vector<WindowHandle>> InProcessWindowServices::enumerate_windows() {
    std::lock_guard lock(mutex_);
    std::vector<WindowHandle> handles;
    // The map is sorted by handle, so windows from add_window come out in the order they were
    // added. With no windows the result is an empty list, not nullopt.
    for (const auto& [handle, _] : windows_) handles.push_back(handle);
    return handles;
}

std::pair<std::uint32_t, std::int64_t> InProcessWindowServices::thread_process_id(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return {0, 0};
    return {it->second.thread_id, it->second.pid};
}

bool InProcessWindowServices::is_visible(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    return it != windows_.end() && it->second.visible;
}

WindowHandle InProcessWindowServices::owner(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    // 0 covers both a window without an owner and an unknown handle.
    return it == windows_.end() ? 0 : it->second.owner;
}

std::optional<WindowRect> InProcessWindowServices::window_rect(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.rect;
}

std::optional<WindowRect> InProcessWindowServices::nearest_monitor_rect(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    // The index is checked against the monitor list: with two monitors, 1 gives the second and 2
    // gives nothing. With the default empty list even index 0 finds none.
    if (it == windows_.end() || it->second.monitor >= monitors_.size()) return std::nullopt;
    return monitors_[it->second.monitor];
}

std::uint32_t InProcessWindowServices::style(WindowHandle window) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.style;
}

bool InProcessWindowServices::set_style(WindowHandle window, std::uint32_t style) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    it->second.style = style;
    return true;
}

bool InProcessWindowServices::set_position(WindowHandle window, const WindowRect& rect, std::uint32_t) {
    std::lock_guard lock(mutex_);
    // Counted before the checks, so failed attempts and unknown handles are included.
    ++position_calls_;
    const auto it = windows_.find(window);
    // Returns before the failure flag is looked at, so an armed failure stays in place for the
    // next call on a known window.
    if (it == windows_.end()) return false;
    if (fail_next_position_) {
        fail_next_position_ = false;
        return false;
    }
    it->second.rect = rect;
    return true;
}

std::shared_ptr<WindowServices> system_window_services() {
    // Each call makes a separate set with no windows and no monitors, so callers share state only
    // by sharing the returned pointer.
    return std::make_shared<InProcessWindowServices>();
}

}  // namespace brackmoor::platform
