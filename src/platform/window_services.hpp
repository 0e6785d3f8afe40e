// The window calls of the borderless worker (enumeration, ownership,
// visibility, styles, rectangles, monitors) behind an interface, with an
// in-process implementation that keeps its windows in memory. On Linux the
// launcher sees no game window, so production uses an empty one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace brackmoor::platform {

using WindowHandle = std::uint64_t;

struct WindowRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    std::int64_t width() const noexcept { return right - left; }
    std::int64_t height() const noexcept { return bottom - top; }
    bool operator==(const WindowRect&) const = default;
};

// A failing window call, as the worker must treat any backend failure.
class WindowServiceError : public std::runtime_error {
public:
    WindowServiceError() : std::runtime_error("window service failed") {}
};

class WindowServices {
public:
    virtual ~WindowServices() = default;
    // Every top-level window in enumeration order; nothing when enumeration fails.
    virtual std::optional<std::vector<WindowHandle>> enumerate_windows() = 0;
    // The owning thread and process ids (a zero thread id: no such window).
    virtual std::pair<std::uint32_t, std::int64_t> thread_process_id(WindowHandle window) = 0;
    virtual bool is_visible(WindowHandle window) = 0;
    // The owner window, 0 for none.
    virtual WindowHandle owner(WindowHandle window) = 0;
    virtual std::optional<WindowRect> window_rect(WindowHandle window) = 0;
    // rcMonitor of the monitor nearest to the window.
    virtual std::optional<WindowRect> nearest_monitor_rect(WindowHandle window) = 0;
    // The style's low 32 bits.
    virtual std::uint32_t style(WindowHandle window) = 0;
    // Whether the write took (previous style non-zero or no last error).
    virtual bool set_style(WindowHandle window, std::uint32_t style) = 0;
    virtual bool set_position(WindowHandle window, const WindowRect& rect, std::uint32_t flags) = 0;
};

// Windows kept in memory; what they did is readable, and a test may make
// one call fail.
class InProcessWindowServices final : public WindowServices {
public:
    struct Window {
        std::int64_t pid = 0;
        std::uint32_t thread_id = 1;
        bool visible = true;
        WindowHandle owner = 0;
        WindowRect rect{};
        std::uint32_t style = 0;
        std::size_t monitor = 0;
    };

    explicit InProcessWindowServices(std::vector<WindowRect> monitors = {});

    WindowHandle add_window(const Window& window);
    void remove_window(WindowHandle window);
    void update(WindowHandle window, const Window& state);
    std::optional<Window> window(WindowHandle window) const;
    // The next set_position answers false.
    void fail_next_position();
    std::size_t position_calls() const;

    std::optional<std::vector<WindowHandle>> enumerate_windows() override;
    std::pair<std::uint32_t, std::int64_t> thread_process_id(WindowHandle window) override;
    bool is_visible(WindowHandle window) override;
    WindowHandle owner(WindowHandle window) override;
    std::optional<WindowRect> window_rect(WindowHandle window) override;
    std::optional<WindowRect> nearest_monitor_rect(WindowHandle window) override;
    std::uint32_t style(WindowHandle window) override;
    bool set_style(WindowHandle window, std::uint32_t style) override;
    bool set_position(WindowHandle window, const WindowRect& rect, std::uint32_t flags) override;

private:
    mutable std::mutex mutex_;
    std::vector<WindowRect> monitors_;
    std::map<WindowHandle, Window> windows_;
    WindowHandle next_ = 0x100;
    bool fail_next_position_ = false;
    std::size_t position_calls_ = 0;
};

// The window services of this platform: on Linux no game window exists,
// so an empty in-process set.
std::shared_ptr<WindowServices> system_window_services();

}  // namespace brackmoor::platform
