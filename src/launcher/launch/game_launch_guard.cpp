/*
 * Gives one launcher at a time the right to start the game, by holding a lock on an empty file.
 * acquire_game_launch_guard checks the path and its folders, then tries open_guard until it gets
 * the lock or the time runs out; the resulting GameLaunchGuard carries the release action. Once
 * the game has started, hold_guard_until_process_exit leaves a reference with the process record
 * or in the untracked list and has a watcher thread close the guard after the exit. The untracked
 * list is shared by the whole process and is read and changed under its own mutex.
 */
#include "launcher/launch/game_launch_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "common/files.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

std::mutex& untracked_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::shared_ptr<GameLaunchGuard>>& untracked() {
    static std::vector<std::shared_ptr<GameLaunchGuard>> guards;
    return guards;
}

// A guard is listed at most once, because take_untracked removes a single entry and a second one
// would keep the guard alive after close().
void add_untracked(const std::shared_ptr<GameLaunchGuard>& guard) {
    std::lock_guard lock(untracked_mutex());
    auto& list = untracked();
    if (std::find(list.begin(), list.end(), guard) == list.end()) list.push_back(guard);
}

// Hands the list's reference to the caller instead of dropping it here: if it is the last one, the
// guard's destructor runs after this mutex is released.
std::shared_ptr<GameLaunchGuard> take_untracked(const GameLaunchGuard* guard) {
    std::lock_guard lock(untracked_mutex());
    auto& list = untracked();
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g.get() == guard; });
    if (it == list.end()) return nullptr;
    auto taken = std::move(*it);
    list.erase(it);
    return taken;
}

// A plain directory: its own entry a directory, not a link.
void require_plain_directory(const fs::path& path) {
    std::optional<files::EntryInfo> entry;
    try {
        entry = files::examine_entry(path);
    } catch (const files::FileError&) {
        throw GameLaunchGuardError("launch guard directory is unavailable");
    }
    if (!entry) throw GameLaunchGuardError("launch guard directory is unavailable");
    if (entry->type != files::EntryType::directory) {
        throw GameLaunchGuardError("launch guard directory contains link indirection");
    }
}

// The path must end in the three fixed names below some base folder. Folders are handled from the
// base down, since mkdir creates one level and needs the parent in place.
void prepare_directory_chain(const fs::path& path) {
    const fs::path launcher = path.parent_path();
    const fs::path state_root = launcher.parent_path();
    const fs::path base = state_root.parent_path();
    if (path.filename() != "one-game-v1.lock" || launcher.filename() != "launcher" ||
        state_root.filename() != "BrackmoorVeltaneVessaline" || base.empty() || base == state_root) {
        throw GameLaunchGuardError("launch guard path is outside its fixed boundary");
    }
    for (const fs::path& folder : {base, state_root, launcher}) {
        std::optional<files::EntryInfo> entry;
        try {
            entry = files::examine_entry(folder);
        } catch (const files::FileError&) {
            throw GameLaunchGuardError("launch guard directory is unavailable");
        }
        if (!entry) {
            // Alone, never with its parents: a missing base is created only
            // because its own parent already exists.
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
                throw GameLaunchGuardError("launch guard directory is unavailable");
            }
        }
        require_plain_directory(folder);
    }
    // The first folders were examined before the later ones were made, so all three are examined
    // again once the chain is complete.
    for (const fs::path& folder : {base, state_root, launcher}) require_plain_directory(folder);
}

void lock_file_test(const fs::path& path) {
    std::optional<files::EntryInfo> entry;
    try {
        entry = files::examine_entry(path);
    } catch (const files::FileError&) {
        throw GameLaunchGuardError("launch guard file is unavailable");
    }
    if (!entry) throw GameLaunchGuardError("launch guard file is unavailable");
    if (entry->type != files::EntryType::regular || entry->links != 1 || entry->identity.size != 0) {
        throw GameLaunchGuardError("launch guard file is not an isolated empty regular file");
    }
}

