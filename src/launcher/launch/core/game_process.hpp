// A started game as the launch flows hold it: its id, a poll, a blocking
// wait, and for the remote route the wait for its own routing cleanup.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "launcher/launch/game_launch_guard.hpp"
#include "platform/spawned_process.hpp"

namespace brackmoor::launcher {

class GameProcess : public GuardHolder {
public:
    virtual std::int64_t pid() const = 0;
    // The exit code, or nothing while the game runs; raises when it cannot
    // be polled.
    virtual std::optional<int> poll() = 0;
    // Whether the route offers a routing-cleanup wait (the remote route).
    virtual bool offers_launcher_cleanup() const { return false; }
    // Blocks until the route's own routing cleanup has ended; true only
    // when it succeeded.
    virtual bool wait_for_launcher_cleanup() { return false; }
};

// The local route's game: a spawned program that owns its one-game guard.
class LocalGameProcess final : public GameProcess {
public:
    explicit LocalGameProcess(std::shared_ptr<platform::SpawnedProcess> process);

    std::int64_t pid() const override;
    std::optional<int> poll() override;
    int wait() override;
    bool hold_guard(std::shared_ptr<GameLaunchGuard> guard) override;
    void drop_guard(const GameLaunchGuard* guard) override;

    const std::shared_ptr<platform::SpawnedProcess>& process() const noexcept { return process_; }
    std::shared_ptr<GameLaunchGuard> held_guard() const;

private:
    std::shared_ptr<platform::SpawnedProcess> process_;
    mutable std::mutex mutex_;
    std::shared_ptr<GameLaunchGuard> guard_;
};

}  // namespace brackmoor::launcher
