/*
 * Starts a verified installer and settles whether the launcher must exit in its favour.
 * handoff_native_installer checks the build, the artifact, the launcher and the path boundaries
 * first, then creates the event, because the event's name goes into the installer's command. It
 * next spawns the installer from the open file and waits for the signal. A missing signal leads to
 * stop_installer, and its answer picks between an exception and true. NativeHandoffEffects carries
 * the outside operations, and the two adapters put the platform's event and process behind the
 * abstract interfaces.
 */
#include "launcher/shell/native_update_handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "launcher/shell/remote_web_payload/foundation.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/session_objects.hpp"

namespace brackmoor::launcher::native_update {

namespace {

[[noreturn]] void fail(const char* sentence) { throw NativeUpdateHandoffError(sentence); }

// Zero and negative ids are refused. An id that passes prints without a sign or leading zero, as
// is_handoff_event_name requires.
bool is_process_id(std::int64_t pid) noexcept { return pid >= 1 && pid <= MAX_BOUNDED_INTEGER; }

// P lies within A when A is P or one of its ancestors (whole components).
bool lies_within(const fs::path& path, const fs::path& ancestor) {
    // Whole components are compared, so /opt/app2 is not within /opt/app although the text begins
    // the same. The comparison is lexical: no symbolic link is followed here.
    auto p = path.begin();
    for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++p) {
        // The end test comes first because a path shorter than the ancestor has no component left
        // to read.
        if (p == path.end() || *p != *a) return false;
    }
    return true;
}

// Owns the platform event and turns its wait errors into the hand-off's fixed sentences. Once
// closed, it refuses further waits, while a repeated close does nothing.
class EventAdapter final : public NativeHandoffEvent {
public:
    explicit EventAdapter(std::unique_ptr<platform::NamedEvent> event) : event_(std::move(event)) {}
    std::string name() const override { return event_->name(); }
    bool wait(double timeout_seconds) override {
        // NaN would pass both range comparisons, hence the separate finite test. The limits are
        // inclusive, so the default ready time of 10.0 seconds is the largest that works; raising
        // that constant alone would make the wait throw.
        if (closed_ || !std::isfinite(timeout_seconds) || timeout_seconds < 0.1 || timeout_seconds > 10.0) {
            fail("native handoff wait is invalid");
        }
        try {
            return event_->wait(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds * 1000.0)));
        } catch (const platform::NamedEventError&) {
            fail("native handoff event wait failed");
        }
    }
    void close() override {
        if (closed_) return;
        // Set before the platform call, so a close that throws is not attempted a second time.
        closed_ = true;
        event_->close();
    }

private:
    std::unique_ptr<platform::NamedEvent> event_;
    bool closed_ = false;
};

// Owns the child process. Its errors stay ordinary exceptions, which stop_installer uses to move
// on to its next stage.
class ProcessAdapter final : public NativeHandoffProcess {
public:
    explicit ProcessAdapter(platform::PidfdProcess process) : process_(std::move(process)) {}
    std::optional<int> poll() override { return process_.poll(); }
    void terminate() override { process_.terminate(); }
    void kill() override { process_.kill(); }
    int wait(double timeout_seconds) override {
        const auto code =
            process_.wait_for(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds * 1000.0)));
        // A time-out has to be an exception, since the int return value could not tell it from an
        // exit code.
        if (!code) throw std::runtime_error("native installer wait timed out");
        return *code;
    }

private:
    platform::PidfdProcess process_;
};

