#include "launcher/launch/windows_elevation.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>

#include "platform/child_process.hpp"

namespace brackmoor::launcher {

namespace {

constexpr const char* SID_UNQUERYABLE = "The launcher user SID could not be queried.";
constexpr const char* SID_INVALID = "The launcher user SID is invalid.";
constexpr const char* TOKEN_UNQUERYABLE = "The launcher elevation token could not be queried.";
constexpr const char* COMMAND_INVALID = "The elevated router command is invalid.";
constexpr const char* EXECUTABLE_UNAVAILABLE = "The elevated router executable is unavailable.";
constexpr const char* NOT_ELEVATED = "The launcher must already be elevated before routing starts.";
constexpr const char* NOT_STARTED = "The elevated router command could not be started.";
constexpr const char* NOT_WAITED = "The elevated router command could not be waited.";
constexpr const char* KILL_FAILED = "The timed-out elevated router command could not be terminated.";
constexpr const char* KILL_UNPROVEN = "The timed-out elevated router command did not terminate.";
constexpr const char* TIMED_OUT = "The elevated router command timed out.";

constexpr auto KILL_PROOF_WAIT = std::chrono::milliseconds(5'000);

}  // namespace

bool is_sid_text(std::string_view text) {
    static const std::regex form("S-1-[0-9]+(-[0-9]+){1,15}");
    return text.size() <= MAX_SID_CHARS && std::regex_match(text.begin(), text.end(), form);
}

std::string current_windows_user_sid(const platform::TokenQuery& token) {
    std::string sid;
    try {
        sid = token.user_sid();
    } catch (const platform::TokenQueryError&) {
        throw ElevationError(SID_UNQUERYABLE);
    }
    if (!is_sid_text(sid)) throw ElevationError(SID_INVALID);
    return sid;
}

bool current_process_is_elevated(const platform::TokenQuery& token) {
    try {
        return token.elevated();
    } catch (const platform::TokenQueryError&) {
        throw ElevationError(TOKEN_UNQUERYABLE);
    }
}

int run_elevated_command(const std::vector<std::string>& command, double timeout_seconds,
                         const platform::TokenQuery& token) {
    if (command.empty() || !std::isfinite(timeout_seconds) || timeout_seconds < 1.0 || timeout_seconds > 600.0) {
        throw ElevationError(COMMAND_INVALID);
    }
    for (const std::string& element : command) {
        if (element.find('\0') != std::string::npos) throw ElevationError(COMMAND_INVALID);
    }
    const std::filesystem::path executable(command.front());
    std::error_code error;
    if (!executable.is_absolute() || !std::filesystem::is_regular_file(executable, error)) {
        throw ElevationError(EXECUTABLE_UNAVAILABLE);
    }
    if (!current_process_is_elevated(token)) throw ElevationError(NOT_ELEVATED);

    platform::ChildSpawnOptions options;
    options.working_directory = executable.parent_path();
    // A timed-out run ends with everything it started in its group.
    options.new_process_group = true;
    std::optional<platform::PidfdProcess> process;
    try {
        process.emplace(platform::PidfdProcess::spawn(command, options));
    } catch (const platform::ChildProcessError&) {
        throw ElevationError(NOT_STARTED);
    }
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_seconds * 1000.0)));
    std::optional<int> code;
    try {
        code = process->wait_for(timeout);
    } catch (const platform::ChildProcessError&) {
        throw ElevationError(NOT_WAITED);
    }
    if (code) return *code;
    try {
        process->kill_group();
    } catch (const platform::ChildProcessError&) {
        throw ElevationError(KILL_FAILED);
    }
    std::optional<int> ended;
    try {
        ended = process->wait_for(KILL_PROOF_WAIT);
    } catch (const platform::ChildProcessError&) {
        ended.reset();
    }
    if (!ended) throw ElevationError(KILL_UNPROVEN);
    throw ElevationError(TIMED_OUT);
}

}  // namespace brackmoor::launcher
