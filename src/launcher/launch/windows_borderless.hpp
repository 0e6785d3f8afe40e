// The borderless window worker: takes the one visible, unowned top-level
// window of the exact game process and keeps it a popup that covers its
// whole monitor while the game runs. It never blocks or fails a launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "launcher/launch/core/thread_list.hpp"
#include "platform/window_services.hpp"

namespace brackmoor::launcher {

inline constexpr double WINDOW_DISCOVERY_TIMEOUT_SECONDS = 30;
inline constexpr double WINDOW_DISCOVERY_POLL_SECONDS = 0.05;
inline constexpr double WINDOW_RECHECK_SECONDS = 0.5;
inline constexpr std::int32_t GWL_STYLE = -16;
inline constexpr std::uint32_t GW_OWNER = 4;
inline constexpr std::uint32_t MONITOR_DEFAULTTONEAREST = 2;
inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr std::uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr std::uint32_t BORDERLESS_STYLE = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
inline constexpr std::uint32_t SWP_NOOWNERZORDER = 0x200;
inline constexpr std::uint32_t SWP_FRAMECHANGED = 0x20;
inline constexpr std::uint32_t SWP_SHOWWINDOW = 0x40;
inline constexpr std::uint32_t BORDERLESS_POSITION_FLAGS = SWP_NOOWNERZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW;

// What the worker reads of the game.
class BorderlessProcess {
public:
    virtual ~BorderlessProcess() = default;
    virtual std::int64_t pid() const = 0;
    // Exit code, or nothing while it runs; raising counts as ended.
    virtual std::optional<int> poll() = 0;
};

class BorderlessBackend {
public:
    virtual ~BorderlessBackend() = default;
    virtual std::vector<platform::WindowHandle> exact_top_level_windows(std::int64_t pid) = 0;
    virtual bool apply(platform::WindowHandle window, std::int64_t pid) = 0;
    virtual bool matches(platform::WindowHandle window, std::int64_t pid) = 0;
};

// The backend over the platform's window calls.
class WindowServicesBorderlessBackend final : public BorderlessBackend {
public:
    explicit WindowServicesBorderlessBackend(std::shared_ptr<platform::WindowServices> windows);
    std::vector<platform::WindowHandle> exact_top_level_windows(std::int64_t pid) override;
    bool apply(platform::WindowHandle window, std::int64_t pid) override;
    bool matches(platform::WindowHandle window, std::int64_t pid) override;

private:
    bool belongs(platform::WindowHandle window, std::int64_t pid);
    std::shared_ptr<platform::WindowServices> windows_;
};

// Starts the daemon worker "brackmoor-borderless-<pid>"; whether it started.
// Never raises.
bool start_borderless_window_monitor(const std::shared_ptr<BorderlessProcess>& process,
                                     std::shared_ptr<BorderlessBackend> backend, const ThreadFactory& threads,
                                     const Clock& clock = default_clock(), Sleeper& sleeper = default_sleeper());

// The worker itself, run on the calling thread (for tests).
void run_borderless_window_monitor(BorderlessProcess& process, BorderlessBackend& backend, const Clock& clock,
                                   Sleeper& sleeper);

}  // namespace brackmoor::launcher