// Whether the installer is confirmed to have ended.
bool stop_installer(NativeHandoffProcess& process, const HandoffWaits& waits) noexcept {
    // Stopping escalates from terminate to kill, each with its own bounded wait: 5 then 2 seconds
    // by default. An installer that has already ended returns at the first poll and gets no
    // signal. If that poll throws, terminate is skipped and the kill stage follows.
    try {
        if (process.poll()) return true;
        process.terminate();
        process.wait(waits.terminate_seconds);
        return true;
    } catch (...) {
    }
    try {
        process.kill();
        process.wait(waits.kill_seconds);
        return true;
    } catch (...) {
    }
    // The process may have ended even though the kill stage threw. If this poll throws too, the
    // answer is false, which callers treat as an installer that may still be running.
    try {
        return process.poll().has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Accepts the prefix, then 1 to 10 decimal digits, one dot and 32 lowercase hex digits. After the
// prefix, "4821." plus the hex part passes, while "04821." fails on its leading zero. Such a name
// brings no space or quote into the installer's argument.
bool is_handoff_event_name(std::string_view name) noexcept {
    if (!name.starts_with(HANDOFF_EVENT_PREFIX)) return false;
    const std::string_view rest = name.substr(HANDOFF_EVENT_PREFIX.size());
    const std::size_t dot = rest.find('.');
    // The npos test must come first: once a dot is known to exist, rest has a character and
    // rest[0] can be read.
    if (dot == std::string_view::npos || dot < 1 || dot > 10 || rest[0] == '0') return false;
    for (std::size_t i = 0; i < dot; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    // A second dot ends up in this tail and fails the hex test.
    return crypto::is_hex(rest.substr(dot + 1), 32, crypto::HexCase::lower);
}

NativeHandoffEffects::NativeHandoffEffects(CreateEvent create_event_, Spawn spawn_,
                                           std::function<std::int64_t()> current_pid_,
                                           std::function<fs::path()> launcher_executable_,
                                           std::function<bool()> platform_is_windows_,
                                           std::function<bool()> runtime_is_frozen_)
    : create_event(std::move(create_event_)),
      spawn(std::move(spawn_)),
      current_pid(std::move(current_pid_)),
      launcher_executable(std::move(launcher_executable_)),
      platform_is_windows(std::move(platform_is_windows_)),
      runtime_is_frozen(std::move(runtime_is_frozen_)) {
    // The names without a trailing underscore are the members. The parameters have been moved from
    // by now, so testing them would say nothing about what was stored.
    if (!create_event || !spawn || !current_pid || !launcher_executable || !platform_is_windows || !runtime_is_frozen) {
        throw std::invalid_argument("native handoff effects are invalid");
    }
}

std::unique_ptr<NativeHandoffEvent> create_native_handoff_event(platform::NamedEventApi& api, std::int64_t pid) {
    if (!is_process_id(pid)) fail("native handoff event identity is invalid");
    const std::string name =
        std::string(HANDOFF_EVENT_PREFIX).append(std::to_string(pid)).append(".").append(crypto::token_hex(16));
    // The new name goes through the same rule that the command builder applies, so a disagreement
    // between the two shows up before an event is created.
    if (!is_handoff_event_name(name)) fail("native handoff event identity is invalid");
    try {
        return std::make_unique<EventAdapter>(api.create(name));
    } catch (const platform::NamedEventError& e) {
        // A name already taken gets its own sentence, and the existing event is not adopted. The
        // exception thrown here leaves the function, as sibling handlers do not catch it.
        if (e.failure() == platform::NamedEventFailure::exists) fail("native handoff event identity already exists");
        fail("native handoff event could not be created");
    } catch (const std::exception&) {
        fail("native handoff event could not be created");
    }
}

std::unique_ptr<NativeHandoffProcess> spawn_native_installer(const std::vector<std::string>& command,
                                                             const fs::path& cwd, int installer_fd) {
    bool valid = !command.empty() && cwd.is_absolute() && installer_fd >= 0;
    // Program arguments are NUL-terminated strings, so an embedded NUL would silently cut one
    // short.
    for (const std::string& element : command) valid = valid && element.find('\0') == std::string::npos;
    if (!valid) fail("native installer process request is invalid");
    try {
        platform::ChildSpawnOptions options;
        options.working_directory = cwd;
        // The installer has to outlive the launcher, and its own session keeps a hang-up of the
        // launcher's terminal from reaching it.
        options.new_session = true;
        // The open file is what gets executed, so a different file put at the same path after
        // verification does not change what runs.
        options.executable_fd = installer_fd;
        return std::make_unique<ProcessAdapter>(platform::PidfdProcess::spawn(command, options));
    } catch (const std::exception&) {
        fail("native installer process could not be started");
    }
}

NativeHandoffEffects default_native_handoff_effects(platform::NamedEventApi& events) {
    return NativeHandoffEffects(
        [&events](std::int64_t pid) { return create_native_handoff_event(events, pid); }, spawn_native_installer,
        [] { return static_cast<std::int64_t>(::getpid()); },
        [] {
            std::error_code ec;
            // Linux appends " (deleted)" to this link once the running binary has been removed,
            // and such a path then fails in validate_launcher_executable.
            const fs::path self = fs::read_symlink("/proc/self/exe", ec);
            if (ec) fail("native handoff launcher is unavailable");
            return self;
        },
        // This platform layer stands in for Windows: its Windows branch is the product.
        [] { return true; }, [] { return remote_web_payload::packaged_build(); });
}

std::vector<std::string> native_installer_command(const fs::path& installer, std::int64_t parent_process_id,
                                                  std::string_view handoff_event_name) {
    if (!installer.is_absolute() || !is_process_id(parent_process_id) || !is_handoff_event_name(handoff_event_name)) {
        fail("native installer command identity is invalid");
    }
    // Only the path, the process id and the event name vary. For process 4821 the vector holds
    // /PARENTPID=4821, followed by /HANDOFFEVENT= with the full event name.
    return {installer.string(),
            "/SP-",
            "/VERYSILENT",
            "/SUPPRESSMSGBOXES",
            "/NOCANCEL",
            "/NORESTART",
            "/CLOSEAPPLICATIONS",
            "/NATIVEUPDATE=1",
            "/PARENTPID=" + std::to_string(parent_process_id),
            "/HANDOFFEVENT=" + std::string(handoff_event_name),
            "/RESTARTLAUNCHER=1"};
}

fs::path detail::validate_launcher_executable(const fs::path& path) {
    if (!path.is_absolute()) fail("native handoff launcher identity is invalid");
    struct ::stat entry {};
    std::error_code ec;
    // lstat looks at the entry itself, so a symbolic link is seen as a link and refused below.
    if (::lstat(path.c_str(), &entry) != 0) fail("native handoff launcher is unavailable");
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) fail("native handoff launcher is unavailable");
    // A link count other than 1 means the file has another name elsewhere. Comparing with the
    // resolved path also catches links in parent directories: if /opt/cur points to /opt/v2, a
    // launcher given under /opt/cur is refused.
    if (S_ISLNK(entry.st_mode) || !S_ISREG(entry.st_mode) || entry.st_nlink != 1 ||
        path.lexically_normal() != resolved || !ascii::iequals(path.filename().string(), LAUNCHER_EXECUTABLE_NAME)) {
        fail("native handoff launcher identity is invalid");
    }
    // Checks the launcher's directory and each one above it: /opt/a, /opt and / for a launcher in
    // /opt/a.
    for (fs::path dir = resolved.parent_path();; dir = dir.parent_path()) {
        struct ::stat game {};
        const fs::path candidate = dir / std::string(STOCK_GAME_EXECUTABLE_NAME);
        // stat follows links, so a link to the game's executable counts as the game. A directory
        // with that name does not.
        if (::stat(candidate.c_str(), &game) == 0) {
            if (S_ISREG(game.st_mode)) fail("native handoff launcher overlaps the stock game");
        } else if (errno != ENOENT) {
            // Only ENOENT proves absence. With another error, such as a denied search, the game
            // cannot be ruled out and the hand-off stops.
            fail("native handoff launcher boundary is unreadable");
        }
        // Tested after the lookup so that the root is inspected too. The parent of the root is the
        // root, so without this break the loop would not end.
        if (dir == dir.root_path() || dir.empty()) break;
    }
    return resolved;
}

// Once the installer has started, an exception means it is confirmed to have ended. If it
// accepted, or may still be running, the result is true and the launcher has to go.
bool handoff_native_installer(const NativeInstallerArtifact& artifact, const fs::path& state_root,
                              const NativeHandoffEffects& effects, const HandoffWaits& waits) {
    if (effects.platform_is_windows() != true || effects.runtime_is_frozen() != true) {
        fail("native installer handoff requires a frozen Windows launcher");
    }
    // The result holds the open descriptor, which must stay alive until the spawn below has used
    // it.
    const VerifiedInstaller installer = verify_native_installer_artifact_open(artifact, state_root);
    const fs::path launcher = detail::validate_launcher_executable(effects.launcher_executable());
    std::error_code ec;
    const fs::path state = fs::canonical(state_root, ec);
    if (ec) fail("native installer handoff failed");
    const fs::path launcher_dir = launcher.parent_path();
    // With the launcher in /opt/app, a state folder /opt/app/state is refused, as is an installer
    // anywhere below /opt/app. The launcher must not sit inside the state folder either.
    if (lies_within(installer.path, launcher_dir) || lies_within(launcher, state) || lies_within(state, launcher_dir)) {
        fail("native handoff paths overlap");
    }
    const std::int64_t pid = effects.current_pid();
    if (!is_process_id(pid)) fail("native handoff process identity is invalid");

    // The event exists before the installer starts, so even a very early signal has something to
    // reach.
    std::unique_ptr<NativeHandoffEvent> event = effects.create_event(pid);
    if (!event) fail("native handoff event could not be created");
    // Some paths run this twice, for instance after a refused hand-off, so an event's close must
    // tolerate repetition.
    const auto close_event = [&]() noexcept {
        try {
            if (event) event->close();
        } catch (...) {
        }
    };
    std::string name;
    try {
        name = event->name();
    } catch (...) {
    }
    if (!is_handoff_event_name(name)) {
        close_event();
        fail("native handoff event identity is invalid");
    }

    // Declared outside the try block so that the last handler can tell whether an installer was
    // started.
    std::unique_ptr<NativeHandoffProcess> process;
    try {
        const std::vector<std::string> command = native_installer_command(installer.path, pid, name);
        process = effects.spawn(command, installer.path.parent_path(), installer.fd.get());
        if (!process) fail("native installer process could not be started");
        bool signalled = false;
        try {
            signalled = event->wait(waits.ready_seconds);
        } catch (...) {
            // A wait that fails counts as no signal, so the installer is stopped.
            signalled = false;
        }
        if (signalled) {
            try {
                // A signal counts only while the installer still runs. If it has already exited,
                // control falls through to stop_installer, which confirms the end, and the
                // hand-off fails.
                if (!process->poll()) {
                    close_event();
                    return true;
                }
            } catch (...) {
                // The installer signalled but its state cannot be read, so it is presumed to be
                // running.
                close_event();
                return true;
            }
        }
        const bool ended = stop_installer(*process, waits);
        close_event();
        // The handler just below catches this and rethrows it with its sentence intact.
        if (ended) fail("native installer did not accept the bounded handoff");
        return true;
    } catch (const NativeUpdateHandoffError&) {
        close_event();
        throw;
    } catch (...) {
        const bool started = process != nullptr;
        const bool ended = !started || stop_installer(*process, waits);
        close_event();
        if (!ended) return true;
        fail("native installer handoff failed");
    }
}

bool handoff_native_installer(const NativeInstallerArtifact& artifact, const fs::path& state_root) {
    std::unique_ptr<platform::FifoNamedEventApi> events;
    try {
        events = std::make_unique<platform::FifoNamedEventApi>(
            platform::user_runtime_directory(platform::ProcessEnvironment()));
    } catch (const std::exception&) {
        fail("native handoff event could not be created");
    }
    // The effects hold a reference to *events. The temporary record is destroyed at the end of
    // this statement, before events itself.
    return handoff_native_installer(artifact, state_root, default_native_handoff_effects(*events));
}

}  // namespace brackmoor::launcher::native_update
