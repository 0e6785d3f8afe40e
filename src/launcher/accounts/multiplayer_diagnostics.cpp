/*
 * Keeps one multiplayer start outcome as a small versioned record file and reads it back. Saving
 * goes from snapshot to a one-key JSON object to an encoded document; loading takes the reverse
 * path and checks each layer. The text table ties enum values to their stored strings in both
 * directions. Calls into the shared record-file helpers go through as_record_error with this
 * module's error type.
 */
#include "launcher/accounts/multiplayer_diagnostics.hpp"

#include "launcher/launch/core/record_file.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RECORD_NOUN = "multiplayer diagnostic";

// The position is the enum's numeric value and also the index into MULTIPLAYER_DIAGNOSTIC_REASONS,
// so all three must keep the same order. The strings are what gets stored, so changing one makes
// records holding the old text unreadable.
constexpr std::array<std::string_view, 12> REASON_TEXTS = {
    "start.accepted",         "start.unavailable",      "start.signed-out",
    "start.form-invalid",     "start.fields-invalid",   "start.selector-invalid",
    "start.settings-invalid", "start.authorization-invalid", "start.relay-invalid",
    "start.pending-invalid",  "start.invalid",          "start.internal-unavailable",
};

[[noreturn]] void refuse(const char* sentence) { throw MultiplayerDiagnosticsError(sentence); }

}  // namespace

std::string_view reason_text(MultiplayerDiagnosticReason reason) noexcept {
    // There is no range check here, so the value must be below 12. The snapshot constructor
    // enforces that for stored reasons.
    return REASON_TEXTS[static_cast<std::size_t>(reason)];
}

// Matches the exact text, including case; an unknown reason throws instead of falling back to a
// default.
MultiplayerDiagnosticReason parse_multiplayer_diagnostic_reason(std::string_view text) {
    for (std::size_t i = 0; i < REASON_TEXTS.size(); ++i) {
        if (REASON_TEXTS[i] == text) return MULTIPLAYER_DIAGNOSTIC_REASONS[i];
    }
    refuse("invalid multiplayer diagnostic reason");
}

MultiplayerDiagnosticSnapshot::MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason reason_code)
    : reason_code_(reason_code) {
    // Catches integers cast to the enum from outside the table; a negative one turns into a huge
    // size_t and fails too.
    if (static_cast<std::size_t>(reason_code) >= REASON_TEXTS.size()) refuse("invalid multiplayer diagnostic reason");
}

MultiplayerDiagnosticSnapshot MultiplayerDiagnosticSnapshot::from_payload(const json::Value& payload) {
    // Exactly one key is allowed, so an object with an additional field is refused, not silently
    // trimmed.
    if (!payload.is_object() || payload.as_object().size() != 1 || !payload.as_object().contains("reasonCode")) {
        refuse("invalid multiplayer diagnostic object");
    }
    const json::Value& code = payload.at("reasonCode");
    if (!code.is_string()) refuse("invalid multiplayer diagnostic reason");
    return MultiplayerDiagnosticSnapshot(parse_multiplayer_diagnostic_reason(code.as_string()));
}

json::Value MultiplayerDiagnosticSnapshot::to_payload() const {
    return json::Object{{"reasonCode", std::string(reason_text(reason_code_))}};
}

std::string encode_multiplayer_diagnostic(const MultiplayerDiagnosticSnapshot& snapshot) {
    const json::Value payload = snapshot.to_payload();
    return as_record_error<MultiplayerDiagnosticsError>([&] {
        return encode_record_document(payload, MULTIPLAYER_DIAGNOSTICS_VERSION, MAX_MULTIPLAYER_DIAGNOSTICS_BYTES,
                                      RECORD_NOUN);
    });
}

MultiplayerDiagnosticSnapshot decode_multiplayer_diagnostic(std::string_view data) {
    // Only the decoding runs inside as_record_error; from_payload's own refusals are already
    // MultiplayerDiagnosticsError.
    return MultiplayerDiagnosticSnapshot::from_payload(as_record_error<MultiplayerDiagnosticsError>([&] {
        return decode_record_document(data, MULTIPLAYER_DIAGNOSTICS_VERSION, MAX_MULTIPLAYER_DIAGNOSTICS_BYTES,
                                      RECORD_NOUN);
    }));
}

fs::path default_multiplayer_diagnostics_path(const platform::Environment& environment,
                                              const platform::DriveMapper& drives,
                                              const std::optional<std::string>& local_app_data) {
    return as_record_error<MultiplayerDiagnosticsError>([&] {
        return record_file_path("multiplayer-diagnostic-v1.json", RECORD_NOUN, local_app_data, environment, drives);
    });
}

std::optional<MultiplayerDiagnosticSnapshot> load_multiplayer_diagnostic(const fs::path& path) {
    const std::optional<std::string> bytes = as_record_error<MultiplayerDiagnosticsError>(
        [&] { return read_record_file(path, RECORD_NOUN, MAX_MULTIPLAYER_DIAGNOSTICS_BYTES); });
    // No bytes from the reader means no record, which is not an error. Bytes that are present but
    // do not decode throw.
    if (!bytes) return std::nullopt;
    return decode_multiplayer_diagnostic(*bytes);
}

void save_multiplayer_diagnostic(const fs::path& path, const MultiplayerDiagnosticSnapshot& snapshot) {
    // The encoder is handed over as a callback, so save_record_file decides when it runs, and an
    // encoding error surfaces from within that call.
    as_record_error<MultiplayerDiagnosticsError>(
        [&] { save_record_file(path, RECORD_NOUN, [&] { return encode_multiplayer_diagnostic(snapshot); }); });
}

}  // namespace brackmoor::launcher
