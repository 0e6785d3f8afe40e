// The one credential-free record of the latest multiplayer host request and
// its file multiplayer-diagnostic-v1.json: a single reason from a closed
// vocabulary, so the file can hold nothing about the player.
#pragma once

#include <array>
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

class MultiplayerDiagnosticsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t MULTIPLAYER_DIAGNOSTICS_VERSION = 1;
inline constexpr std::size_t MAX_MULTIPLAYER_DIAGNOSTICS_BYTES = 1024;
inline constexpr std::string_view MULTIPLAYER_DIAGNOSTICS_RELATIVE_PATH =
    "BrackmoorVeltaneVessaline\\launcher\\multiplayer-diagnostic-v1.json";

enum class MultiplayerDiagnosticReason {
    start_accepted,
    start_unavailable,
    start_signed_out,
    start_form_invalid,
    start_fields_invalid,
    start_selector_invalid,
    start_settings_invalid,
    start_authorization_invalid,
    start_relay_invalid,
    start_pending_invalid,
    start_invalid,
    start_internal_unavailable,
};

// Every reason in vocabulary order, and its text ("start.accepted" ...).
inline constexpr std::array<MultiplayerDiagnosticReason, 12> MULTIPLAYER_DIAGNOSTIC_REASONS = {
    MultiplayerDiagnosticReason::start_accepted,          MultiplayerDiagnosticReason::start_unavailable,
    MultiplayerDiagnosticReason::start_signed_out,        MultiplayerDiagnosticReason::start_form_invalid,
    MultiplayerDiagnosticReason::start_fields_invalid,    MultiplayerDiagnosticReason::start_selector_invalid,
    MultiplayerDiagnosticReason::start_settings_invalid,  MultiplayerDiagnosticReason::start_authorization_invalid,
    MultiplayerDiagnosticReason::start_relay_invalid,     MultiplayerDiagnosticReason::start_pending_invalid,
    MultiplayerDiagnosticReason::start_invalid,           MultiplayerDiagnosticReason::start_internal_unavailable,
};
std::string_view reason_text(MultiplayerDiagnosticReason reason) noexcept;
// The reason of exactly that text; "invalid multiplayer diagnostic reason"
// otherwise.
MultiplayerDiagnosticReason parse_multiplayer_diagnostic_reason(std::string_view text);

class MultiplayerDiagnosticSnapshot {
public:
    explicit MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason reason_code);
    // An object with exactly `reasonCode` holding one of the reason texts.
    static MultiplayerDiagnosticSnapshot from_payload(const json::Value& payload);
    json::Value to_payload() const;

    MultiplayerDiagnosticReason reason_code() const noexcept { return reason_code_; }
    bool operator==(const MultiplayerDiagnosticSnapshot&) const noexcept = default;

private:
    MultiplayerDiagnosticReason reason_code_;
};

std::string encode_multiplayer_diagnostic(const MultiplayerDiagnosticSnapshot& snapshot);
MultiplayerDiagnosticSnapshot decode_multiplayer_diagnostic(std::string_view data);

std::filesystem::path default_multiplayer_diagnostics_path(
    const platform::Environment& environment, const platform::DriveMapper& drives,
    const std::optional<std::string>& local_app_data = std::nullopt);

// Nothing when the file does not exist.
std::optional<MultiplayerDiagnosticSnapshot> load_multiplayer_diagnostic(const std::filesystem::path& path);
// Replaces the file atomically (folder 0700, file 0600).
void save_multiplayer_diagnostic(const std::filesystem::path& path, const MultiplayerDiagnosticSnapshot& snapshot);

}  // namespace brackmoor::launcher
