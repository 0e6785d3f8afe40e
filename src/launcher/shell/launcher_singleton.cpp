/*
 * Decides whether this process is the primary launcher of the session and, when it is not, asks
 * the running one to come forward. claim_launcher_instance drives the sequence through injected
 * effects: it takes the name, keeps the release in a LauncherInstanceClaim when the name was free,
 * or gives it back and tries for focus when it was taken. default_singleton_effects supplies the
 * real effects, where the holder of the name also owns a focus server that later launchers call.
 * The name stays held until the claim is closed or destroyed, so the caller has to keep the claim
 * for as long as it wants to be the primary.
 */
#include "launcher/shell/launcher_singleton.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/focus_channel.hpp"
#include "platform/process_info.hpp"
#include "platform/session_objects.hpp"

namespace brackmoor::launcher {

LauncherInstanceClaim::LauncherInstanceClaim(bool primary, std::function<void()> release)
    : primary_(primary), release_(std::move(release)) {
    // A claim with nothing to give back still passes `[] {}`, which counts as a set function.
    if (!release_) throw std::invalid_argument("launcher singleton claim is invalid");
}

LauncherInstanceClaim::~LauncherInstanceClaim() { close(); }

bool LauncherInstanceClaim::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The release is taken out under the lock but run after it, so a release that calls back into
// closed() or close() cannot deadlock. A second caller returns at once, possibly while the first
// is still running the release.
void LauncherInstanceClaim::close() noexcept {
    std::function<void()> release;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        release.swap(release_);
    }
    try {
        if (release) release();
    } catch (...) {
    }
}

LauncherSingletonEffects::LauncherSingletonEffects(
    std::function<bool()> platform_is_windows_, std::function<LifetimeMutex()> create_lifetime_mutex_,
    std::function<bool(const std::filesystem::path&, double)> focus_existing_window_,
    std::function<std::filesystem::path()> executable_)
    : platform_is_windows(std::move(platform_is_windows_)),
      create_lifetime_mutex(std::move(create_lifetime_mutex_)),
      focus_existing_window(std::move(focus_existing_window_)),
      executable(std::move(executable_)) {
    if (!platform_is_windows || !create_lifetime_mutex || !focus_existing_window || !executable) {
        throw std::invalid_argument("launcher singleton effects are invalid");
    }
}

bool focus_existing_launcher(const std::filesystem::path& executable, double timeout_seconds, const Clock& monotonic,
                             Sleeper& sleep, const std::function<bool(const std::filesystem::path&)>& focus_once) {
    if (!executable.is_absolute() || !focus_once) return false;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(timeout_seconds >= 0.0 && timeout_seconds <= 30.0)) return false;
    using namespace std::chrono;
    // Fixed before the first attempt, so time spent inside `focus_once` counts against the
    // time-out as well.
    const auto deadline = monotonic.monotonic() + duration_cast<nanoseconds>(duration<double>(timeout_seconds));
    const auto poll = duration_cast<nanoseconds>(duration<double>(SECONDARY_FOCUS_POLL_SECONDS));
    for (;;) {
        // Only a false result is retried; an attempt that throws ends the wait with false.
        try {
            if (focus_once(executable)) return true;
        } catch (...) {
            return false;
        }
        const auto remaining = deadline - monotonic.monotonic();
        // The check follows the attempt, so a time-out of 0 still gives exactly one try.
        if (remaining <= nanoseconds::zero()) return false;
        // With 40 ms left the sleep is 40 ms rather than the 100 ms poll, and one last attempt
        // follows it.
        sleep.sleep_for(std::min(poll, duration_cast<nanoseconds>(remaining)));
    }
}