// One attempt. Only a lock held elsewhere becomes GameLaunchBusy, the one error the caller's loop
// retries; the other file errors end the acquisition at once.
std::shared_ptr<GameLaunchGuard> open_guard(const fs::path& path) {
    bool existed = false;
    try {
        existed = files::examine_entry(path).has_value();
    } catch (const files::FileError&) {
        throw GameLaunchGuardError("launch guard file is unavailable");
    }
    if (existed) lock_file_test(path);
    files::LockOptions options;
    options.mode = 0600;
    options.single_link = true;
    options.max_size = 0;
    auto lock = std::make_shared<files::LockFile>();
    try {
        *lock = files::LockFile::acquire(path, options);
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::locked) throw GameLaunchBusy();
        if (error.kind() == files::FileErrorKind::link || error.kind() == files::FileErrorKind::multiple_links ||
            error.kind() == files::FileErrorKind::too_large || error.kind() == files::FileErrorKind::not_regular) {
            throw GameLaunchGuardError("launch guard file is not an isolated empty regular file");
        }
        throw GameLaunchGuardError("launch guard handle is unavailable");
    }
    // The name is examined again with the lock held, because the entry may have been replaced
    // since the first look. On refusal the lock is released before the error goes on.
    try {
        lock_file_test(path);
    } catch (...) {
        lock->release();
        throw;
    }
    return std::make_shared<GameLaunchGuard>([lock] { lock->release(); });
}

}  // namespace

GameLaunchGuard::GameLaunchGuard(std::function<void()> release) : release_(std::move(release)) {}

GameLaunchGuard::~GameLaunchGuard() {
    try {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                closed_ = true;
                action = std::move(release_);
            }
        }
        if (action) action();
    } catch (...) {
    }
}

bool GameLaunchGuard::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// closed_ flips under the mutex but the action runs after it is unlocked, so the action may ask
// closed() without a deadlock. A second caller returns without waiting for the first one's action
// to finish.
void GameLaunchGuard::close() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            action = std::move(release_);
        }
    }
    if (action) {
        try {
            action();
        } catch (...) {
        }
    }
    // The list's reference, if any, is dropped after its mutex is released.
    auto removed = take_untracked(this);
    (void)removed;
}

std::string GameLaunchGuard::to_string() const {
    return closed() ? "GameLaunchGuard(closed=True)" : "GameLaunchGuard(closed=False)";
}

std::shared_ptr<GameLaunchGuard> acquire_game_launch_guard(const fs::path& path, double timeout_seconds,
                                                           const Clock& clock, Sleeper& sleeper) {
    // NaN fails every comparison, so isfinite is what refuses it; the bound also keeps the
    // conversion to nanoseconds in range.
    if (!std::isfinite(timeout_seconds) || timeout_seconds < 0 || timeout_seconds > MAX_GUARD_TIMEOUT_SECONDS) {
        throw GameLaunchGuardError("launch guard timeout is invalid");
    }
    const std::string& text = path.native();
    if (!path.is_absolute() || !path.has_filename() || text.find('\0') != std::string::npos || text.size() > 32'767) {
        throw GameLaunchGuardError("launch guard path is invalid");
    }
    prepare_directory_chain(path);
    bool exists = false;
    try {
        exists = files::examine_entry(path).has_value();
    } catch (const files::FileError&) {
        throw GameLaunchGuardError("launch guard file is unavailable");
    }
    if (exists) lock_file_test(path);
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds));
    const auto deadline = clock.monotonic() + timeout;
    // With a timeout of 0.12 s and instant attempts, the tries come at 0, 50, 100 and 120 ms: the
    // last sleep is cut to the 20 ms left, and the failure at the deadline is rethrown. A timeout
    // of 0 gives one try.
    for (;;) {
        try {
            return open_guard(path);
        } catch (const GameLaunchBusy&) {
            const auto now = clock.monotonic();
            if (now >= deadline) throw;
            sleeper.sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now));
        }
    }
}

bool is_game_process_running(const std::function<bool(std::string_view)>& scan) {
    try {
        return scan(GAME_IMAGE_NAME);
    } catch (...) {
        throw GameLaunchGuardError("game process enumeration is unavailable");
    }
}

bool hold_guard_until_process_exit(const std::shared_ptr<GuardHolder>& process,
                                   const std::shared_ptr<GameLaunchGuard>& guard, const ThreadFactory& threads) {
    bool held = false;
    try {
        held = process && process->hold_guard(guard);
    } catch (...) {
        held = false;
    }
    // Stored before the thread is started, so the claim outlasts a failed start.
    if (!held) add_untracked(guard);
    if (!process) return false;
    try {
        // close() comes before drop_guard, so the lock is released before the record lets go; the
        // captured reference keeps the guard alive through both.
        threads("brackmoor-one-game-guard", [process, guard, held] {
            try {
                process->wait();
            } catch (...) {
                return;  // the game's state is unknown: the guard stays held
            }
            guard->close();
            if (held) {
                try {
                    process->drop_guard(guard.get());
                } catch (...) {
                }
            }
        });
    } catch (...) {
        return false;
    }
    return true;
}

std::size_t untracked_guard_count() {
    std::lock_guard lock(untracked_mutex());
    return untracked().size();
}

}  // namespace brackmoor::launcher
