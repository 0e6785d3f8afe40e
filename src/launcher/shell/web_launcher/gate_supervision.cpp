/*
 * Starts a child process, passes it a token and optionally an already listening loopback socket,
 * then watches and stops it over loopback HTTP. spawn_render_gate sends both through the child's
 * standard input, and read_child_channel is the receiving end that checks them.
 * effective_loopback_plan puts a reserved port into the plan's URLs; status and control requests
 * have to use that plan, because control URLs are derived from it. Status answers count only with
 * an HMAC keyed by the launch secret. teardown_child asks, then terminates, then kills, and gives
 * up the port last.
 */
#include "launcher/shell/web_launcher/gate_supervision.hpp"

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "launcher/shell/web_launcher/public_errors.hpp"
#include "platform/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <unistd.h>

namespace brackmoor::launcher {

namespace {

constexpr std::string_view PARENT_LISTENER_FLAG = "--parent-listener-required";

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A canonical decimal port from 1 to 65535, or nothing.
std::optional<int> parse_port(std::string_view text) {
    // Five digits at most keep the value within int, so from_chars can't overflow. Refusing a
    // leading zero rules out "0" and second spellings such as "080"; "99999" gets this far and
    // fails the range check below.
    if (!all_digits(text) || text.size() > 5 || text.front() == '0') {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

// The optionals tell an absent part from an empty one: "/?" has a query that is the empty string,
// and callers that forbid a query refuse it.
struct LoopbackUrl {
    int port = 0;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// "http://127.0.0.1:<port>" then the rest; nothing for any other authority.
std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(prefix.size());
    // find_first_of gives npos when nothing follows the port, and min turns that into the end of
    // the text.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto port = parse_port(rest.substr(0, end));
    if (!port) {
        return std::nullopt;
    }
    LoopbackUrl out;
    out.port = *port;
    rest = rest.substr(end);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    out.path = std::string(rest);
    return out;
}

std::string loopback_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The control URL on the plan's port, when both of the plan's URLs are the
// shapes this launcher makes.
std::optional<std::string> control_url(const WebLaunchPlan& plan, std::string_view path) {
    // The token goes out as a header value in post_control, so its form is checked before any URL
    // is built.
    if (!is_shutdown_token(plan.shutdown_token)) {
        return std::nullopt;
    }
    const auto status = parse_loopback_url(plan.status_url);
    const auto display = parse_loopback_url(plan.display_url);
    // Both URLs must name the same port, so a plan with only one of them rewritten gets no control
    // request. The display URL may carry a query; the status URL may not.
    if (!status || !display || status->path != "/_launch/status" || status->query || status->fragment ||
        display->port != status->port || display->path != "/" || display->fragment) {
        return std::nullopt;
    }
    return loopback_origin(status->port) + std::string(path);
}

// Sends one empty POST that carries the shutdown token and reports whether it was accepted. Any
// failure, including an exception, becomes false, which lets teardown_child call it from a
// noexcept function.
bool post_control(const WebLaunchPlan& plan, std::string_view path, bool shutdown) noexcept {
    try {
        const auto url = control_url(plan, path);
        if (!url) {
            return false;
        }
        platform::HttpRequest request;
        request.method = "POST";
        request.url = *url;
        request.headers = {{"Connection", "close"},
                           {"Content-Length", "0"},
                           {std::string(SHUTDOWN_TOKEN_HEADER), plan.shutdown_token}};
        request.body = std::string();
        platform::HttpClientOptions options;
        options.connect_timeout = std::chrono::milliseconds{2000};
        options.total_timeout = std::chrono::milliseconds{2000};
        // Control requests other than shutdown must be answered with no body, so their limit is
        // zero.
        options.max_body_bytes = shutdown ? MAX_SHUTDOWN_ANSWER_BYTES : 0;
        const auto answer = platform::http_exchange(request, options);
        // An answer that came from another URL than the one asked, as after a redirect, doesn't
        // count as consent.
        if (answer.effective_url != *url) {
            return false;
        }
        if (shutdown) {
            return answer.status == 200 || answer.status == 202 || answer.status == 204;
        }
        return answer.status == 204 && answer.body.empty();
    } catch (...) {
        return false;
    }
}

}  // namespace

bool is_active_launch_state(std::string_view status) noexcept {
    return std::find(ACTIVE_LAUNCH_STATES.begin(), ACTIVE_LAUNCH_STATES.end(), status) != ACTIVE_LAUNCH_STATES.end();
}

bool is_terminal_launch_state(std::string_view status) noexcept {
    return std::find(TERMINAL_LAUNCH_STATES.begin(), TERMINAL_LAUNCH_STATES.end(), status) !=
           TERMINAL_LAUNCH_STATES.end();
}

// The process object is shared between threads, so poll, terminate, kill and wait all take the
// same mutex.
std::optional<int> SpawnedChild::poll() {
    std::lock_guard lock(mutex_);
    return process_.poll();
}

void SpawnedChild::terminate() {
    std::lock_guard lock(mutex_);
    process_.terminate();
}

void SpawnedChild::kill() {
    std::lock_guard lock(mutex_);
    process_.kill();
}

std::optional<int> SpawnedChild::wait(std::chrono::milliseconds timeout) {
    // Waits in short slices so the liveness watcher's poll is never held up long.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round begins with a zero-length wait, so a child that has already exited is reported
    // even when the timeout is zero.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (auto code = process_.wait_for(std::chrono::milliseconds{0})) {
                return code;
            }
        }
        // The cast drops fractions of a millisecond, so less than one millisecond left counts as
        // expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        // The lock is held for at most this slice and released at the end of the round. A timeout
        // of 120 ms gives slices of about 50, 50 and 20 ms.
        if (auto code = process_.wait_for(std::min(left, std::chrono::milliseconds{50}))) {
            return code;
        }
    }
}

