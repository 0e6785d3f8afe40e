// Hands the verified installer over: starts it hidden with the one fixed
// command vector and a fresh one-use named event, and waits a bounded time
// for it to signal that it has taken hold of this process and will wait for
// it to end. True means the launcher must exit now.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/native_update.hpp"
#include "platform/named_event.hpp"

namespace brackmoor::launcher::native_update {

// The launcher's own file name on this platform (no ".exe" suffix here).
inline constexpr std::string_view LAUNCHER_EXECUTABLE_NAME = "BrackmoorVeltaneVessaline";
inline constexpr std::string_view STOCK_GAME_EXECUTABLE_NAME = "Brackmoor.exe";
inline constexpr std::string_view HANDOFF_EVENT_PREFIX = "Local\\BrackmoorVessaline.NativeUpdate.";
inline constexpr double HANDOFF_READY_TIMEOUT_SECONDS = 10.0;
inline constexpr double HANDOFF_TERMINATE_TIMEOUT_SECONDS = 5.0;
inline constexpr double HANDOFF_KILL_TIMEOUT_SECONDS = 2.0;

// A hand-off that cannot go on without ambiguity; one fixed sentence.
class NativeUpdateHandoffError : public std::runtime_error {
public:
    explicit NativeUpdateHandoffError(const char* sentence) : std::runtime_error(sentence) {}
};

bool is_handoff_event_name(std::string_view name) noexcept;

class NativeHandoffEvent {
public:
    virtual ~NativeHandoffEvent() = default;
    virtual std::string name() const = 0;
    // True when signalled, false on time-out.
    virtual bool wait(double timeout_seconds) = 0;
    virtual void close() = 0;
};

class NativeHandoffProcess {
public:
    virtual ~NativeHandoffProcess() = default;
    // The exit code, or nothing while it runs.
    virtual std::optional<int> poll() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
    // The exit code once it has ended; raises when `timeout_seconds` pass first.
    virtual int wait(double timeout_seconds) = 0;
};

// The six operations of a hand-off. Building it with an empty one throws
// std::invalid_argument("native handoff effects are invalid").
class NativeHandoffEffects {
public:
    using CreateEvent = std::function<std::unique_ptr<NativeHandoffEvent>(std::int64_t pid)>;
    // The command vector, the working directory and the open, verified
    // installer file that is what runs.
    using Spawn = std::function<std::unique_ptr<NativeHandoffProcess>(
        const std::vector<std::string>& command, const fs::path& cwd, int installer_fd)>;

    NativeHandoffEffects(CreateEvent create_event, Spawn spawn, std::function<std::int64_t()> current_pid,
                         std::function<fs::path()> launcher_executable, std::function<bool()> platform_is_windows,
                         std::function<bool()> runtime_is_frozen);

    CreateEvent create_event;
    Spawn spawn;
    std::function<std::int64_t()> current_pid;
    std::function<fs::path()> launcher_executable;
    std::function<bool()> platform_is_windows;
    std::function<bool()> runtime_is_frozen;
};

// The named event over the platform's session objects, for one process id.
std::unique_ptr<NativeHandoffEvent> create_native_handoff_event(platform::NamedEventApi& api, std::int64_t pid);
// The hidden start: a new session, standard streams on the null device, no
// other descriptor, and the open installer file executed itself.
std::unique_ptr<NativeHandoffProcess> spawn_native_installer(const std::vector<std::string>& command,
                                                             const fs::path& cwd, int installer_fd);

// The production record over the given named-event service (which must
// outlive it).
NativeHandoffEffects default_native_handoff_effects(platform::NamedEventApi& events);

std::vector<std::string> native_installer_command(const fs::path& installer, std::int64_t parent_process_id,
                                                  std::string_view handoff_event_name);

// Bounded waits; the defaults are the fixed ones. Tests shorten them.
struct HandoffWaits {
    double ready_seconds = HANDOFF_READY_TIMEOUT_SECONDS;
    double terminate_seconds = HANDOFF_TERMINATE_TIMEOUT_SECONDS;
    double kill_seconds = HANDOFF_KILL_TIMEOUT_SECONDS;
};

// True when the launcher must exit; otherwise raises (never false).
bool handoff_native_installer(const NativeInstallerArtifact& artifact, const fs::path& state_root,
                              const NativeHandoffEffects& effects, const HandoffWaits& waits = {});

// The same over the production record: events in the user's runtime folder.
bool handoff_native_installer(const NativeInstallerArtifact& artifact, const fs::path& state_root);

namespace detail {
// The resolved launcher executable, or the launcher rule's sentence.
fs::path validate_launcher_executable(const fs::path& path);
}  // namespace detail

}  // namespace brackmoor::launcher::native_update
