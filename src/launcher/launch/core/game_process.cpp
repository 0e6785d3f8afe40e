#include "launcher/launch/core/game_process.hpp"

namespace brackmoor::launcher {

LocalGameProcess::LocalGameProcess(std::shared_ptr<platform::SpawnedProcess> process) : process_(std::move(process)) {}

std::int64_t LocalGameProcess::pid() const { return process_->pid(); }

std::optional<int> LocalGameProcess::poll() { return process_->poll(); }

int LocalGameProcess::wait() { return process_->wait(); }

bool LocalGameProcess::hold_guard(std::shared_ptr<GameLaunchGuard> guard) {
    std::lock_guard lock(mutex_);
    guard_ = std::move(guard);
    return true;
}

void LocalGameProcess::drop_guard(const GameLaunchGuard* guard) {
    std::shared_ptr<GameLaunchGuard> dropped;
    std::lock_guard lock(mutex_);
    if (guard_.get() == guard) dropped = std::move(guard_);
}

std::shared_ptr<GameLaunchGuard> LocalGameProcess::held_guard() const {
    std::lock_guard lock(mutex_);
    return guard_;
}

}  // namespace brackmoor::launcher