// Takes over the child handle and the listener together, so the port stays reserved until
// close_port_reservation. The port is read from the member because the parameter has already been
// moved from.
ReservedChildProcess::ReservedChildProcess(ChildHandle child, platform::LoopbackListener listener)
    : child_(std::move(child)), listener_(std::move(listener)), port_(listener_.port()) {
    if (listener_.closed() || !platform::loopback_listener_identity(listener_.fd(), listener_.port())) {
        listener_.close();
        throw GateSupervisionError("exclusive listener identity is invalid");
    }
}

void ReservedChildProcess::close_port_reservation() noexcept {
    std::lock_guard lock(mutex_);
    listener_.close();
}

bool ReservedChildProcess::released() const {
    std::lock_guard lock(mutex_);
    return listener_.closed();
}

// Any port other than RENDER_PORT is reported as unavailable without asking the platform.
bool loopback_port_available(std::string_view host, int port) noexcept {
    return port == RENDER_PORT && platform::loopback_port_available(host, port);
}

// Translates the platform's listener error into this module's error; exceptions of other types
// pass through unchanged.
platform::LoopbackListener reserve_loopback_listener(std::string_view host, int port) {
    try {
        return platform::LoopbackListener::reserve(host, port);
    } catch (const platform::LoopbackListenerError& e) {
        throw GateSupervisionError(e.kind() == platform::LoopbackListenerFailure::sharing_unavailable
                                       ? "exclusive listener sharing is unavailable"
                                       : "exclusive listener identity is invalid");
    }
}

// Builds the text "pid:port:inode" that names one receiver and one socket, for example
// "4321:40123:99887". read_child_channel rebuilds it from its own process id and the descriptor it
// received, so the format must stay the same on both sides.
std::string validated_socket_share(const platform::LoopbackListener& listener, pid_t process_id) {
    if (process_id <= 0) {
        throw GateSupervisionError("socket sharing is unavailable");
    }
    if (listener.closed() || !platform::loopback_listener_identity(listener.fd(), listener.port())) {
        throw GateSupervisionError("exclusive listener identity is invalid");
    }
    std::string blob = std::to_string(process_id) + ":" + std::to_string(listener.port()) + ":" +
                       std::to_string(listener.inode());
    if (blob.empty() || blob.size() > MAX_SOCKET_SHARE_BYTES) {
        throw GateSupervisionError("socket share envelope is invalid");
    }
    return blob;
}

// Returns a copy of the command with the reserved port filled in: {"gate", "--port", "0"} with
// port 40123 becomes {"gate", "--port", "40123"}. The command must hold exactly one "--port",
// followed by "0" or "18090"; a repeated flag or the "--port=" form is refused, so no second port
// setting can compete with this one.
std::vector<std::string> child_command_for_reserved_port(const std::vector<std::string>& command, int port) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i].starts_with("--port=")) {
            throw GateSupervisionError("render-gate port contract is invalid");
        }
        if (command[i] == "--port") {
            if (at) {
                throw GateSupervisionError("render-gate port contract is invalid");
            }
            at = i;
        }
    }
    // The bounds test comes first, so a "--port" at the very end is refused before the element
    // after it is read.
    if (!at || *at + 1 >= command.size() || (command[*at + 1] != "0" && command[*at + 1] != "18090") || port < 1 ||
        port > 65535) {
        throw GateSupervisionError("render-gate port contract is invalid");
    }
    auto out = command;
    out[*at + 1] = std::to_string(port);
    return out;
}

