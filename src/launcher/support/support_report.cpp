/*
 * Turns the launcher's states and a summary of its latest launch into one canonical JSON line,
 * reads such a line back, and saves it as a new file. Each enum has one table of words that serves
 * both directions. The constructors hold the rules on values, so a report built in code and one
 * read from bytes pass the same checks. Decoding ends by encoding its result again and comparing
 * the bytes, which ties the two directions together. Refusals are SupportReportErrors with fixed
 * sentences that carry neither a path nor any of the input.
 */
#include "launcher/support/support_report.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace {

// N must equal the number of entries. A spare slot would be filled with the zero enumerator and an
// empty word, and from_wire_text would then accept an empty text.
template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

// Left undefined, so using an enum that has no table is a compile error.
template <class E>
struct Vocabulary;

// These words go into the report as they stand. After a change to one, decode_support_report
// refuses reports written with the former word.
template <>
struct Vocabulary<LauncherMode> {
    static constexpr WireTable<LauncherMode, 2> table{{{LauncherMode::SOURCE, "source"},
                                                      {LauncherMode::FROZEN, "frozen"}}};
};
template <>
struct Vocabulary<HomeAccountState> {
    static constexpr WireTable<HomeAccountState, 4> table{{{HomeAccountState::GUEST, "guest"},
                                                          {HomeAccountState::WORKING, "working"},
                                                          {HomeAccountState::SIGNED_IN, "signed-in"},
                                                          {HomeAccountState::ATTENTION, "attention"}}};
};
template <>
struct Vocabulary<HomeInstallState> {
    static constexpr WireTable<HomeInstallState, 5> table{{{HomeInstallState::UNVERIFIED, "unverified"},
                                                          {HomeInstallState::CHECKING, "checking"},
                                                          {HomeInstallState::FAST_MATCH, "fast-match"},
                                                          {HomeInstallState::VERIFIED, "verified"},
                                                          {HomeInstallState::ATTENTION, "attention"}}};
};
template <>
struct Vocabulary<HomeServiceState> {
    static constexpr WireTable<HomeServiceState, 4> table{{{HomeServiceState::UNKNOWN, "unknown"},
                                                          {HomeServiceState::CHECKING, "checking"},
                                                          {HomeServiceState::READY, "ready"},
                                                          {HomeServiceState::ATTENTION, "attention"}}};
};
// Has "unavailable" where the table of HomeServiceState has "attention", so the same word can be
// valid for localRuntime and refused for privateService.
template <>
struct Vocabulary<HomePrivateServiceState> {
    static constexpr WireTable<HomePrivateServiceState, 4> table{
        {{HomePrivateServiceState::UNKNOWN, "unknown"},
         {HomePrivateServiceState::CHECKING, "checking"},
         {HomePrivateServiceState::READY, "ready"},
         {HomePrivateServiceState::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportLaunchAvailability> {
    static constexpr WireTable<SupportLaunchAvailability, 3> table{
        {{SupportLaunchAvailability::ABSENT, "absent"},
         {SupportLaunchAvailability::UNAVAILABLE, "unavailable"},
         {SupportLaunchAvailability::AVAILABLE, "available"}}};
};
// from_diagnostic reads the texts of a launch diagnostic through this table and the three after
// it. A word the diagnostic uses must therefore stand here in the same spelling, or that launch
// cannot be reported.
template <>
struct Vocabulary<SupportLaunchStage> {
    static constexpr WireTable<SupportLaunchStage, 4> table{
        {{SupportLaunchStage::SESSION_RECEIVED, "session-received"},
         {SupportLaunchStage::PROCESS_STARTED, "process-started"},
         {SupportLaunchStage::PROCESS_EXITED, "process-exited"},
         {SupportLaunchStage::FINALIZED, "finalized"}}};
};
template <>
struct Vocabulary<SupportDurationBand> {
    static constexpr WireTable<SupportDurationBand, 4> table{
        {{SupportDurationBand::NOT_OBSERVED, "not-observed"},
         {SupportDurationBand::UNDER_TEN_SECONDS, "under-10-seconds"},
         {SupportDurationBand::TEN_SECONDS_OR_MORE, "10-seconds-or-more"},
         {SupportDurationBand::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportReturnCodeClass> {
    static constexpr WireTable<SupportReturnCodeClass, 4> table{
        {{SupportReturnCodeClass::NOT_OBSERVED, "not-observed"},
         {SupportReturnCodeClass::ZERO, "zero"},
         {SupportReturnCodeClass::NONZERO, "nonzero"},
         {SupportReturnCodeClass::UNAVAILABLE, "unavailable"}}};
};
template <>
struct Vocabulary<SupportCleanupOutcome> {
    static constexpr WireTable<SupportCleanupOutcome, 3> table{
        {{SupportCleanupOutcome::PENDING, "pending"},
         {SupportCleanupOutcome::SUCCEEDED, "succeeded"},
         {SupportCleanupOutcome::FAILED, "failed"}}};
};

// A value outside the table gives an empty view, not an error. The constructors below test
// is_member first, so that a report is not written with an empty word.
template <class E>
std::string_view wire_text(E value) noexcept {
    for (const auto& [member, text] : Vocabulary<E>::table) {
        if (member == value) return text;
    }
    return {};
}

}  // namespace

// The comparison is exact, including case. This stands outside the unnamed namespace because other
// translation units link to the instantiations made below.
template <class E>
std::optional<E> from_wire_text(std::string_view text) noexcept {
    for (const auto& [member, wire] : Vocabulary<E>::table) {
        if (wire == text) return member;
    }
    return std::nullopt;
}

// The template's body is visible only here, so each enum needs its explicit instantiation for
// callers elsewhere to link. A new enum takes a Vocabulary table and a line in the list below.
#define BRACKMOOR_SUPPORT_VOCABULARY(E)                                   \
    std::string_view to_string(E value) noexcept { return wire_text(value); } \
    template std::optional<E> from_wire_text<E>(std::string_view) noexcept;

BRACKMOOR_SUPPORT_VOCABULARY(LauncherMode)
BRACKMOOR_SUPPORT_VOCABULARY(HomeAccountState)
BRACKMOOR_SUPPORT_VOCABULARY(HomeInstallState)
BRACKMOOR_SUPPORT_VOCABULARY(HomeServiceState)
BRACKMOOR_SUPPORT_VOCABULARY(HomePrivateServiceState)
BRACKMOOR_SUPPORT_VOCABULARY(SupportLaunchAvailability)
BRACKMOOR_SUPPORT_VOCABULARY(SupportLaunchStage)
BRACKMOOR_SUPPORT_VOCABULARY(SupportDurationBand)
BRACKMOOR_SUPPORT_VOCABULARY(SupportReturnCodeClass)
BRACKMOOR_SUPPORT_VOCABULARY(SupportCleanupOutcome)

#undef BRACKMOOR_SUPPORT_VOCABULARY

}  // namespace brackmoor::launcher

// ---- Report ------------------------------------------------------------------

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

// Being noreturn, it can end a switch case without a break and a branch without a return value;
// several callers below depend on that.
[[noreturn]] void refuse(const char* sentence) { throw SupportReportError(sentence); }

// A missing detail becomes null and its key stays, since the decoder wants the full set of keys in
// either case.
json::Value wire_or_null(const auto& value) {
    return value ? json::Value(std::string(to_string(*value))) : json::Value(nullptr);
}

template <class E>
bool valid_detail(const std::optional<E>& value) {
    return value && is_member(*value);
}

// An object whose keys are exactly `keys`.
bool has_exactly(const json::Value& value, std::initializer_list<std::string_view> keys) {
    // With equal counts and each listed key found, no room is left for an unknown one. This holds
    // as long as `keys` itself has no repeats.
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    for (const std::string_view key : keys) {
        if (!value.as_object().contains(key)) return false;
    }
    return true;
}

// A value of another JSON type and an unknown word are refused with the same sentence.
template <class E>
E read_state(const json::Value& value) {
    if (!value.is_string()) refuse("support report contains an invalid state");
    const std::optional<E> member = from_wire_text<E>(value.as_string());
    if (!member) refuse("support report contains an invalid state");
    return *member;
}

// Only A to Z change, whatever the locale; the bytes of UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Windows reserves these names in any case and even with an extension, so the caller passes the
// part before the first full stop. "COM1" matches; "com0" and "com10" do not.
bool is_device_name(std::string_view stem) {
    const std::string lower = ascii_lower(stem);
    if (lower == "aux" || lower == "clock$" || lower == "con" || lower == "nul" || lower == "prn") return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

// Python's PurePath.suffix: from the last full stop, unless the name starts
// or ends there.
std::string_view last_extension(std::string_view name) {
    // "a.b.json" gives ".json", while ".json" and "report." give nothing.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

}  // namespace

// The rules run from coarse to fine: a known availability, then no details at all unless it is
// AVAILABLE, then all four details, and last whether the four fit together. The decoder and
// from_diagnostic both build through here, so neither can bring in a summary that breaks them.
SupportLaunchSummary::SupportLaunchSummary(SupportLaunchAvailability availability,
                                           std::optional<SupportLaunchStage> terminal_stage,
                                           std::optional<SupportDurationBand> duration_band,
                                           std::optional<SupportReturnCodeClass> return_code_class,
                                           std::optional<SupportCleanupOutcome> cleanup_outcome)
    : availability_(availability),
      terminal_stage_(terminal_stage),
      duration_band_(duration_band),
      return_code_class_(return_code_class),
      cleanup_outcome_(cleanup_outcome) {
    if (!is_member(availability)) refuse("invalid support report launch availability");
    if (availability != SupportLaunchAvailability::AVAILABLE) {
        if (terminal_stage || duration_band || return_code_class || cleanup_outcome) {
            refuse("invalid unavailable launch summary");
        }
        return;
    }
    // This must come before the lines below, which dereference the four optionals.
    if (!valid_detail(terminal_stage) || !valid_detail(duration_band) || !valid_detail(return_code_class) ||
        !valid_detail(cleanup_outcome)) {
        refuse("invalid available launch summary");
    }
    // Only NOT_OBSERVED counts as unobserved. UNAVAILABLE means the exit was seen without a usable
    // value, so it passes as observed.
    const bool band_unobserved = *duration_band == SupportDurationBand::NOT_OBSERVED;
    const bool code_unobserved = *return_code_class == SupportReturnCodeClass::NOT_OBSERVED;
    const bool exit_observed = !band_unobserved && !code_unobserved;
    const bool pending = *cleanup_outcome == SupportCleanupOutcome::PENDING;
    // Duration and return code come from the same exit, so one without the other is refused at any
    // stage, such as "under-10-seconds" beside "not-observed".
    bool incoherent = band_unobserved != code_unobserved;
    // Before the exit nothing may be observed, from the exit on both must be, and cleanup stays
    // pending until the launch is finalized. FINALIZED asks only for a settled cleanup: with both
    // details unobserved and cleanup FAILED it is accepted, which covers a launch that ended
    // without an observed exit.
    switch (*terminal_stage) {
        case SupportLaunchStage::SESSION_RECEIVED:
        case SupportLaunchStage::PROCESS_STARTED: incoherent = incoherent || exit_observed || !pending; break;
        case SupportLaunchStage::PROCESS_EXITED: incoherent = incoherent || !exit_observed || !pending; break;
        case SupportLaunchStage::FINALIZED: incoherent = incoherent || pending; break;
    }
    if (incoherent) refuse("incoherent launch summary");
}

SupportLaunchSummary SupportLaunchSummary::absent() {
    return {SupportLaunchAvailability::ABSENT, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

SupportLaunchSummary SupportLaunchSummary::unavailable() {
    return {SupportLaunchAvailability::UNAVAILABLE, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// A word missing from the tables arrives in the constructor as nullopt and is refused there like
// any absent detail. The handler replaces the constructor's sentence, so unknown words and
// incoherent combinations look the same to the caller.
SupportLaunchSummary SupportLaunchSummary::from_diagnostic(const LaunchDiagnosticSnapshot& snapshot) {
    const LaunchDiagnosticFields& f = snapshot.fields();
    try {
        return {SupportLaunchAvailability::AVAILABLE, from_wire_text<SupportLaunchStage>(f.terminal_stage),
                from_wire_text<SupportDurationBand>(f.duration_band),
                from_wire_text<SupportReturnCodeClass>(f.return_code_class),
                from_wire_text<SupportCleanupOutcome>(f.cleanup_outcome)};
    } catch (const SupportReportError&) {
        refuse("launch diagnostic is not reportable");
    }
}

json::Value SupportLaunchSummary::to_payload() const {
    return json::Object{{"availability", std::string(to_string(availability_))},
                        {"terminalStage", wire_or_null(terminal_stage_)},
                        {"durationBand", wire_or_null(duration_band_)},
                        {"returnCodeClass", wire_or_null(return_code_class_)},
                        {"cleanupOutcome", wire_or_null(cleanup_outcome_)}};
}

// The launch summary was checked by its own constructor, so only the five enums are tested here.
// They can hold a value outside their enumerators after a cast.
SupportReportSnapshot::SupportReportSnapshot(LauncherMode launcher_mode, HomeAccountState account_state,
                                             HomeInstallState install_state, HomeServiceState local_runtime_state,
                                             HomePrivateServiceState private_service_state,
                                             SupportLaunchSummary latest_launch)
    : launcher_mode_(launcher_mode),
      account_state_(account_state),
      install_state_(install_state),
      local_runtime_state_(local_runtime_state),
      private_service_state_(private_service_state),
      latest_launch_(std::move(latest_launch)) {
    if (!is_member(launcher_mode)) refuse("invalid support report launcher mode");
    if (!is_member(account_state)) refuse("invalid support report account state");
    if (!is_member(install_state)) refuse("invalid support report install state");
    if (!is_member(local_runtime_state)) refuse("invalid support report local runtime state");
    if (!is_member(private_service_state)) refuse("invalid support report private service state");
}

// The keys here and the key lists in decode_support_report must change together. A key added on
// one side only makes the decoder refuse what the encoder writes, and
// verify_support_report_contract then fails.
json::Value SupportReportSnapshot::to_payload() const {
    return json::Object{
        {"schemaVersion", SUPPORT_REPORT_SCHEMA_VERSION},
        {"reportKind", std::string(SUPPORT_REPORT_KIND)},
        {"launcherMode", std::string(to_string(launcher_mode_))},
        {"states", json::Object{{"account", std::string(to_string(account_state_))},
                                {"install", std::string(to_string(install_state_))},
                                {"localRuntime", std::string(to_string(local_runtime_state_))},
                                {"privateService", std::string(to_string(private_service_state_))}}},
        {"latestLaunch", latest_launch_.to_payload()},
    };
}

std::string encode_support_report(const SupportReportSnapshot& report) {
    const std::string bytes = json::to_ascii_canonical_json_line(report.to_payload());
    // The same limit guards the decoder, so what is written here is not too large to be read back.
    if (bytes.empty() || bytes.size() > MAX_SUPPORT_REPORT_BYTES) refuse("support report exceeds its size limit");
    return bytes;
}

SupportReportSnapshot decode_support_report(std::string_view data) {
    // Checked before parsing, so the work done on foreign input is bounded.
    if (data.empty() || data.size() > MAX_SUPPORT_REPORT_BYTES) refuse("support report has an invalid size");
    json::Value document;
    try {
        json::ReadOptions options;
        // The encoder writes ASCII only, so the reader is held to the same.
        options.ascii_only = true;
        document = json::parse(data, options);
    } catch (const json::ParseError& error) {
        // No case needs a break because refuse does not return. The parser's own message is
        // dropped in favour of a fixed sentence.
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key: refuse("support report has a duplicate key");
            case json::ParseErrorKind::constant:
            case json::ParseErrorKind::non_finite: refuse("support report has an invalid number");
            default: refuse("support report is invalid JSON");
        }
    }

    // The exact key check comes before the lookups, so each at() below finds its key. It also
    // refuses a document that is not an object.
    if (!has_exactly(document, {"schemaVersion", "reportKind", "launcherMode", "states", "latestLaunch"})) {
        refuse("support report schema is invalid");
    }
    const json::Value& version = document.at("schemaVersion");
    const json::Value& kind = document.at("reportKind");
    // The type is tested before the value is taken, so a version given as text is refused here and
    // never reaches as_int64.
    if (!version.is_int64() || version.as_int64() != SUPPORT_REPORT_SCHEMA_VERSION || !kind.is_string() ||
        kind.as_string() != SUPPORT_REPORT_KIND) {
        refuse("support report schema is invalid");
    }
    const json::Value& states = document.at("states");
    if (!has_exactly(states, {"account", "install", "localRuntime", "privateService"})) {
        refuse("support report states are invalid");
    }
    const json::Value& launch = document.at("latestLaunch");
    if (!has_exactly(launch, {"availability", "terminalStage", "durationBand", "returnCodeClass", "cleanupOutcome"})) {
        refuse("support report launch summary is invalid");
    }

    // Read first because it decides what the other four must be: words for an available launch,
    // null for any other.
    const auto availability = read_state<SupportLaunchAvailability>(launch.at("availability"));
    std::optional<SupportLaunchSummary> summary;
    if (availability == SupportLaunchAvailability::AVAILABLE) {
        const auto stage = read_state<SupportLaunchStage>(launch.at("terminalStage"));
        const auto band = read_state<SupportDurationBand>(launch.at("durationBand"));
        const auto code = read_state<SupportReturnCodeClass>(launch.at("returnCodeClass"));
        const auto cleanup = read_state<SupportCleanupOutcome>(launch.at("cleanupOutcome"));
        // The words are valid one by one at this point, but the constructor can still refuse the
        // combination, such as "finalized" with "pending".
        summary.emplace(availability, stage, band, code, cleanup);
    } else {
        // The summary below is built without details, so a stray one would be lost from it.
        // Testing here gives the refusal the launch sentence instead of the later one about
        // canonical form.
        for (const char* key : {"terminalStage", "durationBand", "returnCodeClass", "cleanupOutcome"}) {
            if (!launch.at(key).is_null()) refuse("support report launch summary is invalid");
        }
        summary.emplace(availability, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }

    const auto mode = read_state<LauncherMode>(document.at("launcherMode"));
    const auto account = read_state<HomeAccountState>(states.at("account"));
    const auto install = read_state<HomeInstallState>(states.at("install"));
    const auto runtime = read_state<HomeServiceState>(states.at("localRuntime"));
    const auto service = read_state<HomePrivateServiceState>(states.at("privateService"));
    SupportReportSnapshot snapshot(mode, account, install, runtime, service, *summary);
    if (encode_support_report(snapshot) != data) refuse("support report encoding is not canonical");
    return snapshot;
}

// Judges the text of the path alone and never looks at the disk; export_support_report does that
// afterwards. `extension` must be lower case and include its full stop, because only the name is
// lowered: with ".json", "Report.JSON" passes.
bool is_valid_export_destination(const fs::path& path, std::string_view extension) {
    const std::string& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    const std::optional<std::size_t> chars = utf8::code_point_count(text);
    // The limit counts characters. A path that is not UTF-8 has no such count, so its bytes are
    // counted instead.
    if ((chars ? *chars : text.size()) > MAX_SUPPORT_REPORT_PATH_CHARS) return false;
    if (!path.is_absolute()) return false;
    for (const fs::path& component : path) {
        if (component == "..") return false;
    }
    // A path that ends in a separator has an empty filename and is refused.
    const std::string name = path.filename().native();
    if (name.empty() || ascii_lower(last_extension(name)) != extension) return false;
    // Windows drops a trailing space or full stop, so the file would end up under another name
    // there.
    if (name.back() == ' ' || name.back() == '.') return false;
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and names
        // with non-ASCII letters would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
            return false;
        }
    }
    // Cut at the first full stop, not the last: "con.backup.json" is judged by "con" and refused.
    return !is_device_name(std::string_view(name).substr(0, name.find('.')));
}

// The steps go from the path's text to its folder, then the name, then the content, and the file
// is created last. A refusal in any earlier step therefore leaves the disk as it was.
void export_support_report(const fs::path& path, const SupportReportSnapshot& report) {
    if (!is_valid_export_destination(path, ".json")) refuse("support report destination is invalid");
    const fs::path parent = path.parent_path();
    try {
        files::check_direct_directory(parent, true);
    } catch (const files::FileError& error) {
        // A folder reached through a link, or a parent that is no folder, is told apart from one
        // that is missing or cannot be examined.
        switch (error.kind()) {
            case files::FileErrorKind::link:
            case files::FileErrorKind::not_directory: refuse("support report destination is indirect");
            default: refuse("support report destination is unavailable");
        }
    }
    try {
        // This look ahead only gives an existing file its own sentence. What keeps a file from
        // being overwritten is the exclusive create below.
        if (files::examine_entry(path)) refuse("support report destination already exists");
    } catch (const files::FileError&) {
        refuse("support report destination is unavailable");
    }
    // Encoded before the file is created, so a report over the size limit leaves no empty file
    // behind.
    const std::string bytes = encode_support_report(report);
    try {
        // Mode 0600 lets only the owner read or write the saved report.
        files::create_new(path, bytes, {.mode = 0600});
    } catch (const files::FileError& error) {
        // Between the checks above and the exclusive create, the name was
        // taken or the folder moved: nothing of ours is left behind.
        if (error.kind() == files::FileErrorKind::changed || error.about_folder()) {
            refuse("support report destination changed");
        }
        refuse("support report could not be saved");
    } catch (const SupportReportError&) {
        // Stands before the general handler, which would otherwise replace the sentence of a
        // refusal with its own.
        throw;
    } catch (const std::exception&) {
        refuse("support report could not be saved");
    }
}

// Sends a fixed report through the encoder and the decoder and compares the result. Its launch is
// absent, so the trip takes the decoder's null branch. An exception and an unequal result both end
// in the one refusal at the bottom, which is why the handler is empty.
void verify_support_report_contract() {
    try {
        const SupportReportSnapshot snapshot(LauncherMode::FROZEN, HomeAccountState::GUEST,
                                             HomeInstallState::UNVERIFIED, HomeServiceState::UNKNOWN,
                                             HomePrivateServiceState::UNKNOWN, SupportLaunchSummary::absent());
        if (decode_support_report(encode_support_report(snapshot)) == snapshot) return;
    } catch (const std::exception&) {
    }
    refuse("support report self-test failed");
}

}  // namespace brackmoor::launcher
