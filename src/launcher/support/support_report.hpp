// The support report: a small versioned document of the launcher's coarse
// state, built only from fixed vocabularies, so it has no place for an
// identity, a credential, an origin, a path or a raw error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "launcher/launch/launch_diagnostics.hpp"

namespace brackmoor::launcher {

// ---- Vocabularies ------------------------------------------------------------
// Only a member's wire text is ever written.

enum class LauncherMode { SOURCE, FROZEN };
enum class HomeAccountState { GUEST, WORKING, SIGNED_IN, ATTENTION };
enum class HomeInstallState { UNVERIFIED, CHECKING, FAST_MATCH, VERIFIED, ATTENTION };
enum class HomeServiceState { UNKNOWN, CHECKING, READY, ATTENTION };
enum class HomePrivateServiceState { UNKNOWN, CHECKING, READY, UNAVAILABLE };
enum class SupportLaunchAvailability { ABSENT, UNAVAILABLE, AVAILABLE };
enum class SupportLaunchStage { SESSION_RECEIVED, PROCESS_STARTED, PROCESS_EXITED, FINALIZED };
enum class SupportDurationBand { NOT_OBSERVED, UNDER_TEN_SECONDS, TEN_SECONDS_OR_MORE, UNAVAILABLE };
enum class SupportReturnCodeClass { NOT_OBSERVED, ZERO, NONZERO, UNAVAILABLE };
enum class SupportCleanupOutcome { PENDING, SUCCEEDED, FAILED };

// The wire text of a member; empty for a value outside the enumeration.
std::string_view to_string(LauncherMode value) noexcept;
std::string_view to_string(HomeAccountState value) noexcept;
std::string_view to_string(HomeInstallState value) noexcept;
std::string_view to_string(HomeServiceState value) noexcept;
std::string_view to_string(HomePrivateServiceState value) noexcept;
std::string_view to_string(SupportLaunchAvailability value) noexcept;
std::string_view to_string(SupportLaunchStage value) noexcept;
std::string_view to_string(SupportDurationBand value) noexcept;
std::string_view to_string(SupportReturnCodeClass value) noexcept;
std::string_view to_string(SupportCleanupOutcome value) noexcept;

// The member of vocabulary E whose wire text is `text`; nothing for any other
// text (a text of another vocabulary included).
template <class E>
std::optional<E> from_wire_text(std::string_view text) noexcept;

// Whether the value is a member of its enumeration (a cast can make others).
template <class E>
bool is_member(E value) noexcept {
    return !to_string(value).empty();
}

// ---- Report ------------------------------------------------------------------

inline constexpr std::int64_t SUPPORT_REPORT_SCHEMA_VERSION = 1;
inline constexpr std::string_view SUPPORT_REPORT_KIND = "brackmoor-veltane-vessaline-launcher-support";
inline constexpr std::size_t MAX_SUPPORT_REPORT_BYTES = 4'096;
inline constexpr std::size_t MAX_SUPPORT_REPORT_PATH_CHARS = 32'767;

// The one error of the report: a fixed sentence, never a path, a byte or a
// state value.
class SupportReportError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The coarse state of the latest launch: no time, duration, code or raw
// detail. "available" holds all four details, coherent; the other two none.
class SupportLaunchSummary {
public:
    SupportLaunchSummary(SupportLaunchAvailability availability, std::optional<SupportLaunchStage> terminal_stage,
                         std::optional<SupportDurationBand> duration_band,
                         std::optional<SupportReturnCodeClass> return_code_class,
                         std::optional<SupportCleanupOutcome> cleanup_outcome);
    static SupportLaunchSummary absent();
    static SupportLaunchSummary unavailable();
    // An "available" summary of a valid diagnostic; anything it cannot
    // project is "launch diagnostic is not reportable".
    static SupportLaunchSummary from_diagnostic(const LaunchDiagnosticSnapshot& snapshot);

    SupportLaunchAvailability availability() const noexcept { return availability_; }
    const std::optional<SupportLaunchStage>& terminal_stage() const noexcept { return terminal_stage_; }
    const std::optional<SupportDurationBand>& duration_band() const noexcept { return duration_band_; }
    const std::optional<SupportReturnCodeClass>& return_code_class() const noexcept { return return_code_class_; }
    const std::optional<SupportCleanupOutcome>& cleanup_outcome() const noexcept { return cleanup_outcome_; }

    // The five-key "latestLaunch" object.
    json::Value to_payload() const;
    bool operator==(const SupportLaunchSummary&) const = default;

private:
    SupportLaunchAvailability availability_;
    std::optional<SupportLaunchStage> terminal_stage_;
    std::optional<SupportDurationBand> duration_band_;
    std::optional<SupportReturnCodeClass> return_code_class_;
    std::optional<SupportCleanupOutcome> cleanup_outcome_;
};

// The complete input of a version-1 report. Which states it holds is the
// caller's decision.
class SupportReportSnapshot {
public:
    SupportReportSnapshot(LauncherMode launcher_mode, HomeAccountState account_state, HomeInstallState install_state,
                          HomeServiceState local_runtime_state, HomePrivateServiceState private_service_state,
                          SupportLaunchSummary latest_launch);

    LauncherMode launcher_mode() const noexcept { return launcher_mode_; }
    HomeAccountState account_state() const noexcept { return account_state_; }
    HomeInstallState install_state() const noexcept { return install_state_; }
    HomeServiceState local_runtime_state() const noexcept { return local_runtime_state_; }
    HomePrivateServiceState private_service_state() const noexcept { return private_service_state_; }
    const SupportLaunchSummary& latest_launch() const noexcept { return latest_launch_; }

    // The five-key document object.
    json::Value to_payload() const;
    bool operator==(const SupportReportSnapshot&) const = default;

private:
    LauncherMode launcher_mode_;
    HomeAccountState account_state_;
    HomeInstallState install_state_;
    HomeServiceState local_runtime_state_;
    HomePrivateServiceState private_service_state_;
    SupportLaunchSummary latest_launch_;
};

// Canonical bytes: sorted keys, no white space, ASCII escapes, one final
// line feed; 1 to 4,096 bytes. The same snapshot always gives the same bytes.
std::string encode_support_report(const SupportReportSnapshot& report);
// Accepts only what encode_support_report writes.
SupportReportSnapshot decode_support_report(std::string_view data);
// Writes the canonical bytes as a new file (0600) at an absolute ".json"
// path whose every folder is direct; an existing file is never replaced and
// a failed export leaves no file of its own.
void export_support_report(const std::filesystem::path& path, const SupportReportSnapshot& report);
// Whether the path may name a new export file: a non-empty absolute path
// without NUL or a ".." component, of at most 32,767 characters, whose final
// name has the last extension `extension` (".json", in any case) and is a
// name Windows can hold (no trailing space or full stop, none of <>:"/\|?*
// or a control character, no device name before its first full stop).
bool is_valid_export_destination(const std::filesystem::path& path, std::string_view extension);

// Encodes and decodes a fixed snapshot; writes nothing.
void verify_support_report_contract();

}  // namespace brackmoor::launcher