// Starts the child and returns a handle to it, wrapped with the listener when one was given. The
// listener is owned here from the start, and the failure paths close it so that the port doesn't
// stay taken.
ChildHandle spawn_render_gate(const WebLaunchPlan& plan, std::optional<platform::LoopbackListener> reserved_listener) {
    const auto refuse = [&reserved_listener] {
        if (reserved_listener) {
            reserved_listener->close();
        }
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    };
    const auto& command = plan.child_command;
    // The token travels over the private socket. A command-line argument could be read by other
    // local processes, so a command that already has the flag is refused.
    if (!is_shutdown_token(plan.shutdown_token) ||
        std::find(command.begin(), command.end(), "--shutdown-token") != command.end()) {
        refuse();
    }
    // A child told to expect a parent's listener can't be started without one. The reverse is
    // allowed: a listener may be passed without the flag.
    const auto listener_flags = std::count(command.begin(), command.end(), PARENT_LISTENER_FLAG);
    if (listener_flags > 1 || (listener_flags == 1 && !reserved_listener)) {
        refuse();
    }
    std::vector<std::string> argv = command;
    if (reserved_listener) {
        try {
            argv = child_command_for_reserved_port(command, reserved_listener->port());
        } catch (...) {
            reserved_listener->close();
            throw;
        }
    }
    // Stays empty until the spawn succeeds, which tells the catch block whether there is a process
    // to stop.
    std::optional<platform::PidfdProcess> started;
    try {
        auto [parent_end, child_end] = platform::unix_socket_pair();
        platform::ChildSpawnOptions options;
        options.working_directory = plan.resource_root;
        options.standard_input = child_end.get();
        started.emplace(platform::PidfdProcess::spawn(argv, options));
        // The parent drops its copy of the child's end, so that sending to a child that has
        // already exited can fail instead of filling a socket the parent itself keeps open.
        child_end.close();

        std::string envelope = plan.shutdown_token + "\n";
        int descriptor = -1;
        if (reserved_listener) {
            // The share names the child's process id, so this line can't be built before the
            // spawn.
            envelope += std::string(SOCKET_SHARE_PREFIX) +
                        base64::encode(validated_socket_share(*reserved_listener, started->pid())) + "\n";
            descriptor = reserved_listener->fd();
        }
        // The token line, the share line and the descriptor go out in one call; -1 stands for no
        // descriptor.
        const bool sent = platform::send_with_descriptor(parent_end.get(), envelope, descriptor);
        parent_end.close();
        if (!sent) {
            throw GateSupervisionError("private child channel is unavailable");
        }
        // From here the shared handle owns the process. The reset keeps the catch block from
        // working on an object that has been moved from.
        auto child = std::make_shared<SpawnedChild>(std::move(*started));
        started.reset();
        if (reserved_listener) {
            return std::make_shared<ReservedChildProcess>(std::move(child), std::move(*reserved_listener));
        }
        return child;
    } catch (...) {
        // Stops a child that was started but not handed over; one that has already exited isn't
        // signalled. Errors from terminate are swallowed so that the wait and the kill still get
        // their turn, and the original exception is rethrown at the end.
        if (started && !started->poll()) {
            try {
                started->terminate();
            } catch (...) {
            }
            if (!started->wait_for(CHILD_TERMINATE_TIMEOUT)) {
                try {
                    started->kill();
                } catch (...) {
                }
                started->wait_for(CHILD_KILL_TIMEOUT);
            }
        }
        if (reserved_listener) {
            reserved_listener->close();
        }
        throw;
    }
}

