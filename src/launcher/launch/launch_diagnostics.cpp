/*
 * Checks, stores and words one observation of a game launch. The snapshot constructor refuses
 * fields that contradict each other, so code holding a snapshot, present_launch_diagnostic above
 * all, can lean on the combinations it lets through. Saving goes from snapshot to payload to
 * record document to file; loading runs the same path backwards and ends in the same constructor,
 * so an edited file meets the same rules as a fresh observation. The record-file helpers are
 * called through as_record_error with LaunchDiagnosticsError, the one type that
 * present_saved_launch_diagnostic catches. No state is kept between calls.
 */
#include "launcher/launch/launch_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "launcher/launch/core/record_file.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view RECORD_NOUN = "launch diagnostic";

// "not-observed" says that no exit was seen, "unavailable" that an exit was seen but its value is
// not known. Bands and return-code classes both carry the two words, and the snapshot constructor
// treats them differently.
constexpr std::array<std::string_view, 4> BANDS = {"unavailable", "not-observed", "under-10-seconds",
                                                   "10-seconds-or-more"};
constexpr std::array<std::string_view, 4> CLASSES = {"zero", "nonzero", "unavailable", "not-observed"};
constexpr std::array<std::string_view, 3> CLEANUPS = {"failed", "pending", "succeeded"};
constexpr std::array<std::string_view, 4> STAGES = {"finalized", "process-exited", "process-started",
                                                    "session-received"};
constexpr std::array<std::string_view, 5> TONES = {"info", "error", "neutral", "success", "warning"};
// The exact key set of a payload. to_payload and from_payload spell the same names out again, so a
// key changed here alone makes from_payload refuse what to_payload wrote.
constexpr std::array<std::string_view, 8> KEYS = {"sessionReceivedAtUtc", "processStartedAtUtc",
                                                  "processExitedAtUtc",   "durationMilliseconds",
                                                  "durationBand",         "returnCodeClass",
                                                  "cleanupOutcome",       "terminalStage"};

[[noreturn]] void refuse(const char* sentence) { throw LaunchDiagnosticsError(sentence); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Reads `count` characters from `at` as a decimal number, or gives -1 at the first one that is not
// a digit. It checks no bounds: the caller must know that the text is long enough.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Accepts one fixed-width form, such as 2024-02-29T08:05:00Z. There is no fraction, no numeric
// offset and no leap second, since a second of 60 is refused.
bool is_utc_time_text(std::string_view text) {
    // The length test must stay first: the fixed positions read after it, here and in digits,
    // exist only in a text of 20 characters.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (year < 1 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A month or day of 00 passes the sign tests above and is caught here, as is a day its month
    // lacks: 2023-02-29 is refused, 2024-02-29 is not.
    return date.ok();
}

void check_time(const std::optional<std::string>& value, const char* sentence) {
    if (value && !is_utc_time_text(*value)) refuse(sentence);
}

// Comparing the texts gives time order because is_utc_time_text has already held both to the same
// zero-padded width, largest unit first. Equal times are not out of order, and a missing time is
// never before or after another.
bool before(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a < *b;
}

// Each time's form, then their order: the first checks of a snapshot.
void check_times(const LaunchDiagnosticFields& f) {
    check_time(f.session_received_at_utc, "invalid session_received_at_utc");
    check_time(f.process_started_at_utc, "invalid process_started_at_utc");
    check_time(f.process_exited_at_utc, "invalid process_exited_at_utc");
    // The last comparison matters when the start time is missing: the first two then say nothing,
    // and an exit earlier than the session would slip through.
    if (before(f.process_started_at_utc, f.session_received_at_utc) ||
        before(f.process_exited_at_utc, f.process_started_at_utc) ||
        before(f.process_exited_at_utc, f.session_received_at_utc)) {
        refuse("launch timestamps are out of order");
    }
}

// Flooring to the day keeps the time of day non-negative for instants before 1970 too, so the
// hour, minute and second always print as two digits.
std::string format_utc(sys_seconds seconds) {
    const sys_days day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss<std::chrono::seconds> time(seconds - day);
    const int year = static_cast<int>(date.year());
    // Outside 1 to 9999 the year would not fit four digits, and the text would break both the
    // fixed width and the ordering that before() relies on.
    if (year < 1 || year > 9999) refuse("diagnostic clock is invalid");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

// JSON null stands for a time that was not recorded. A missing key never gets this far, because
// from_payload checks the key set first. The form of the text is left to the snapshot constructor.
const std::optional<std::string> optional_text(const json::Value& value, const char* sentence) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) refuse(sentence);
    return value.as_string();
}

