// The one-game guard: a per-user, cross-process exclusive claim on one
// fixed, empty lock file under LocalAppData, taken before the pre-start
// checks and held until the started game exits, plus the process-table
// check that catches a game left running by a crashed launcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "launcher/launch/core/thread_list.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view LOCK_RELATIVE_PATH = "BrackmoorVeltaneVessaline\\launcher\\one-game-v1.lock";
inline constexpr std::string_view GAME_IMAGE_NAME = "Brackmoor.exe";
inline constexpr double MAX_GUARD_TIMEOUT_SECONDS = 5.0;

// The guard cannot be used safely. Internal text, never shown.
class GameLaunchGuardError : public std::runtime_error {
public:
    explicit GameLaunchGuardError(const char* text) : std::runtime_error(text) {}
};

// Another launcher or script holds the guard.
class GameLaunchBusy : public GameLaunchGuardError {
public:
    GameLaunchBusy() : GameLaunchGuardError("another game launch is active") {}
};

class GameLaunchGuard {
public:
    explicit GameLaunchGuard(std::function<void()> release);
    ~GameLaunchGuard();
    GameLaunchGuard(const GameLaunchGuard&) = delete;
    GameLaunchGuard& operator=(const GameLaunchGuard&) = delete;

    bool closed() const;
    // Runs the release action once, from any thread; errors are ignored.
    void close();
    // "GameLaunchGuard(closed=True)" or "GameLaunchGuard(closed=False)".
    std::string to_string() const;

private:
    mutable std::mutex mutex_;
    std::function<void()> release_;
    bool closed_ = false;
};

// Takes the guard at `path` (a host path ending in
// BrackmoorVeltaneVessaline/launcher/one-game-v1.lock), retrying every 50 ms
// for up to `timeout_seconds` (0 to 5; 0 is one attempt).
// GameLaunchBusy or GameLaunchGuardError.
std::shared_ptr<GameLaunchGuard> acquire_game_launch_guard(const std::filesystem::path& path,
                                                           double timeout_seconds = 0.0,
                                                           const Clock& clock = default_clock(),
                                                           Sleeper& sleeper = default_sleeper());

// Whether a process named Brackmoor.exe (any case) runs. `scan` answers
// whether a process of the given image name runs and raises when the
// process table cannot be read; GameLaunchGuardError
// "game process enumeration is unavailable" then.
bool is_game_process_running(const std::function<bool(std::string_view)>& scan);

// A started process that can take ownership of a guard.
class GuardHolder {
public:
    virtual ~GuardHolder() = default;
    // Blocks until the process has exited; raises when it cannot wait.
    virtual int wait() = 0;
    // Whether the record took the guard.
    virtual bool hold_guard(std::shared_ptr<GameLaunchGuard> guard) = 0;
    // Lets go of `guard` when the record still holds that very guard.
    virtual void drop_guard(const GameLaunchGuard* guard) = 0;
};

// Hands the guard to the process (or to the process-wide untracked list when
// the record cannot take it) and starts the daemon watcher
// "brackmoor-one-game-guard" that closes it when the process exits.
// Whether the watcher started.
bool hold_guard_until_process_exit(const std::shared_ptr<GuardHolder>& process,
                                   const std::shared_ptr<GameLaunchGuard>& guard,
                                   const ThreadFactory& threads = daemon_threads());

// How many guards stand in the untracked list (for tests).
std::size_t untracked_guard_count();

}  // namespace brackmoor::launcher
