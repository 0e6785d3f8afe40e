#include "launcher/launch/core/launch_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/install_verification.hpp"
#include "launcher/launch/package_payload.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

// Which of the game's files the check found wrong (the manifest's own
// names), and what makes it right.
std::string install_mismatch_cause(const InstallVerificationReport& report) {
    if (report.issues().empty()) {
        return "The check of the game's files did not complete. Choose Play again.";
    }
    const FileIssue& first = report.issues().front();
    std::string cause = "The game file " + first.relative_path;
    switch (first.disposition) {
        case FileDisposition::missing: cause += " is missing"; break;
        case FileDisposition::wrong_type: cause += " is not a file"; break;
        case FileDisposition::wrong_length:
        case FileDisposition::wrong_hash: cause += " differs from the supported build"; break;
        case FileDisposition::unreadable: cause += " cannot be read"; break;
        case FileDisposition::changed_during_read: cause += " changed while it was checked"; break;
    }
    const std::size_t others = report.issues().size() - 1 + report.omitted_issue_count();
    if (others > 0) cause += " (and " + std::to_string(others) + (others == 1 ? " other file)" : " other files)");
    return cause + ". Restore the game's files (repair or reinstall the game), then choose Play again.";
}

constexpr const char* PATH_INVALID = "A launcher filesystem path is invalid.";

bool path_text_ok(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const auto count = utf8::code_point_count(text);
    return count && *count <= MAX_LAUNCHER_PATH_CHARS;
}

// Absolute, normalised, case-folded components (Windows compares paths
// without case).
std::vector<std::string> folded_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        const std::string text = part.string();
        if (text.empty()) continue;
        parts.push_back(text::casefold(text));
    }
    return parts;
}

bool overlaps(const fs::path& a, const fs::path& b) {
    const auto left = folded_components(a);
    const auto right = folded_components(b);
    const std::size_t shorter = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < shorter; ++i) {
        if (left[i] != right[i]) return false;
    }
    return true;
}

fs::path resolve_existing_links(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) throw LauncherError(PATH_INVALID);
    return resolved;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -1 : MAX_HEALTH_BODY_BYTES + 1;
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return text.front() == '-' ? -value : value;
}

}  // namespace

bool is_language_code(std::string_view text) noexcept {
    return text.size() == 5 && text[0] >= 'a' && text[0] <= 'z' && text[1] >= 'a' && text[1] <= 'z' &&
           text[2] == '_' && text[3] >= 'A' && text[3] <= 'Z' && text[4] >= 'A' && text[4] <= 'Z';
}

LauncherConfig LauncherConfig::default_config(const LaunchEffects& effects) {
    try {
        const RuntimeLayout layout = effects.layout();
        LauncherConfigFields fields;
        fields.repository_root = layout.resource_root();
        fields.packaged_resources = layout.frozen();
        return LauncherConfig(std::move(fields));
    } catch (...) {
        throw LauncherError("The launcher resource directory is unavailable.");
    }
}

std::string LauncherConfig::game_executable() const {
    std::string path = fields_.game_directory;
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path + "\\Brackmoor.exe";
}

fs::path LauncherConfig::launch_helper() const { return fields_.repository_root / "tools" / "start-local-game.ps1"; }

std::string LauncherConfig::health_url() const { return expected_upstream() + "/health"; }

std::string LauncherConfig::expected_upstream() const {
    return "http://127.0.0.1:" + std::to_string(fields_.compatibility_server_port);
}

fs::path LauncherConfig::local_app_data_base(const LaunchEffects& effects) const {
    const std::optional<std::string> base =
        fields_.local_app_data ? fields_.local_app_data : effects.environment->get("LOCALAPPDATA");
    if (!base || base->empty()) throw LauncherError("LOCALAPPDATA is unavailable, so launcher state cannot be used.");
    if (!path_text_ok(*base) || !platform::is_absolute_windows_path(*base)) {
        throw LauncherError("The launcher state directory is invalid.");
    }
    fs::path mapped;
    try {
        mapped = effects.drives->to_host(*base);
    } catch (const std::exception&) {
        throw LauncherError("The launcher state directory is invalid.");
    }
    return resolve_existing_links(mapped);
}

fs::path LauncherConfig::game_directory_host(const LaunchEffects& effects) const {
    try {
        return effects.drives->to_host(fields_.game_directory);
    } catch (const std::exception&) {
        throw LauncherError(PATH_INVALID);
    }
}

void LauncherConfig::validate_user_data_boundary(const LaunchEffects& effects) const {
    const fs::path state_root = local_app_data_base(effects) / "BrackmoorVeltaneVessaline";
    ensure_launcher_owned_path_outside_game(state_root, game_directory_host(effects));
}

fs::path LauncherConfig::routing_state_file(const LaunchEffects& effects) const {
    validate_user_data_boundary(effects);
    return local_app_data_base(effects) / "BrackmoorVeltaneVessaline" / "routing" / "routing-state.json";
}

fs::path LauncherConfig::game_launch_guard_file(const LaunchEffects& effects) const {
    validate_user_data_boundary(effects);
    return local_app_data_base(effects) / "BrackmoorVeltaneVessaline" / "launcher" / "one-game-v1.lock";
}