LauncherInstanceClaim claim_launcher_instance(const LauncherSingletonEffects& effects) {
    if (!effects.platform_is_windows()) return LauncherInstanceClaim(true, [] {});
    LifetimeMutex mutex;
    try {
        // Errors of the singleton's own type keep their text; anything else becomes one fixed
        // sentence, so callers need to catch a single type.
        mutex = effects.create_lifetime_mutex();
    } catch (const LauncherSingletonError&) {
        throw;
    } catch (...) {
        throw LauncherSingletonError("launcher singleton object is unavailable");
    }
    // Checked before `already_exists` is looked at, because both outcomes below use the release.
    if (!mutex.release) throw LauncherSingletonError("launcher singleton object is invalid");
    if (!mutex.already_exists) return LauncherInstanceClaim(true, std::move(mutex.release));
    // A later launcher gives up its hold before it waits for focus, which can take 15 seconds. A
    // failing release does not change the outcome.
    try {
        mutex.release();
    } catch (...) {
    }
    // Focus is best effort: its result is dropped and its errors are swallowed, and the claim is
    // secondary either way. An empty executable path is not absolute, so it skips the request.
    try {
        std::filesystem::path executable = effects.executable();
        if (executable.is_absolute()) effects.focus_existing_window(executable, SECONDARY_FOCUS_TIMEOUT_SECONDS);
    } catch (...) {
    }
    return LauncherInstanceClaim(false, [] {});
}

// The effects keep references to `environment` and `window_host`, so both must outlive the
// returned object.
LauncherSingletonEffects default_singleton_effects(const platform::Environment& environment,
                                                   platform::WindowHost& window_host) {
    auto runtime_directory = [&environment] {
        try {
            return platform::user_runtime_directory(environment);
        } catch (...) {
            throw LauncherSingletonError("launcher singleton object is unavailable");
        }
    };
    auto titles = std::vector<std::string>(LAUNCHER_WINDOW_TITLES.begin(), LAUNCHER_WINDOW_TITLES.end());
    return LauncherSingletonEffects(
        [] { return true; },
        [runtime_directory, titles, &window_host] {
            std::filesystem::path dir = runtime_directory();
            platform::FlockNamedMutex names(dir);
            platform::MutexClaim claim;
            try {
                claim = names.create(SINGLETON_NAME);
            } catch (...) {
                throw LauncherSingletonError("launcher singleton object is unavailable");
            }
            // The name is taken: its release is handed on for the caller to run, and no focus
            // server is made.
            if (claim.already_exists) return LifetimeMutex{std::move(claim.release), true};
            // The holder of the name answers focus requests for as long as
            // it holds it; the server goes before the lock is let go.
            struct Held {
                std::mutex mutex;
                std::unique_ptr<platform::FocusServer> server;
                std::function<void()> lock_release;
            };
            // std::function needs a copyable callable, while Held contains a mutex and a
            // unique_ptr; sharing it lets copies of the release act on one state.
            auto held = std::make_shared<Held>();
            held->lock_release = std::move(claim.release);
            // Without the channel a second launcher cannot bring this one
            // forward, but it still exits; start-up goes on either way.
            try {
                held->server = std::make_unique<platform::FocusServer>(
                    platform::focus_channel_name(dir, SINGLETON_NAME), window_host, titles);
            } catch (...) {
                held->server.reset();
            }
            // A repeated call finds the server gone and `lock_release` null, so it does nothing
            // more.
            auto release = [held] {
                std::lock_guard once(held->mutex);
                held->server.reset();
                if (held->lock_release) held->lock_release();
                held->lock_release = nullptr;
            };
            return LifetimeMutex{std::move(release), false};
        },
        [runtime_directory](const std::filesystem::path& executable, double timeout_seconds) {
            // Built from the same folder and name as the holder's server, which is how the two
            // processes meet.
            const std::string channel = platform::focus_channel_name(runtime_directory(), SINGLETON_NAME);
            return focus_existing_launcher(executable, timeout_seconds, default_clock(), default_sleeper(),
                                           [&channel](const std::filesystem::path& exe) {
                                               return platform::request_focus_once(channel, exe);
                                           });
        },
        [] {
            auto exe = platform::current_executable();
            return exe ? *exe : std::filesystem::path();
        });
}

}  // namespace brackmoor::launcher
