#include "launcher/launch/core/local_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "launcher/launch/windows_borderless.hpp"
#include "platform/child_process.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

const json::Value* member(const json::Object& object, std::string_view key) { return object.find(key); }

bool is_text(const json::Value* value) { return value != nullptr && value->is_string(); }

bool text_equals(const json::Value* value, std::string_view expected) {
    return is_text(value) && value->as_string() == expected;
}

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

bool is_false(const json::Value* value) { return value != nullptr && value->is_bool() && !value->as_bool(); }

bool is_int_equal(const json::Value* value, std::int64_t expected) {
    return value != nullptr && value->is_int64() && value->as_int64() == expected;
}

bool is_upper_sha256(const json::Value* value) {
    return is_text(value) && crypto::is_hex(value->as_string(), 64, crypto::HexCase::upper);
}

bool is_session_id(std::string_view text) {
    // ^\d{8}T\d{6}Z-[0-9a-f]{8}$
    if (text.size() != 25) return false;
    for (std::size_t i = 0; i < 25; ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (i < 8 || (i > 8 && i < 15)) {
            if (!digit) return false;
        } else if (i == 8) {
            if (c != 'T') return false;
        } else if (i == 15) {
            if (c != 'Z') return false;
        } else if (i == 16) {
            if (c != '-') return false;
        } else if (!digit && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

json::Value read_routing_state(const LauncherConfig& config, const LaunchEffects& effects) {
    config.validate(effects);
    const fs::path path = config.routing_state_file(effects);
    std::optional<files::ReadResult> read;
    try {
        files::ReadOptions options;
        options.max_bytes = MAX_ROUTING_STATE_BYTES;
        read = files::read_guarded_if_present(path, options);
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::too_large) {
            throw LauncherError("Local process routing state is too large.");
        }
        if (error.kind() == files::FileErrorKind::not_found) throw LauncherError("Local process routing is not active.");
        throw LauncherError("Local process routing state is unreadable.");
    }
    if (!read) throw LauncherError("Local process routing is not active.");
    try {
        return json::parse(read->bytes);
    } catch (...) {
        throw LauncherError("Local process routing state is unreadable.");
    }
}

fs::path session_directory_of(const LauncherConfig& config, const LaunchEffects& effects, std::string_view session) {
    return config.routing_state_file(effects).parent_path() / "sessions" / std::string(session);
}

// Both paths resolved with every link followed and required to exist.
bool same_existing_file(const fs::path& given, const fs::path& expected) {
    std::error_code ec;
    const fs::path a = fs::canonical(given, ec);
    if (ec) throw std::runtime_error("resolve");
    const fs::path b = fs::canonical(expected, ec);
    if (ec) throw std::runtime_error("resolve");
    return a == b;
}

// A path text of the state mapped to this host; nothing when it cannot be.
std::optional<fs::path> host_path_of(const LaunchEffects& effects, const json::Value* text) {
    if (!is_text(text) || !platform::is_absolute_windows_path(text->as_string())) return std::nullopt;
    try {
        return effects.drives->to_host(text->as_string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the path text names `expected` (a host path) by the Windows rules.
bool names_path(const LaunchEffects& effects, const json::Value* text, const fs::path& expected) {
    if (!is_text(text) || !platform::is_absolute_windows_path(text->as_string())) return false;
    const auto windows = effects.drives->to_windows(expected);
    return windows && platform::path_key(text->as_string()) == platform::path_key(*windows);
}

void check_source_identity(const json::Object& state, const LauncherConfig& config, const LaunchEffects& effects) {
    constexpr const char* INVALID = "Local process routing source identity is invalid.";
    const json::Value* session = member(state, "sessionId");
    const json::Value* files_value = member(state, "files");
    if (!is_text(session) || !is_session_id(session->as_string()) || !files_value || !files_value->is_object()) {
        throw LauncherError(INVALID);
    }
    const json::Object& files_object = files_value->as_object();
    const fs::path directory = session_directory_of(config, effects, session->as_string());
    struct Script {
        const char* path_key;
        const char* digest_key;
        std::string name;
    };
    const Script scripts[] = {
        {"addon", "addonSha256", "mitm_local_route" + std::string(ROUTER_SCRIPT_EXTENSION)},
        {"policy", "policySha256", "local_route_policy" + std::string(ROUTER_SCRIPT_EXTENSION)},
    };
    for (const Script& script : scripts) {
        const json::Value* path_text = member(files_object, script.path_key);
        const json::Value* digest = member(files_object, script.digest_key);
        if (!is_text(path_text) || !is_upper_sha256(digest)) throw LauncherError(INVALID);
        const auto given = host_path_of(effects, path_text);
        if (!given) throw LauncherError(INVALID);
        bool same = false;
        std::string actual;
        try {
            same = same_existing_file(*given, directory / script.name);
            if (same) actual = bounded_file_digest(*given, MAX_ROUTER_SCRIPT_BYTES);
        } catch (...) {
            throw LauncherError("Local process routing source identity is unreadable.");
        }
        if (!same || !crypto::constant_time_equal(actual, digest->as_string())) throw LauncherError(INVALID);
    }
}

void check_router_identity(const json::Object& state, const LaunchEffects& effects) {
    constexpr const char* MISMATCH = "Local process routing executable identity does not match its state.";
    constexpr const char* UNVERIFIED = "Local process routing executable identity could not be verified.";
    const json::Value* router = member(state, "mitmdump");
    bool valid = router && router->is_object();
    const json::Value* pid = valid ? member(router->as_object(), "processId") : nullptr;
    const json::Value* ticks = valid ? member(router->as_object(), "startTimeUtcTicks") : nullptr;
    const json::Value* path = valid ? member(router->as_object(), "executablePath") : nullptr;
    const json::Value* digest = valid ? member(router->as_object(), "executableSha256") : nullptr;
    valid = valid && pid && pid->is_int64() && pid->as_int64() > 0 && pid->as_int64() <= INT32_MAX;
    valid = valid && is_text(ticks) && ticks->as_string().size() == 18 &&
            ticks->as_string().find_first_not_of("0123456789") == std::string::npos;
    valid = valid && is_text(path) && platform::is_absolute_windows_path(path->as_string()) &&
            platform::path_key(path->as_string()) == platform::path_key(effects.pins.router_path);
    valid = valid && is_text(digest) && !effects.pins.router_sha256.empty() &&
            crypto::constant_time_equal(digest->as_string(), effects.pins.router_sha256);
    if (!valid) throw LauncherError("Local process routing executable identity is invalid.");

    const auto image_name = [&](const platform::LiveProcessIdentity& identity) {
        const auto windows = effects.drives->to_windows(identity.image);
        return windows ? platform::path_key(*windows) : std::string();
    };
    const std::string pinned = platform::path_key(effects.pins.router_path);
    const auto live_pid = static_cast<pid_t>(pid->as_int64());
    platform::LiveProcessIdentity first;
    try {
        first = effects.query_live_process(live_pid);
    } catch (...) {
        throw LauncherError(UNVERIFIED);
    }
    if (image_name(first) != pinned || std::to_string(first.start_utc_ticks) != ticks->as_string()) {
        throw LauncherError(MISMATCH);
    }
    std::string actual;
    platform::LiveProcessIdentity second;
    try {
        actual = bounded_file_digest(first.image, MAX_ROUTER_EXECUTABLE_BYTES);
        second = effects.query_live_process(live_pid);
    } catch (...) {
        throw LauncherError(UNVERIFIED);
    }
    if (second.image != first.image || second.start_utc_ticks != first.start_utc_ticks ||
        !crypto::constant_time_equal(actual, effects.pins.router_sha256)) {
        throw LauncherError(MISMATCH);
    }
}

AccountRoutingControl read_account_routing_control(const json::Object& state, const LauncherConfig& config,
                                                   const LaunchEffects& effects) {
    constexpr const char* INVALID = "Local process routing binding control is invalid.";
    check_router_identity(state, effects);
    const json::Value* session = member(state, "sessionId");
    const json::Value* files_value = member(state, "files");
    const json::Value* router = member(state, "mitmdump");
    if (!is_true(member(state, "bindingResetSupported")) || !is_text(session) ||
        !is_session_id(session->as_string()) || !files_value || !files_value->is_object() || !router ||
        !router->is_object()) {
        throw LauncherError("Local process routing binding control is unavailable.");
    }
    AccountRoutingControl control;
    control.session_directory = session_directory_of(config, effects, session->as_string());
    struct ::stat st {};
    if (::lstat(control.session_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw LauncherError(INVALID);
    control.directory_device = st.st_dev;
    control.directory_inode = st.st_ino;
    const json::Object& files_object = files_value->as_object();
    control.ready_path = control.session_directory / "ready.json";
    control.request_path = control.session_directory / "binding-reset.request.json";
    control.ack_path = control.session_directory / "binding-reset.ack.json";
    if (!names_path(effects, member(files_object, "ready"), control.ready_path) ||
        !names_path(effects, member(files_object, "bindingReset"), control.request_path) ||
        !names_path(effects, member(files_object, "bindingResetAck"), control.ack_path)) {
        throw LauncherError(INVALID);
    }
    const auto ready = read_bounded_control_document(control.ready_path);
    if (!ready) throw LauncherError("Local process routing readiness is unavailable.");
    const json::Object& r = *ready;
    const json::Object& router_object = router->as_object();
    const json::Value* active = member(r, "bindingActive");
    const json::Value* generation = member(r, "bindingGeneration");
    const auto same_as = [&](std::string_view key, const json::Value* expected) {
        const json::Value* value = member(r, key);
        return value && expected && *value == *expected;
    };
    const bool valid = is_int_equal(member(r, "schemaVersion"), 1) && active && active->is_bool() && generation &&
                       generation->is_int64() && generation->as_int64() >= 0 &&
                       is_true(member(r, "accountStateBinding")) && is_true(member(r, "bindingResetSupported")) &&
                       text_equals(member(r, "upstream"), config.expected_upstream()) &&
                       same_as("processId", member(router_object, "processId")) &&
                       same_as("processStartUtcTicks", member(router_object, "startTimeUtcTicks")) &&
                       is_text(member(r, "nonceSha256")) && same_as("nonceSha256", member(state, "nonceSha256")) &&
                       same_as("addonSha256", member(files_object, "addonSha256")) &&
                       same_as("policySha256", member(files_object, "policySha256")) &&
                       same_as("selectedHosts", member(state, "selectedHosts"));
    if (!valid) throw LauncherError("Local process routing readiness is invalid.");
    control.binding_active = active->as_bool();
    control.binding_generation = generation->as_int64();
    control.nonce_sha256 = member(r, "nonceSha256")->as_string();
    return control;
}

class BorderlessView final : public BorderlessProcess {
public:
    explicit BorderlessView(std::shared_ptr<GameProcess> game) : game_(std::move(game)) {}
    std::int64_t pid() const override { return game_->pid(); }
    std::optional<int> poll() override { return game_->poll(); }

private:
    std::shared_ptr<GameProcess> game_;
};

}  // namespace

std::string bounded_file_digest(const fs::path& path, std::uint64_t limit) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("open");
    crypto::Sha256 hash;
    std::string chunk(65'536, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read");
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) throw std::runtime_error("too large");
        hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    if (total == 0) throw std::runtime_error("empty");
    return crypto::hex_encode(hash.finish(), crypto::HexCase::upper);
}

std::optional<json::Object> read_bounded_control_document(const fs::path& path) {
    constexpr const char* INVALID = "Local process routing control state is invalid.";
    struct ::stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw LauncherError(INVALID);
    }
    if (!S_ISREG(before.st_mode) || before.st_size < 1 ||
        before.st_size > static_cast<off_t>(MAX_CONTROL_DOCUMENT_BYTES)) {
        throw LauncherError(INVALID);
    }
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) throw LauncherError("Local process routing control state changed while opening.");
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino || opened.st_size != before.st_size) {
        throw LauncherError("Local process routing control state changed while opening.");
    }
    std::string data;
    char buffer[16'384];
    while (data.size() <= MAX_CONTROL_DOCUMENT_BYTES) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LauncherError("Local process routing control state is unreadable.");
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    if (data.size() > MAX_CONTROL_DOCUMENT_BYTES) throw LauncherError("Local process routing control state is too large.");
    if (static_cast<off_t>(data.size()) != opened.st_size) {
        throw LauncherError("Local process routing control state changed while reading.");
    }
    json::Value value;
    try {
        value = json::parse(data);
    } catch (...) {
        throw LauncherError("Local process routing control state is unreadable.");
    }
    if (!value.is_object()) throw LauncherError(INVALID);
    return std::move(value.as_object());
}

void check_routing_state(const LauncherConfig& config, const LaunchEffects& effects,
                         bool require_account_state_binding) {
    const json::Value state = read_routing_state(config, effects);
    if (!state.is_object()) throw LauncherError("Local process routing state is invalid.");
    const json::Object& s = state.as_object();
    if (!is_int_equal(member(s, "schemaVersion"), 1) || !text_equals(member(s, "status"), "running")) {
        throw LauncherError("Local process routing is not ready.");
    }
    if (!text_equals(member(s, "upstream"), config.expected_upstream())) {
        throw LauncherError("Local process routing points at a different compatibility server.");
    }
    if (!is_false(member(s, "systemProxyChanged"))) {
        throw LauncherError("Local process routing state has an incompatible proxy mode.");
    }
    const json::Value* hosts = member(s, "selectedHosts");
    bool all_hosts = hosts && hosts->is_array();
    for (const HostRole role : {HostRole::api, HostRole::engine_api, HostRole::static_content, HostRole::game_server}) {
        if (!all_hosts) break;
        bool found = false;
        for (const auto& entry : hosts->as_array()) {
            if (entry.is_string() && entry.as_string() == effects.hosts.host(role)) found = true;
        }
        all_hosts = found;
    }
    if (!all_hosts) throw LauncherError("Local process routing is missing a required game service host.");
    if (!require_account_state_binding) return;
    if (!is_true(member(s, "accountStateBinding"))) {
        throw LauncherError("Local process routing is not in private account-state mode.");
    }
    check_source_identity(s, config, effects);
    const AccountRoutingControl control = read_account_routing_control(s, config, effects);
    if (control.binding_active) throw LauncherError("Local process routing is still bound to the previous game session.");
}

AccountRoutingControl read_account_routing_control_from_state(const LauncherConfig& config,
                                                              const LaunchEffects& effects) {
    const json::Value state = read_routing_state(config, effects);
    constexpr const char* INVALID = "Local process routing binding control is invalid.";
    if (!state.is_object()) throw LauncherError(INVALID);
    const json::Object& s = state.as_object();
    if (!is_int_equal(member(s, "schemaVersion"), 1) || !text_equals(member(s, "status"), "running") ||
        !text_equals(member(s, "upstream"), config.expected_upstream()) || !is_false(member(s, "systemProxyChanged")) ||
        !is_true(member(s, "accountStateBinding"))) {
        throw LauncherError(INVALID);
    }
    check_source_identity(s, config, effects);
    return read_account_routing_control(s, config, effects);
}

std::shared_ptr<GameProcess> start_game_process(const LauncherConfig& config, const LaunchSession& session,
                                                const LaunchEffects& effects) {
    return start_game_process_with_readiness(
        config, session, [&] { check_routing_state(config, effects, true); }, effects);
}

std::shared_ptr<GameProcess> start_game_process_with_readiness(const LauncherConfig& config,
                                                               const LaunchSession& session,
                                                               const ReadinessCheck& readiness,
                                                               const LaunchEffects& effects) {
    std::shared_ptr<GameLaunchGuard> guard;
    try {
        guard = acquire_game_launch_guard(config.game_launch_guard_file(effects), 0.0, *effects.clock, *effects.sleeper);
    } catch (const GameLaunchBusy&) {
        throw LauncherError("Another preserved game launch is already active.");
    } catch (const GameLaunchGuardError&) {
        throw LauncherError("Exclusive game launch ownership could not be established.");
    }
    std::shared_ptr<GameProcess> game;
    try {
        bool running = false;
        try {
            running = is_game_process_running(effects.scan_processes);
        } catch (const GameLaunchGuardError&) {
            throw LauncherError("The launcher could not safely check for an existing game process.");
        }
        if (running) throw LauncherError("Another preserved game process is already running.");
        verify_supported_install_fast(config, effects);
        readiness();

        std::string uri = build_hunt_uri(session, config.language(), effects.hosts);
        std::vector<std::string> environment;
        for (std::string& entry : effects.process_environment()) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "SteamAppId" || name == "SteamGameId" || name == "SteamOverlayGameId") continue;
            environment.push_back(std::move(entry));
        }
        for (const char* name : {"SteamAppId", "SteamGameId", "SteamOverlayGameId"}) {
            environment.push_back(std::string(name) + "=" + std::string(GAME_STORE_APP_ID));
        }
        std::vector<std::string> argv{(config.game_directory_host(effects) / "Brackmoor.exe").string(),
                                      "/connect:" + uri};
        uri.assign(uri.size(), '\0');
        uri.clear();
        if (config.graphics()) {
            for (std::string& option : config.graphics()->to_argv()) argv.push_back(std::move(option));
        }
        platform::SpawnOptions options;
        options.working_directory = config.game_directory_host(effects);
        options.environment = std::move(environment);
        std::shared_ptr<platform::SpawnedProcess> started;
        try {
            started = effects.start_process(argv, options);
        } catch (...) {
            platform::redact_argument_list(argv, std::string(REDACTED_GAME_ARGUMENT));
            // What the platform said of it (its fixed sentences, never the
            // arguments, which carry the session's credentials).
            if (effects.causes) {
                try {
                    throw;
                } catch (const platform::ChildProcessError& e) {
                    effects.causes->note(std::string("The game process could not be started: ") + e.what() + ".");
                } catch (const std::system_error& e) {
                    effects.causes->note("The game process could not be started: " + e.code().message() + ".");
                } catch (...) {
                }
            }
            throw LauncherError("The preserved game process could not be started.");
        }
        platform::redact_argument_list(argv, std::string(REDACTED_GAME_ARGUMENT));
        try {
            started->redact_arguments(std::string(REDACTED_GAME_ARGUMENT));
        } catch (...) {
        }
        game = std::make_shared<LocalGameProcess>(std::move(started));
    } catch (...) {
        guard->close();
        throw;
    }
    hold_guard_until_process_exit(game, guard, effects.daemons);
    if (config.graphics() && config.graphics()->display_mode() == DisplayMode::BORDERLESS) {
        start_borderless_window_monitor(std::make_shared<BorderlessView>(game),
                                        std::make_shared<WindowServicesBorderlessBackend>(effects.windows),
                                        effects.daemons, *effects.clock, *effects.sleeper);
    }
    return game;
}

}  // namespace brackmoor::launcher
