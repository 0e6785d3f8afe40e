// The one observation of the latest game launch, its file
// launch-diagnostic-v1.json and the sentence the UI shows for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

class LaunchDiagnosticsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t MAX_RECORDED_DURATION_MILLISECONDS = 604'800'000;
inline constexpr std::int64_t EARLY_EXIT_THRESHOLD_MILLISECONDS = 10'000;
inline constexpr std::size_t MAX_LAUNCH_DIAGNOSTICS_BYTES = 4096;
inline constexpr std::int64_t LAUNCH_DIAGNOSTICS_VERSION = 1;
inline constexpr std::string_view LAUNCH_DIAGNOSTIC_FILE_NAME = "launch-diagnostic-v1.json";
inline constexpr std::string_view LAUNCH_DIAGNOSTICS_RELATIVE_PATH =
    "BrackmoorVeltaneVessaline\\launcher\\launch-diagnostic-v1.json";
// What the page is told of a record that is there but cannot be read: never
// "nothing recorded", which it does not know.
inline constexpr std::string_view UNREADABLE_LAUNCH_DIAGNOSTIC_TEXT =
    "Latest community launch: its record could not be read.";

struct LaunchDiagnosticFields {
    std::optional<std::string> session_received_at_utc{};
    std::optional<std::string> process_started_at_utc{};
    std::optional<std::string> process_exited_at_utc{};
    std::optional<std::int64_t> duration_milliseconds{};
    std::string duration_band = "not-observed";
    std::string return_code_class = "not-observed";
    std::string cleanup_outcome = "pending";
    std::string terminal_stage = "session-received";
};

class LaunchDiagnosticSnapshot {
public:
    // Validates; LaunchDiagnosticsError with the first broken rule.
    explicit LaunchDiagnosticSnapshot(LaunchDiagnosticFields fields);
    // An object with exactly the eight camel-case keys.
    static LaunchDiagnosticSnapshot from_payload(const json::Value& payload);
    json::Value to_payload() const;

    const LaunchDiagnosticFields& fields() const noexcept { return fields_; }
    bool operator==(const LaunchDiagnosticSnapshot& other) const noexcept;

private:
    LaunchDiagnosticFields fields_;
};

struct LaunchDiagnosticPresentation {
    // Validates: message of 1..512 printable characters, a known tone;
    // else "invalid launch diagnostic presentation".
    LaunchDiagnosticPresentation(std::string message, std::string tone);
    std::string message;
    std::string tone;
};

// YYYY-MM-DDTHH:MM:SSZ of the instant, the fraction dropped.
std::string utc_seconds(std::chrono::sys_time<std::chrono::microseconds> instant);
// A local date-time with its offset from UTC.
std::string utc_seconds(std::chrono::local_time<std::chrono::microseconds> local, std::chrono::minutes utc_offset);

std::string encode_launch_diagnostic(const LaunchDiagnosticSnapshot& snapshot);
LaunchDiagnosticSnapshot decode_launch_diagnostic(std::string_view data);

std::filesystem::path default_launch_diagnostics_path(const platform::Environment& environment,
                                                      const platform::DriveMapper& drives,
                                                      const std::optional<std::string>& local_app_data = std::nullopt);

// Nothing when the file does not exist.
std::optional<LaunchDiagnosticSnapshot> load_launch_diagnostic(const std::filesystem::path& path);
void save_launch_diagnostic(const std::filesystem::path& path, const LaunchDiagnosticSnapshot& snapshot);

LaunchDiagnosticPresentation present_launch_diagnostic(const std::optional<LaunchDiagnosticSnapshot>& snapshot);
// The presentation of the record saved at `path`, as the page's launch status
// shows it; a record that cannot be read is said as such (tone "warning").
LaunchDiagnosticPresentation present_saved_launch_diagnostic(const std::filesystem::path& path);

}  // namespace brackmoor::launcher
