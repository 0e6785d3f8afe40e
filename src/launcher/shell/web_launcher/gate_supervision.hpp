// The launcher window process's side of a render-gate child: the reserved
// loopback listener, the spawn over the private child channel, status
// reads, control requests and the teardown; plus the child's side of that
// channel.
#pragma once

#include "launcher/shell/web_launcher/launch_plan.hpp"
#include "platform/child_process.hpp"
#include "platform/loopback_listener.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::json {
class Value;
}

namespace brackmoor::launcher {

inline constexpr std::string_view SHUTDOWN_CONTROL_PATH = "/_control/shutdown";
inline constexpr std::string_view UI_UPDATE_PREPARE_PATH = "/_control/ui-update/prepare";
inline constexpr std::string_view UI_UPDATE_CANCEL_PATH = "/_control/ui-update/cancel";
inline constexpr std::string_view SHUTDOWN_TOKEN_HEADER = "X-Brackmoor-Shutdown-Token";
inline constexpr std::string_view LAUNCH_PROOF_HEADER = "X-Brackmoor-Launch-Proof";
inline constexpr int HEALTH_ATTEMPTS = 120;
inline constexpr std::chrono::milliseconds HEALTH_INTERVAL{250};
inline constexpr std::chrono::milliseconds STATUS_INTERVAL{250};
inline constexpr std::chrono::seconds CHILD_GRACEFUL_TIMEOUT{90};
inline constexpr std::chrono::seconds CHILD_TERMINATE_TIMEOUT{10};
inline constexpr std::chrono::seconds CHILD_KILL_TIMEOUT{5};
inline constexpr std::size_t MAX_STATUS_BYTES = 65'536;
inline constexpr std::size_t MAX_SOCKET_SHARE_BYTES = 1'024;
inline constexpr std::size_t MAX_SHUTDOWN_ANSWER_BYTES = 1'024;
inline constexpr std::string_view SOCKET_SHARE_PREFIX = "listener:";
inline constexpr std::array<std::string_view, 3> ACTIVE_LAUNCH_STATES = {"running", "launching", "finalizing"};
inline constexpr std::array<std::string_view, 4> TERMINAL_LAUNCH_STATES = {"done", "idle", "error", "cleanup-failed"};

bool is_active_launch_state(std::string_view status) noexcept;
bool is_terminal_launch_state(std::string_view status) noexcept;

// Internal failures of this module; their texts never reach the user.
class GateSupervisionError : public std::runtime_error {
public:
    explicit GateSupervisionError(const char* sentence) : std::runtime_error(sentence) {}
};

// What a window session needs of a started child. Safe to use from several
// threads (the liveness watcher polls while the main thread waits).
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::optional<int> poll() = 0;
    virtual void terminate() = 0;
    virtual void kill() = 0;
    // The exit code once ended within `timeout`, else nothing.
    virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
    // The reserved listener's port, for a child that has one.
    virtual std::optional<int> loopback_port() const { return std::nullopt; }
    virtual void close_port_reservation() noexcept {}
};
using ChildHandle = std::shared_ptr<ChildProcess>;

// A real child held by its pidfd.
class SpawnedChild final : public ChildProcess {
public:
    explicit SpawnedChild(platform::PidfdProcess process) : process_(std::move(process)) {}
    pid_t pid() const noexcept { return process_.pid(); }
    std::optional<int> poll() override;
    void terminate() override;
    void kill() override;
    std::optional<int> wait(std::chrono::milliseconds timeout) override;

private:
    std::mutex mutex_;
    platform::PidfdProcess process_;
};

// A child plus the parent's own handle of the listener it serves on; the
// handle is released once, after the child is gone.
class ReservedChildProcess final : public ChildProcess {
public:
    // Closes the listener and throws GateSupervisionError("exclusive listener
    // identity is invalid") unless it is a listening 127.0.0.1 socket.
    ReservedChildProcess(ChildHandle child, platform::LoopbackListener listener);
    std::optional<int> poll() override { return child_->poll(); }
    void terminate() override { child_->terminate(); }
    void kill() override { child_->kill(); }
    std::optional<int> wait(std::chrono::milliseconds timeout) override { return child_->wait(timeout); }
    std::optional<int> loopback_port() const override { return port_; }
    void close_port_reservation() noexcept override;
    const ChildHandle& child() const noexcept { return child_; }
    bool released() const;

private:
    ChildHandle child_;
    mutable std::mutex mutex_;
    platform::LoopbackListener listener_;
    int port_;
};