void LauncherConfig::validate(const LaunchEffects& effects) const {
    if (!path_text_ok(fields_.repository_root.native()) || !path_text_ok(fields_.game_directory)) {
        throw LauncherError(PATH_INVALID);
    }
    if (!fields_.repository_root.is_absolute()) throw LauncherError("The repository path must be absolute.");
    if (!platform::is_absolute_windows_path(fields_.game_directory)) {
        throw LauncherError("The game directory must be absolute.");
    }
    validate_user_data_boundary(effects);
    if (fields_.compatibility_server_port < 1024 || fields_.compatibility_server_port > 65535) {
        throw LauncherError("The compatibility-server port must be between 1024 and 65535.");
    }
    if (!is_language_code(fields_.language)) throw LauncherError("The language must use the form en_US.");
    if (fields_.packaged_resources) {
        try {
            verify_package_payload(fields_.repository_root, effects.pins.package_payload_sha256);
        } catch (...) {
            throw LauncherError("The packaged launcher resources failed integrity validation.");
        }
    }
}

void ensure_launcher_owned_path_outside_game(const fs::path& target, const fs::path& game) {
    for (const fs::path* path : {&target, &game}) {
        if (!path_text_ok(path->native()) || !path->is_absolute()) throw LauncherError(PATH_INVALID);
    }
    const bool given = overlaps(target, game);
    const bool resolved = overlaps(resolve_existing_links(target), resolve_existing_links(game));
    if (given || resolved) throw LauncherError("A launcher-owned path overlaps the selected game directory.");
}

std::string build_hunt_uri(const LaunchSession& session, std::string_view language, const FirstPartyHosts& hosts) {
    if (!is_language_code(language)) throw LauncherError("The language must use the form en_US.");
    std::string uri = "hunt://";
    uri += hosts.host(HostRole::game_server);
    uri += "/" + session.session() + "/lang/";
    uri += language;
    uri += "/access_token/" + session.access_token() + "/refresh_token/" + session.refresh_token();
    return uri;
}

void verify_supported_install_fast(const LauncherConfig& config, const LaunchEffects& effects) {
    config.validate(effects);
    std::optional<InstallVerificationReport> report;
    try {
        if (effects.pins.install_manifest_sha256.empty()) throw LauncherError("no pin");
        const InstallManifest manifest = load_install_manifest(config.repository_root() / BUNDLED_MANIFEST_NAME,
                                                               effects.pins.install_manifest_sha256);
        report = verify_install(*effects.drives, config.game_directory(), manifest, VerificationMode::FAST);
    } catch (...) {
        throw LauncherError("The preserved client build could not be verified.");
    }
    if (report->matches()) return;
    if (effects.causes) effects.causes->note(install_mismatch_cause(*report));
    throw LauncherError("The selected game directory does not match the supported preserved build.");
}

void verify_game_binary(const LauncherConfig& config, const LaunchEffects& effects) {
    config.validate(effects);
    const fs::path executable = config.game_directory_host(effects) / "Brackmoor.exe";
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec)) throw LauncherError("The preserved Brackmoor.exe was not found.");
    std::string digest;
    try {
        files::Fd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throw std::runtime_error("open");
        crypto::Sha256 hash;
        std::string chunk(1 << 20, '\0');
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("read");
            if (n == 0) break;
            hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        }
        digest = crypto::hex_encode(hash.finish(), crypto::HexCase::upper);
    } catch (...) {
        throw LauncherError("The preserved Brackmoor.exe could not be verified.");
    }
    const std::string& expected = effects.pins.expected_game_sha256;
    if (expected.empty() || text::casefold(expected) != text::casefold(digest)) {
        throw LauncherError("Brackmoor.exe does not match the preserved supported build.");
    }
}

void check_server_health(const LauncherConfig& config, const LaunchEffects& effects) {
    config.validate(effects);
    PrivateRequest request;
    request.method = "GET";
    request.url = config.health_url();
    request.headers = {{"Accept", "application/json"}};
    request.read_limit = MAX_HEALTH_BODY_BYTES + 1;
    PrivateResponse response;
    try {
        response = effects.opener(request, 3.0);
    } catch (const PrivateHttpError&) {
        throw LauncherError("The compatibility server health check failed.");
    } catch (...) {
        throw LauncherError("The local compatibility server is not reachable.");
    }
    if (response.status != 200) throw LauncherError("The compatibility server health check failed.");
    for (const std::string& value : response.header_values("Content-Length")) {
        const auto length = parse_signed(text::strip(value));
        if (!length) throw LauncherError("The compatibility server returned invalid HTTP metadata.");
        if (*length < 0 || *length > static_cast<std::int64_t>(MAX_HEALTH_BODY_BYTES)) {
            throw LauncherError("The compatibility server health response is too large.");
        }
    }
    if (response.body.size() > MAX_HEALTH_BODY_BYTES) {
        throw LauncherError("The compatibility server health response is too large.");
    }
    json::Value body;
    try {
        body = json::parse(response.body);
    } catch (...) {
        throw LauncherError("The compatibility server health response is invalid.");
    }
    const json::Value* service = body.is_object() ? body.find("service") : nullptr;
    const json::Value* status = body.is_object() ? body.find("status") : nullptr;
    if (!service || !status || !service->is_string() || service->as_string() != "brackmoor-veltane-compat" ||
        !status->is_string() || status->as_string() != "ok") {
        throw LauncherError("The loopback service is not the expected compatibility server.");
    }
}

}  // namespace brackmoor::launcher