std::string url_with_loopback_port(std::string_view url, int port) {
    constexpr std::string_view placeholder = "http://127.0.0.1:18090";
    if (!url.starts_with(placeholder) || port < 1 || port > 65535) {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    const std::string_view rest = url.substr(placeholder.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
        throw WebLauncherError(GENERIC_STARTUP_ERROR);
    }
    std::string out = loopback_origin(port);
    if (rest.empty() || rest.front() != '/') {
        out += "/";
    }
    out += rest;
    return out;
}

// Returns the plan unchanged when the process has no port of its own. Otherwise both URLs are
// rewritten together, since control_url refuses a plan whose ports differ; the child command in
// the copy stays as it was.
WebLaunchPlan effective_loopback_plan(const WebLaunchPlan& plan, const ChildProcess& process) {
    const auto port = process.loopback_port();
    if (!port) {
        return plan;
    }
    WebLaunchPlan out = plan;
    out.display_url = url_with_loopback_port(plan.display_url, *port);
    out.status_url = url_with_loopback_port(plan.status_url, *port);
    return out;
}

// Fetches a URL and parses the answer only after proof that the sender knows the launch secret.
// The secret isn't sent: the answer must carry an HMAC-SHA256 of its exact body bytes, keyed with
// the secret, so another program listening on the port can't pass for the child.
json::Value request_loopback_json(const std::string& url, const std::string& launch_secret) {
    const auto parsed = parse_loopback_url(url);
    if (!parsed || parsed->fragment || !is_shutdown_token(launch_secret)) {
        throw GateSupervisionError("loopback launcher URL is invalid");
    }
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"Connection", "close"}};
    platform::HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds{1000};
    options.total_timeout = std::chrono::milliseconds{1000};
    options.max_body_bytes = MAX_STATUS_BYTES;
    platform::HttpResponse answer;
    try {
        answer = platform::http_exchange(request, options);
    } catch (const platform::HttpTransportError& e) {
        if (e.kind() == platform::HttpTransportError::Kind::body_too_large) {
            throw GateSupervisionError("loopback launcher response size is invalid");
        }
        throw GateSupervisionError("loopback launcher response is invalid");
    }
    if (answer.status != 200 || answer.effective_url != url) {
        throw GateSupervisionError("loopback launcher response is invalid");
    }
    const auto proofs = answer.header_values(LAUNCH_PROOF_HEADER);
    // The header may be absent, but each one present must be valid. Text that isn't all digits or
    // is longer than six characters becomes 0 and fails the range test, and the length limit keeps
    // stoul from overflowing.
    for (const auto& length : answer.header_values("Content-Length")) {
        const auto value = all_digits(length) && length.size() <= 6 ? std::stoul(length) : 0UL;
        if (value < 1 || value > MAX_STATUS_BYTES) {
            throw GateSupervisionError("loopback launcher response size is invalid");
        }
    }
    if (answer.body.empty() || answer.body.size() > MAX_STATUS_BYTES) {
        throw GateSupervisionError("loopback launcher response size is invalid");
    }
    if (proofs.size() != 1 || proofs.front().size() != 64 ||
        !std::all_of(proofs.front().begin(), proofs.front().end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        throw GateSupervisionError("loopback launcher proof is invalid");
    }
    // The proof may arrive in either letter case; it is lowered because the comparison with the
    // lower-case digest is exact.
    std::string given = proofs.front();
    std::transform(given.begin(), given.end(), given.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::string expected = crypto::hmac_sha256_hex(launch_secret, answer.body, crypto::HexCase::lower);
    if (!crypto::constant_time_equal(given, expected)) {
        throw GateSupervisionError("loopback launcher proof is invalid");
    }
    return json::parse(answer.body);
}

// Gives the status word only if it is one of the known active or terminal states. An unreachable
// child, a bad proof, malformed JSON and an unknown word all give nothing, so callers can simply
// ask again.
std::optional<std::string> read_launch_status(const std::string& url, const std::string& launch_secret) noexcept {
    try {
        const auto value = request_loopback_json(url, launch_secret);
        if (!value.is_object()) {
            return std::nullopt;
        }
        const auto* status = value.find("status");
        if (status == nullptr || !status->is_string()) {
            return std::nullopt;
        }
        const auto& text = status->as_string();
        if (!is_active_launch_state(text) && !is_terminal_launch_state(text)) {
            return std::nullopt;
        }
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

// Any known state counts as ready, a terminal one included, because it shows that the child
// answers with a valid proof.
bool health_ready(const std::string& url, const std::string& launch_secret) noexcept {
    return read_launch_status(url, launch_secret).has_value();
}

// Asks up to `attempts` times and sleeps between tries but not after the last: three attempts mean
// at most two sleeps. A child that exits ends the wait at once with the same error as running out
// of attempts.
void wait_for_health(ChildProcess& process, const WebLauncherEffects& effects, const std::string& status_url,
                     const std::string& launch_secret, int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (process.poll()) {
            throw WebLauncherError(BRIDGE_START_ERROR);
        }
        bool ready = false;
        try {
            ready = effects.health_ready(status_url, launch_secret);
        } catch (...) {
        }
        if (ready) {
            // The child may have exited while the check ran, so it is polled once more before
            // success is reported.
            if (process.poll()) {
                throw WebLauncherError(BRIDGE_START_ERROR);
            }
            return;
        }
        if (attempt < attempts) {
            effects.sleep(HEALTH_INTERVAL);
        }
    }
    throw WebLauncherError(BRIDGE_START_ERROR);
}

// Returns when the child exits or reports a terminal state, without telling the caller which.
// There is no time limit, and a failed status read just leads to another round.
void wait_for_launch_completion(ChildProcess& process, const WebLauncherEffects& effects,
                                const std::string& status_url, const std::string& launch_secret) {
    while (!process.poll()) {
        std::optional<std::string> status;
        try {
            status = effects.launch_status(status_url, launch_secret);
        } catch (...) {
        }
        if (status && is_terminal_launch_state(*status)) {
            return;
        }
        effects.sleep(STATUS_INTERVAL);
    }
}

bool request_graceful_shutdown(const WebLaunchPlan& plan) noexcept {
    return post_control(plan, SHUTDOWN_CONTROL_PATH, true);
}

// Succeeds only on status 204 with an empty body, whereas the shutdown request also accepts 200
// and 202.
bool request_ui_gate_control(const WebLaunchPlan& plan, bool prepare) noexcept {
    return post_control(plan, prepare ? UI_UPDATE_PREPARE_PATH : UI_UPDATE_CANCEL_PATH, false);
}

void teardown_child(ChildProcess& process, const WebLaunchPlan& plan, const TeardownTimeouts& timeouts) noexcept {
    try {
        bool gone = process.poll().has_value();
        // The graceful wait is spent only if the child accepted the request; otherwise termination
        // follows straight away.
        if (!gone && request_graceful_shutdown(plan)) {
            gone = process.wait(timeouts.graceful).has_value();
        }
        if (!gone) {
            try {
                process.terminate();
            } catch (...) {
            }
            gone = process.wait(timeouts.terminate).has_value();
        }
        if (!gone) {
            try {
                process.kill();
            } catch (...) {
            }
            process.wait(timeouts.kill);
        }
    } catch (...) {
    }
    // Stands outside the try block, so the port is given up even when a step above threw, and not
    // before the attempts to stop the child are over.
    process.close_port_reservation();
}

// The child's side of spawn_render_gate: reads the token line and, if present, the share line with
// its descriptor. The result has either the token alone or the token, the port and the owned
// listener; anything in between is refused.
ChildChannel read_child_channel(int input_fd) {
    try {
        auto received = platform::receive_with_descriptor(input_fd, 43 + 1 + SOCKET_SHARE_PREFIX.size() + 2048 + 1);
        const std::string& bytes = received.bytes;
        const auto first = bytes.find('\n');
        if (first == std::string::npos || !is_shutdown_token(std::string_view(bytes).substr(0, first))) {
            throw GateSupervisionError("private child channel is invalid");
        }
        ChildChannel out;
        out.shutdown_token = bytes.substr(0, first);
        const std::string_view rest = std::string_view(bytes).substr(first + 1);
        if (rest.empty()) {
            // A descriptor without a share line has nothing to vouch for it, so it is refused.
            if (received.descriptor.valid()) {
                throw GateSupervisionError("private child channel is invalid");
            }
            return out;
        }
        // Exactly one more line may follow: its newline must be the first in the rest and also the
        // last character, and a descriptor must have come with it.
        if (!rest.starts_with(SOCKET_SHARE_PREFIX) || !rest.ends_with('\n') ||
            rest.find('\n') != rest.size() - 1 || !received.descriptor.valid()) {
            throw GateSupervisionError("private child channel is invalid");
        }
        const std::string blob =
            base64::decode(rest.substr(SOCKET_SHARE_PREFIX.size(), rest.size() - SOCKET_SHARE_PREFIX.size() - 1));
        const auto identity = platform::loopback_listener_identity(received.descriptor.get());
        // Port and inode are taken from the received descriptor itself and compared with the text,
        // along with this process's own id. A share made for another process or another socket
        // therefore doesn't match.
        if (!identity || blob.empty() || blob.size() > MAX_SOCKET_SHARE_BYTES ||
            blob != std::to_string(::getpid()) + ":" + std::to_string(identity->port) + ":" +
                        std::to_string(identity->inode)) {
            throw GateSupervisionError("private child channel is invalid");
        }
        out.port = identity->port;
        out.listener = std::move(received.descriptor);
        return out;
    } catch (const GateSupervisionError&) {
        // This module's own errors pass unchanged; others, such as a base64 decoding failure,
        // become the general channel error below.
        throw;
    } catch (...) {
        throw GateSupervisionError("private child channel is invalid");
    }
}

}  // namespace brackmoor::launcher