using ActiveSession = std::pair<ChildHandle, WebLaunchPlan>;

// The operating-system effects of a window session; the last two may be empty.
struct WebLauncherEffects {
    std::function<bool(std::string_view host, int port)> port_available;
    std::function<ChildHandle(const WebLaunchPlan& plan)> spawn;
    std::function<bool(const std::string& status_url, const std::string& token)> health_ready;
    std::function<std::optional<std::string>(const std::string& status_url, const std::string& token)> launch_status;
    std::function<void(const std::string& url, std::string_view title, const std::filesystem::path& storage)>
        open_window;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::string& html, std::string_view title)> open_fallback;
    std::function<std::optional<ActiveSession>()> active_session;
};

// The developer-run probe of the fixed port.
bool loopback_port_available(std::string_view host, int port) noexcept;
platform::LoopbackListener reserve_loopback_listener(std::string_view host, int port);

// ASCII "<child pid>:<port>:<socket inode>" for the listener, checked against
// what the child receives. Throws GateSupervisionError.
std::string validated_socket_share(const platform::LoopbackListener& listener, pid_t process_id);
std::vector<std::string> child_command_for_reserved_port(const std::vector<std::string>& command, int port);

// Starts the child with the token (and the listener) on its standard input.
// Throws WebLauncherError(GENERIC_STARTUP_ERROR) for a malformed plan and
// GateSupervisionError or platform errors for the rest.
ChildHandle spawn_render_gate(const WebLaunchPlan& plan, std::optional<platform::LoopbackListener> reserved_listener);

std::string url_with_loopback_port(std::string_view url, int port);
WebLaunchPlan effective_loopback_plan(const WebLaunchPlan& plan, const ChildProcess& process);

// Throws GateSupervisionError; never for a status the caller can act on.
json::Value request_loopback_json(const std::string& url, const std::string& launch_secret);
std::optional<std::string> read_launch_status(const std::string& url, const std::string& launch_secret) noexcept;
bool health_ready(const std::string& url, const std::string& launch_secret) noexcept;

// Throws WebLauncherError(BRIDGE_START_ERROR) when the child exits or never
// proves health in `attempts` reads.
void wait_for_health(ChildProcess& process, const WebLauncherEffects& effects, const std::string& status_url,
                     const std::string& launch_secret, int attempts = HEALTH_ATTEMPTS);
void wait_for_launch_completion(ChildProcess& process, const WebLauncherEffects& effects,
                                const std::string& status_url, const std::string& launch_secret);

bool request_graceful_shutdown(const WebLaunchPlan& plan) noexcept;
bool request_ui_gate_control(const WebLaunchPlan& plan, bool prepare) noexcept;

struct TeardownTimeouts {
    std::chrono::milliseconds graceful = CHILD_GRACEFUL_TIMEOUT;
    std::chrono::milliseconds terminate = CHILD_TERMINATE_TIMEOUT;
    std::chrono::milliseconds kill = CHILD_KILL_TIMEOUT;
};
// Ends the child and releases its reservation; never fails.
void teardown_child(ChildProcess& process, const WebLaunchPlan& plan, const TeardownTimeouts& timeouts = {}) noexcept;

// The child's side of the private channel: the token, and the listener when
// one was handed over, checked against the blob (this process's pid, the
// listener's port and inode). Throws GateSupervisionError("private child
// channel is invalid").
struct ChildChannel {
    std::string shutdown_token;
    std::optional<platform::OwnedSocket> listener;
    int port = 0;
};
ChildChannel read_child_channel(int input_fd);

}  // namespace brackmoor::launcher
