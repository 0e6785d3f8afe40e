// One visible launcher per logon session. The first launcher holds a named
// session mutex for its whole life; a later one finds the name taken, brings
// the first launcher's window to the front (waiting a bounded time for it to
// appear) and exits.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "launcher/launch/runtime_layout.hpp"
#include "platform/environment.hpp"
#include "platform/window_host.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view SINGLETON_NAME = "Local\\BrackmoorVeltaneVessaline.Launcher.SingleInstance.v1";
inline constexpr std::string_view LAUNCHER_WINDOW_TITLE = "Brackmoor Veltane Vessaline";
inline constexpr std::string_view LAUNCHER_UPDATE_PROMPT_TITLE = WINDOWS_APP_DISPLAY_NAME;
inline constexpr std::array<std::string_view, 2> LAUNCHER_WINDOW_TITLES = {LAUNCHER_WINDOW_TITLE,
                                                                          LAUNCHER_UPDATE_PROMPT_TITLE};
inline constexpr double SECONDARY_FOCUS_TIMEOUT_SECONDS = 15.0;
inline constexpr double SECONDARY_FOCUS_POLL_SECONDS = 0.1;

class LauncherSingletonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result of a claim. Closing it (at most once in effect, from any thread)
// runs its release; the destructor closes it.
class LauncherInstanceClaim {
public:
    // An empty release is refused: "launcher singleton claim is invalid".
    LauncherInstanceClaim(bool primary, std::function<void()> release);
    ~LauncherInstanceClaim();
    LauncherInstanceClaim(const LauncherInstanceClaim&) = delete;
    LauncherInstanceClaim& operator=(const LauncherInstanceClaim&) = delete;

    bool primary() const noexcept { return primary_; }
    bool closed() const;
    // Idempotent; a failing release is swallowed.
    void close() noexcept;

private:
    bool primary_;
    mutable std::mutex mutex_;
    std::function<void()> release_;
    bool closed_ = false;
};

struct LifetimeMutex {
    std::function<void()> release;
    bool already_exists = false;
};

// The operating-system effects of a claim. Every member must be set, else
// "launcher singleton effects are invalid".
class LauncherSingletonEffects {
public:
    LauncherSingletonEffects(std::function<bool()> platform_is_windows,
                             std::function<LifetimeMutex()> create_lifetime_mutex,
                             std::function<bool(const std::filesystem::path&, double)> focus_existing_window,
                             std::function<std::filesystem::path()> executable);

    // True where the platform layer offers the session mutex (the Linux
    // layer does); false makes every claim primary.
    std::function<bool()> platform_is_windows;
    std::function<LifetimeMutex()> create_lifetime_mutex;
    std::function<bool(const std::filesystem::path&, double)> focus_existing_window;
    std::function<std::filesystem::path()> executable;
};

// The real effects over the platform layer: the mutex is a lock in the
// user's runtime folder; while it is held, a focus server on the folder's
// focus channel hands requests to `window_host`. A second launcher asks that
// server. A channel that cannot be opened never stops the first launcher.
LauncherSingletonEffects default_singleton_effects(const platform::Environment& environment,
                                                   platform::WindowHost& window_host);

LauncherInstanceClaim claim_launcher_instance(const LauncherSingletonEffects& effects);

// Tries `focus_once` until it succeeds or the time-out passes, at least once,
// sleeping min(SECONDARY_FOCUS_POLL_SECONDS, remaining) between attempts.
// False without any attempt unless the executable is absolute and
// 0 <= timeout_seconds <= 30.
bool focus_existing_launcher(const std::filesystem::path& executable, double timeout_seconds, const Clock& monotonic,
                             Sleeper& sleep, const std::function<bool(const std::filesystem::path&)>& focus_once);

}  // namespace brackmoor::launcher