const std::string& required_text(const json::Value& value, const char* sentence) {
    if (!value.is_string()) refuse(sentence);
    return value.as_string();
}

json::Value optional_value(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

// The order of the checks decides which sentence a broken record reports: first each value by
// itself, then the values against each other. The fields are moved in before they are checked, but
// a refusal throws, so no object with broken fields comes to exist.
LaunchDiagnosticSnapshot::LaunchDiagnosticSnapshot(LaunchDiagnosticFields fields) : fields_(std::move(fields)) {
    const LaunchDiagnosticFields& f = fields_;
    check_times(f);
    // The upper bound of 604,800,000 ms is seven days and is itself still accepted, as is zero.
    if (f.duration_milliseconds &&
        (*f.duration_milliseconds < 0 || *f.duration_milliseconds > MAX_RECORDED_DURATION_MILLISECONDS)) {
        refuse("invalid launch duration");
    }
    if (!one_of(BANDS, f.duration_band)) refuse("invalid duration band");
    if (!one_of(CLASSES, f.return_code_class)) refuse("invalid return-code class");
    if (!one_of(CLEANUPS, f.cleanup_outcome)) refuse("invalid cleanup outcome");
    if (!one_of(STAGES, f.terminal_stage)) refuse("invalid terminal stage");

    const bool has_duration = f.duration_milliseconds.has_value();
    const std::string& band = f.duration_band;
    const std::string& code = f.return_code_class;
    const std::string& stage = f.terminal_stage;
    if (band == "not-observed" && has_duration) refuse("incoherent unobserved duration");
    if (band == "unavailable" && has_duration) refuse("incoherent unavailable duration");
    // The short band needs a measured duration: 9,999 ms fits, while 10,000 ms or no duration at
    // all is refused.
    if (band == "under-10-seconds" && !(has_duration && *f.duration_milliseconds < EARLY_EXIT_THRESHOLD_MILLISECONDS)) {
        refuse("incoherent early-exit duration");
    }
    // Unlike the short band, this one may stand without a duration; a duration that is present
    // must be at least 10,000 ms.
    if (band == "10-seconds-or-more" && has_duration && *f.duration_milliseconds < EARLY_EXIT_THRESHOLD_MILLISECONDS) {
        refuse("incoherent sustained duration");
    }
    // At this stage nothing about the process may be known yet, so its two times, the duration,
    // the band and the return code must all be unset.
    if (stage == "session-received" &&
        (f.process_started_at_utc || f.process_exited_at_utc || has_duration || band != "not-observed" ||
         code != "not-observed")) {
        refuse("incoherent session-received diagnostic");
    }
    // The start time itself may be missing here; what is refused is any trace of an exit.
    if (stage == "process-started" &&
        (f.process_exited_at_utc || has_duration || band != "not-observed" || code != "not-observed")) {
        refuse("incoherent process-start diagnostic");
    }
    // An exit that was seen needs a band and a return-code class, though both may be
    // "unavailable". Cleanup must still be pending, because its outcome belongs to the finalized
    // stage.
    if (stage == "process-exited" &&
        (code == "not-observed" || band == "not-observed" || f.cleanup_outcome != "pending")) {
        refuse("incoherent process-exit diagnostic");
    }
    // This check and the next tie band and return-code class together: either both are
    // "not-observed" or neither is. A finalized record may still have both unobserved, when
    // cleanup ended without an exit having been seen.
    if (code != "not-observed" && ((stage != "finalized" && stage != "process-exited") || band == "not-observed")) {
        refuse("incoherent return-code diagnostic");
    }
    if (code == "not-observed" && (f.process_exited_at_utc || band != "not-observed")) {
        refuse("incoherent unobserved exit");
    }
    // Together these two lines make "pending" and "finalized" exclude each other, and one of the
    // two always holds.
    if (f.cleanup_outcome != "pending" && stage != "finalized") refuse("incoherent cleanup diagnostic");
    if (stage == "finalized" && f.cleanup_outcome == "pending") refuse("incoherent finalized diagnostic");
}

LaunchDiagnosticSnapshot LaunchDiagnosticSnapshot::from_payload(const json::Value& payload) {
    // The size test and the search for each key together mean exactly these keys: an extra key
    // fails the first, a renamed one the second.
    if (!payload.is_object() || payload.as_object().size() != KEYS.size() ||
        !std::all_of(KEYS.begin(), KEYS.end(), [&](std::string_view k) { return payload.as_object().contains(k); })) {
        refuse("invalid launch diagnostic object");
    }
    LaunchDiagnosticFields f;
    f.session_received_at_utc = optional_text(payload.at("sessionReceivedAtUtc"), "invalid session_received_at_utc");
    f.process_started_at_utc = optional_text(payload.at("processStartedAtUtc"), "invalid process_started_at_utc");
    f.process_exited_at_utc = optional_text(payload.at("processExitedAtUtc"), "invalid process_exited_at_utc");
    const json::Value& duration = payload.at("durationMilliseconds");
    // A negative or too large integer is taken over here and refused by the constructor's range
    // check. A fraction, a text or an integer beyond 64 bits has no place in the field, so it is
    // refused below.
    if (duration.is_int64()) {
        f.duration_milliseconds = duration.as_int64();
    } else if (!duration.is_null()) {
        // Checks run in the constructor's order: the times come first.
        check_times(f);
        refuse("invalid launch duration");
    }
    f.duration_band = required_text(payload.at("durationBand"), "invalid duration band");
    f.return_code_class = required_text(payload.at("returnCodeClass"), "invalid return-code class");
    f.cleanup_outcome = required_text(payload.at("cleanupOutcome"), "invalid cleanup outcome");
    f.terminal_stage = required_text(payload.at("terminalStage"), "invalid terminal stage");
    return LaunchDiagnosticSnapshot(std::move(f));
}

// Missing values are written as null and not left out, because from_payload insists on finding
// each key.
json::Value LaunchDiagnosticSnapshot::to_payload() const {
    const LaunchDiagnosticFields& f = fields_;
    return json::Object{
        {"sessionReceivedAtUtc", optional_value(f.session_received_at_utc)},
        {"processStartedAtUtc", optional_value(f.process_started_at_utc)},
        {"processExitedAtUtc", optional_value(f.process_exited_at_utc)},
        {"durationMilliseconds",
         f.duration_milliseconds ? json::Value(*f.duration_milliseconds) : json::Value(nullptr)},
        {"durationBand", f.duration_band},
        {"returnCodeClass", f.return_code_class},
        {"cleanupOutcome", f.cleanup_outcome},
        {"terminalStage", f.terminal_stage}};
}

bool LaunchDiagnosticSnapshot::operator==(const LaunchDiagnosticSnapshot& other) const noexcept {
    const LaunchDiagnosticFields& a = fields_;
    const LaunchDiagnosticFields& b = other.fields_;
    return a.session_received_at_utc == b.session_received_at_utc &&
           a.process_started_at_utc == b.process_started_at_utc &&
           a.process_exited_at_utc == b.process_exited_at_utc && a.duration_milliseconds == b.duration_milliseconds &&
           a.duration_band == b.duration_band && a.return_code_class == b.return_code_class &&
           a.cleanup_outcome == b.cleanup_outcome && a.terminal_stage == b.terminal_stage;
}

LaunchDiagnosticPresentation::LaunchDiagnosticPresentation(std::string message_text, std::string tone_text)
    : message(std::move(message_text)), tone(std::move(tone_text)) {
    // The limit counts code points, not bytes, so a message in a non-Latin script gets the same
    // length. A message for which no count comes back is refused as well.
    const std::optional<std::size_t> count = utf8::code_point_count(message);
    if (!count || *count < 1 || *count > 512 || !text::is_printable(message) || !one_of(TONES, tone)) {
        refuse("invalid launch diagnostic presentation");
    }
}

// floor rounds towards the past and not towards zero: half a second before the 1970 epoch becomes
// 1969-12-31T23:59:59Z.
std::string utc_seconds(sys_time<microseconds> instant) {
    return format_utc(floor<seconds>(instant));
}

// The offset is local time minus UTC, so it is subtracted: 14:30 local at +120 minutes gives
// 12:30Z.
std::string utc_seconds(local_time<microseconds> local, minutes utc_offset) {
    return utc_seconds(sys_time<microseconds>(local.time_since_epoch()) - utc_offset);
}

std::string encode_launch_diagnostic(const LaunchDiagnosticSnapshot& snapshot) {
    const json::Value payload = snapshot.to_payload();
    return as_record_error<LaunchDiagnosticsError>([&] {
        return encode_record_document(payload, LAUNCH_DIAGNOSTICS_VERSION, MAX_LAUNCH_DIAGNOSTICS_BYTES, RECORD_NOUN);
    });
}

// from_payload stands outside the wrapper because its own refusals already are
// LaunchDiagnosticsError.
LaunchDiagnosticSnapshot decode_launch_diagnostic(std::string_view data) {
    return LaunchDiagnosticSnapshot::from_payload(as_record_error<LaunchDiagnosticsError>([&] {
        return decode_record_document(data, LAUNCH_DIAGNOSTICS_VERSION, MAX_LAUNCH_DIAGNOSTICS_BYTES, RECORD_NOUN);
    }));
}

fs::path default_launch_diagnostics_path(const platform::Environment& environment, const platform::DriveMapper& drives,
                                         const std::optional<std::string>& local_app_data) {
    return as_record_error<LaunchDiagnosticsError>([&] {
        return record_file_path(LAUNCH_DIAGNOSTIC_FILE_NAME, RECORD_NOUN, local_app_data, environment, drives);
    });
}

// A missing file gives nothing, while a file that is there but does not decode throws.
// present_saved_launch_diagnostic needs that difference to choose its sentence.
std::optional<LaunchDiagnosticSnapshot> load_launch_diagnostic(const fs::path& path) {
    const std::optional<std::string> bytes = as_record_error<LaunchDiagnosticsError>(
        [&] { return read_record_file(path, RECORD_NOUN, MAX_LAUNCH_DIAGNOSTICS_BYTES); });
    if (!bytes) return std::nullopt;
    return decode_launch_diagnostic(*bytes);
}

// The encoding is handed over as a callback, so when it runs, relative to the file work, is up to
// save_record_file.
void save_launch_diagnostic(const fs::path& path, const LaunchDiagnosticSnapshot& snapshot) {
    as_record_error<LaunchDiagnosticsError>(
        [&] { save_record_file(path, RECORD_NOUN, [&] { return encode_launch_diagnostic(snapshot); }); });
}

// Works down the stages. Once the first two have returned, the stage is "process-exited" or
// "finalized", and the sentence is put together from duration, return code and cleanup.
LaunchDiagnosticPresentation present_launch_diagnostic(const std::optional<LaunchDiagnosticSnapshot>& snapshot) {
    if (!snapshot) return {"No community native-launch observation has been recorded yet.", "neutral"};
    const LaunchDiagnosticFields& f = snapshot->fields();
    if (f.terminal_stage == "session-received") {
        return {"Latest community launch: a private game session was issued; native process start has not been "
                "observed.",
                "info"};
    }
    if (f.terminal_stage == "process-started") {
        return {"Latest community launch: native process start was observed; process exit has not been observed.",
                "info"};
    }
    std::string cleanup;
    if (f.cleanup_outcome == "pending") cleanup = "Private-session cleanup is still pending.";
    else if (f.cleanup_outcome == "succeeded") cleanup = "Private-session cleanup completed.";
    else cleanup = "Private-session cleanup failed; another hunt remains blocked until routing is repaired.";
    // The constructor allows an unobserved code past the early stages only with "finalized", so
    // cleanup has either succeeded or failed here. Even a successful cleanup gets a warning, since
    // the exit was never seen.
    if (f.return_code_class == "not-observed") {
        return {"Latest community launch: native process exit was not observed. " + cleanup,
                f.cleanup_outcome == "failed" ? "error" : "warning"};
    }
    // With an observed return code the band cannot be "not-observed", so the last branch stands
    // for "unavailable" alone.
    std::string duration;
    if (f.duration_band == "under-10-seconds") duration = "the native process exited in under 10 seconds";
    else if (f.duration_band == "10-seconds-or-more") duration = "the native process ran for at least 10 seconds before exit";
    else duration = "native process exit was observed, but its duration is unavailable";
    std::string code;
    if (f.return_code_class == "zero") code = "with a zero return code.";
    else if (f.return_code_class == "nonzero") code = "with a nonzero return code.";
    else code = "with no available return code.";
    // Success needs all three: cleanup succeeded, at least 10 seconds of running and a zero return
    // code. A run of 9,500 ms with code zero and a finished cleanup is therefore a warning, and a
    // failed cleanup is an error whatever the rest says.
    std::string tone = "success";
    if (f.cleanup_outcome == "failed") tone = "error";
    else if (f.cleanup_outcome == "pending" || f.duration_band != "10-seconds-or-more" || f.return_code_class != "zero")
        tone = "warning";
    return {"Latest community launch: " + duration + " " + code + " " + cleanup, tone};
}

LaunchDiagnosticPresentation present_saved_launch_diagnostic(const fs::path& path) {
    std::optional<LaunchDiagnosticSnapshot> snapshot;
    // Just the load is guarded. An error while wording a valid snapshot is not passed off as an
    // unreadable record.
    try {
        snapshot = load_launch_diagnostic(path);
    } catch (const LaunchDiagnosticsError&) {
        return {std::string(UNREADABLE_LAUNCH_DIAGNOSTIC_TEXT), "warning"};
    }
    return present_launch_diagnostic(snapshot);
}

}  // namespace brackmoor::launcher
