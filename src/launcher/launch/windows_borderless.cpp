#include "launcher/launch/windows_borderless.hpp"

#include <string>

namespace brackmoor::launcher {

namespace {

std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

bool running(BorderlessProcess& process) {
    try {
        return !process.poll().has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace

WindowServicesBorderlessBackend::WindowServicesBorderlessBackend(std::shared_ptr<platform::WindowServices> windows)
    : windows_(std::move(windows)) {}

bool WindowServicesBorderlessBackend::belongs(platform::WindowHandle window, std::int64_t pid) {
    const auto [thread, owner_pid] = windows_->thread_process_id(window);
    if (thread == 0 || owner_pid != pid) return false;
    if (!windows_->is_visible(window) || windows_->owner(window) != 0) return false;
    const auto rect = windows_->window_rect(window);
    return rect && rect->width() > 0 && rect->height() > 0;
}

std::vector<platform::WindowHandle> WindowServicesBorderlessBackend::exact_top_level_windows(std::int64_t pid) {
    std::vector<platform::WindowHandle> found;
    const auto all = windows_->enumerate_windows();
    if (!all) return found;
    for (const auto window : *all) {
        if (belongs(window, pid)) found.push_back(window);
    }
    return found;
}

bool WindowServicesBorderlessBackend::matches(platform::WindowHandle window, std::int64_t pid) {
    if (!belongs(window, pid)) return false;
    const auto monitor = windows_->nearest_monitor_rect(window);
    const auto rect = windows_->window_rect(window);
    return monitor && monitor->width() > 0 && monitor->height() > 0 && rect && *rect == *monitor &&
           windows_->style(window) == BORDERLESS_STYLE;
}

bool WindowServicesBorderlessBackend::apply(platform::WindowHandle window, std::int64_t pid) {
    if (!belongs(window, pid)) return false;
    const auto monitor = windows_->nearest_monitor_rect(window);
    const auto old_rect = windows_->window_rect(window);
    if (!monitor || monitor->width() <= 0 || monitor->height() <= 0 || !old_rect) return false;
    const std::uint32_t old_style = windows_->style(window);
    const bool styled = windows_->set_style(window, BORDERLESS_STYLE);
    const bool placed = styled && windows_->set_position(window, *monitor, BORDERLESS_POSITION_FLAGS);
    if (styled && placed && matches(window, pid)) return true;
    // Put the game's own frame back.
    windows_->set_style(window, old_style);
    windows_->set_position(window, *old_rect, BORDERLESS_POSITION_FLAGS);
    return false;
}

void run_borderless_window_monitor(BorderlessProcess& process, BorderlessBackend& backend, const Clock& clock,
                                   Sleeper& sleeper) {
    try {
        const std::int64_t pid = process.pid();
        const auto deadline = clock.monotonic() + seconds(WINDOW_DISCOVERY_TIMEOUT_SECONDS);
        bool discovered = false;
        while (running(process) && clock.monotonic() < deadline) {
            const auto candidates = backend.exact_top_level_windows(pid);
            if (candidates.size() == 1 && backend.apply(candidates.front(), pid)) {
                discovered = true;
                break;
            }
            sleeper.sleep_for(seconds(WINDOW_DISCOVERY_POLL_SECONDS));
        }
        if (!discovered) return;
        while (running(process)) {
            sleeper.sleep_for(seconds(WINDOW_RECHECK_SECONDS));
            if (!running(process)) return;
            const auto candidates = backend.exact_top_level_windows(pid);
            if (candidates.size() != 1) continue;
            if (!backend.matches(candidates.front(), pid)) backend.apply(candidates.front(), pid);
        }
    } catch (...) {
        // Any backend failure ends the worker; the game keeps its frame.
    }
}

bool start_borderless_window_monitor(const std::shared_ptr<BorderlessProcess>& process,
                                     std::shared_ptr<BorderlessBackend> backend, const ThreadFactory& threads,
                                     const Clock& clock, Sleeper& sleeper) {
    try {
        if (!process || !backend || !threads) return false;
        const std::int64_t pid = process->pid();
        if (pid <= 0) return false;
        threads("brackmoor-borderless-" + std::to_string(pid), [process, backend, &clock, &sleeper] {
            run_borderless_window_monitor(*process, *backend, clock, sleeper);
        });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace brackmoor::launcher
