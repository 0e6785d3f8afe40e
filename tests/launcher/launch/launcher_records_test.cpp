// The launcher's small records and files: graphics settings, the launch
// diagnostic record, preferences, the web settings bridge and the web
// selection mapping.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <iterator>
#include <thread>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "launcher/launch/graphics_settings.hpp"
#include "launcher/launch/launch_diagnostics.hpp"
#include "launcher/launch/launch_selection_map.hpp"
#include "launcher/launch/preferences.hpp"
#include "launcher/launch/service_origins.hpp"
#include "launcher/launch/web_settings.hpp"
#include "support/launch_diagnostic_fields.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;

// Gives the message of the Error that `action` throws, or the marker "<no error>" when it returns
// normally. Putting both outcomes into one string lets a table hold accepted and refused rows side
// by side and check them with a single EXPECT_EQ.
template <typename Error = std::exception>
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<Error>(action, "<no error>");
}

using testing::read_all;
using testing::write_all;

// A document, and the sentence it is refused with ("<no error>" when kept).
struct DecodeCase {
    // Printed when a row fails, since the documents themselves are long or hold bytes that do not
    // print well.
    const char* name;
    std::string data;
    std::string expected;
};

// `text` with the first `from` replaced by `to`.
std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
    // The pattern has to occur in the text. EXPECT_NE records a failure but does not leave the
    // function, so with a pattern that is not there the replace below gets npos and throws
    // std::out_of_range. A change to the encoded form therefore shows up as a test failure naming
    // the pattern, not as a row that tests an unmodified document.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

using testing::FileSizeLimit;

// Permission bits of what the path leads to. stat follows links, so for a link this is the mode of
// its target.
unsigned mode_of(const fs::path& path) {
    // Zeroed first, so if stat fails the result is 0, which matches neither of the modes the tests
    // expect, 0600 and 0700.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type and the set-id and sticky bits; only the read, write and
    // execute bits for owner, group and others are compared.
    return st.st_mode & 0777;
}

// Names of the direct entries of a folder. The tests compare the whole list with the one expected
// name, so a temporary file left behind by a save makes them fail whatever it is called.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// python3's json.dumps(x, sort_keys=True, separators=(",",":")) + "\n" of a
// Python literal.
std::string python_golden(const std::string& literal, bool ensure_ascii = true) {
    // The literal is pasted into a small script as source text, so it must be valid Python (None,
    // True, single quotes). json.dumps sorts the keys, so the order in which the literal lists
    // them does not matter. An independent encoder thus supplies the bytes that the C++ writer has
    // to match.
    const auto lines = testing::run_python(
        "import json,sys\nsys.stdout.write(json.dumps(" + literal + ", sort_keys=True, separators=(',',':'), ensure_ascii=" +
            (ensure_ascii ? "True" : "False") + ") + '\\n')\n",
        "");
    std::string out;
    // The output arrives as separate lines, so each gets its newline back; the JSON document is
    // one line and ends up with exactly one.
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// ---- Graphics ------------------------------------------------------------------

GraphicsSettingsFields with(const std::function<void(GraphicsSettingsFields&)>& change) {
    // Starts from the default fields and applies one change. Nothing is checked here: the ranges
    // are enforced when a GraphicsSettings is built from the result, which is why a table row can
    // hold a width of 639.
    GraphicsSettingsFields fields;
    change(fields);
    return fields;
}

// Covers both directions of the same type: valid fields turned into command-line switches, and
// fields just outside each range refused by the constructor.
TEST(GraphicsSettings, SwitchesAndRanges) {
    // Pins the order as well as the text of the switches. The checks further down rely on it: they
    // read the display mode at index 0, vsync at index 4 and the animal distance at the end.
    EXPECT_EQ(GraphicsSettings().to_argv(),
              (std::vector<std::string>{"/windowed", "/width=1024", "/height=768", "/refreshrate=60", "/vsync=1", "/msaa=0",
                                        "/scenecomplexity=2", "/texturequality=2", "/shadowquality=1", "/anisotropic=0",
                                        "/animal_spawn_dist=2"}));
    EXPECT_EQ(GraphicsSettings(), default_graphics_settings());
    EXPECT_EQ(graphics_preset(GraphicsPreset::DEFAULT), GraphicsSettings());
    // The defaults give 11 switches; at scene complexity 0 one fewer is sent. The next two lines
    // show the last switch following the complexity up to 2: 1 gives 1, while 3 still gives 2.
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.scene_complexity = 0; })).to_argv().size(), 10u);
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.scene_complexity = 1; })).to_argv().back(), "/animal_spawn_dist=1");
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.scene_complexity = 3; })).to_argv().back(), "/animal_spawn_dist=2");
    // Borderless has no switch of its own: the game is started with the same "/windowed" as in
    // windowed mode. The difference lives only in the settings object, so it cannot be recovered
    // from the argument list.
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.display_mode = DisplayMode::BORDERLESS; })).to_argv()[0], "/windowed");
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.display_mode = DisplayMode::FULLSCREEN; })).to_argv()[0], "/fullscreen");
    EXPECT_EQ(GraphicsSettings(with([](auto& f) { f.vsync = false; })).to_argv()[4], "/vsync=0");

    // Most rows sit one step outside a limit, such as 639 and 3841 for a width of 640 through
    // 3840. The two accepted rows put width, height and refresh rate at their lowest and then at
    // their highest values together, which shows that both ends are included.
    const struct {
        GraphicsSettingsFields fields;
        std::string expected;
    } cases[] = {
        {with([](auto& f) { f.width = 639; }), "width must be from 640 through 3840"},
        {with([](auto& f) { f.width = 3841; }), "width must be from 640 through 3840"},
        {with([](auto& f) { f.height = 2161; }), "height must be from 480 through 2160"},
        {with([](auto& f) { f.refresh_rate_hz = 29; }), "refresh_rate_hz must be from 30 through 240"},
        {with([](auto& f) { f.refresh_rate_hz = 241; }), "refresh_rate_hz must be from 30 through 240"},
        {with([](auto& f) { f.msaa_samples = 3; }), "msaa_samples must be one of 0, 2, 4, or 8"},
        {with([](auto& f) { f.msaa_samples = 16; }), "msaa_samples must be one of 0, 2, 4, or 8"},
        {with([](auto& f) { f.scene_complexity = 4; }), "scene_complexity must be from 0 through 3"},
        {with([](auto& f) { f.texture_quality = -1; }), "texture_quality must be from 0 through 2"},
        {with([](auto& f) { f.shadow_quality = 3; }), "shadow_quality must be from 0 through 2"},
        {with([](auto& f) { f.anisotropic = 6; }), "anisotropic must be from 0 through 5"},
        {with([](auto& f) { f.width = 640, f.height = 480, f.refresh_rate_hz = 30; }), "<no error>"},
        {with([](auto& f) { f.width = 3840, f.height = 2160, f.refresh_rate_hz = 240; }), "<no error>"},
        {with([](auto& f) { f.width = 1, f.height = 1; }), "width must be from 640 through 3840"},  // first failure wins
    };
    for (const auto& c : cases) {
        // Building the temporary is the whole action, because the constructor does the checking.
        // The expected sentence doubles as the row's label on failure.
        EXPECT_EQ(error_of<GraphicsSettingsError>([&] { GraphicsSettings{c.fields}; }), c.expected) << c.expected;
    }
}

// The payload is the JSON form of the same settings. Decoding is strict about the key set and
// about JSON types, and the constructor's range rules apply to the decoded numbers too.
TEST(GraphicsSettings, PayloadTable) {
    // Each call builds a fresh valid payload and spoils one part of it, so a refusal can be traced
    // to that part alone.
    auto payload_with = [](const std::function<void(json::Object&)>& change) {
        json::Value payload = GraphicsSettings().to_payload();
        change(payload.as_object());
        return payload;
    };
    // The text keeps the order in which the members were added, display mode first. The saved
    // preferences file, in contrast, has its keys sorted.
    EXPECT_EQ(json::to_compact_json(GraphicsSettings().to_payload()),
              R"({"display_mode":"windowed","width":1024,"height":768,"refresh_rate_hz":60,"vsync":true,"msaa_samples":0,)"
              R"("scene_complexity":2,"texture_quality":2,"shadow_quality":1,"anisotropic":0})");
    // Types are matched without conversion: 1 is not a bool, true is not an integer, and neither
    // is 1024.0 although its value is whole. The 20-digit height is a genuine integer, too large
    // for 64 bits; it has to reach the range check and get the range sentence, not overflow or be
    // called a wrong type.
    const struct {
        json::Value payload;
        std::string expected;
    } cases[] = {
        {payload_with([](auto& p) { p.insert_or_assign("extra", 1); }), "invalid graphics settings object"},
        {payload_with([](auto& p) { p.erase("anisotropic"); }), "invalid graphics settings object"},
        {json::Value(json::Array{}), "invalid graphics settings object"},
        {payload_with([](auto& p) { p.at("vsync") = 1; }), "vsync must be bool"},
        {payload_with([](auto& p) { p.at("width") = true; }), "width must be an integer"},
        {payload_with([](auto& p) { p.at("width") = 1024.0; }), "width must be an integer"},
        {payload_with([](auto& p) { p.at("width") = "1024"; }), "width must be an integer"},
        {payload_with([](auto& p) { p.at("msaa_samples") = 2.0; }), "msaa_samples must be an integer"},
        {payload_with([](auto& p) { p.at("height") = json::Value::integer_from_text("99999999999999999999"); }),
         "height must be from 480 through 2160"},
        {payload_with([](auto& p) { p.at("display_mode") = "Windowed"; }), "unsupported display_mode"},
        {payload_with([](auto& p) { p.at("display_mode") = 1; }), "display_mode must be text"},
    };
    for (const auto& c : cases) {
        // The table mixes wrong types, wrong keys and values out of range, so it catches the broad
        // std::invalid_argument. The check after the loop then pins the narrower class for a wrong
        // type.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { GraphicsSettings::from_payload(c.payload); }), c.expected)
            << json::to_compact_json(c.payload);
    }
    EXPECT_EQ(error_of<GraphicsSettingsTypeError>([&] {
                  GraphicsSettings::from_payload(payload_with([](auto& p) { p.at("vsync") = 1; }));
              }),
              "vsync must be bool");
    // Three presets times three display modes: each of the nine combinations must survive the trip
    // to a payload and back unchanged, which also shows that every preset passes the constructor's
    // own checks.
    for (const GraphicsPreset preset : {GraphicsPreset::LOW, GraphicsPreset::DEFAULT, GraphicsPreset::HIGH}) {
        for (const DisplayMode mode : {DisplayMode::BORDERLESS, DisplayMode::FULLSCREEN, DisplayMode::WINDOWED}) {
            const GraphicsSettings settings = graphics_preset(preset, mode);
            EXPECT_EQ(GraphicsSettings::from_payload(settings.to_payload()), settings);
        }
    }
    const GraphicsSettings high = graphics_preset(GraphicsPreset::HIGH);
    EXPECT_EQ(high.width(), 1920);
    EXPECT_EQ(high.scene_complexity(), 3);
    EXPECT_EQ(graphics_preset(GraphicsPreset::LOW).texture_quality(), 0);
}

// ---- Launch diagnostics ----------------------------------------------------------

LaunchDiagnosticFields finalized() { return testing::finalized_launch_fields(); }

// Takes the record by value, so the caller's base stays as it was and one `received` or
// `finalized()` can serve many rows.
LaunchDiagnosticFields changed(LaunchDiagnosticFields f, const std::function<void(LaunchDiagnosticFields&)>& change) {
    change(f);
    return f;
}

// A record is checked in two ways: each field on its own (time format, duration range, known
// words), and then the fields against each other and against the terminal stage. The constructor
// does both, so a snapshot that exists is a coherent one.
TEST(LaunchDiagnostics, RecordTable) {
    // The other fields keep their defaults: band and return-code class "not-observed", cleanup
    // "pending", stage "session-received". That is the earliest state of a launch, and it is
    // accepted even with no times at all.
    LaunchDiagnosticFields received;
    received.session_received_at_utc = "2026-03-01T10:00:00Z";
    // The "early 9999" row is accepted although its start and exit times still lie an hour apart:
    // the duration is checked against its band, not against the timestamps. The 10-second line
    // belongs to the longer band, so 10'000 ms is refused as early and 9'999 ms as sustained.
    // 604'800'001 is one millisecond more than 7 x 86'400'000.
    const struct {
        const char* name;
        LaunchDiagnosticFields fields;
        std::string expected;
    } cases[] = {
        {"finalized", finalized(), "<no error>"},
        {"session received", received, "<no error>"},
        {"all times absent", LaunchDiagnosticFields{}, "<no error>"},
        {"no such day", changed(received, [](auto& f) { f.session_received_at_utc = "2026-02-30T10:00:00Z"; }),
         "invalid session_received_at_utc"},
        {"fraction", changed(received, [](auto& f) { f.session_received_at_utc = "2026-02-28T10:00:00.5Z"; }),
         "invalid session_received_at_utc"},
        {"offset", changed(finalized(), [](auto& f) { f.process_started_at_utc = "2026-03-01T10:00:05+01:00"; }),
         "invalid process_started_at_utc"},
        {"hour 24", changed(finalized(), [](auto& f) { f.process_exited_at_utc = "2026-03-01T24:00:00Z"; }),
         "invalid process_exited_at_utc"},
        {"out of order", changed(finalized(), [](auto& f) { f.process_started_at_utc = "2026-03-01T09:59:59Z"; }),
         "launch timestamps are out of order"},
        {"exit before start", changed(finalized(), [](auto& f) { f.process_exited_at_utc = "2026-03-01T10:00:04Z"; }),
         "launch timestamps are out of order"},
        {"negative duration", changed(finalized(), [](auto& f) { f.duration_milliseconds = -1; }), "invalid launch duration"},
        {"over 7 days", changed(finalized(), [](auto& f) { f.duration_milliseconds = 604'800'001; }), "invalid launch duration"},
        {"band", changed(finalized(), [](auto& f) { f.duration_band = "long"; }), "invalid duration band"},
        {"class", changed(finalized(), [](auto& f) { f.return_code_class = "Zero"; }), "invalid return-code class"},
        {"cleanup", changed(finalized(), [](auto& f) { f.cleanup_outcome = "done"; }), "invalid cleanup outcome"},
        {"stage", changed(finalized(), [](auto& f) { f.terminal_stage = "ended"; }), "invalid terminal stage"},
        {"early 10000",
         changed(finalized(), [](auto& f) { f.duration_band = "under-10-seconds", f.duration_milliseconds = 10'000; }),
         "incoherent early-exit duration"},
        {"early 9999",
         changed(finalized(), [](auto& f) { f.duration_band = "under-10-seconds", f.duration_milliseconds = 9'999; }),
         "<no error>"},
        {"sustained without duration", changed(finalized(), [](auto& f) { f.duration_milliseconds.reset(); }), "<no error>"},
        {"sustained 9999", changed(finalized(), [](auto& f) { f.duration_milliseconds = 9'999; }),
         "incoherent sustained duration"},
        {"unavailable with duration", changed(finalized(), [](auto& f) { f.duration_band = "unavailable"; }),
         "incoherent unavailable duration"},
        {"unobserved with duration", changed(received, [](auto& f) { f.duration_milliseconds = 5; }),
         "incoherent unobserved duration"},
        {"received with start",
         changed(received, [](auto& f) { f.process_started_at_utc = "2026-03-01T10:00:01Z"; }),
         "incoherent session-received diagnostic"},
        {"started with exit",
         changed(received, [](auto& f) {
             // Only the exit time is at fault here. The missing start time is not: the
             // presentation test builds a process-started record without one and it is accepted.
             f.terminal_stage = "process-started", f.process_exited_at_utc = "2026-03-01T10:00:01Z";
         }),
         "incoherent process-start diagnostic"},
        {"exited with cleanup succeeded", changed(finalized(), [](auto& f) { f.terminal_stage = "process-exited"; }),
         "incoherent process-exit diagnostic"},
        {"exited pending", changed(finalized(), [](auto& f) { f.terminal_stage = "process-exited", f.cleanup_outcome = "pending"; }),
         "<no error>"},
        {"code without band",
         changed(finalized(), [](auto& f) { f.duration_band = "not-observed", f.duration_milliseconds.reset(); }),
         "incoherent return-code diagnostic"},
        {"unobserved exit with exit time",
         changed(finalized(), [](auto& f) {
             // Three fields change together so that the exit time is the only contradiction left.
             // With the duration kept, the unobserved-duration rule would answer, and with the
             // return-code class kept, the return-code rule would, as the row before this one
             // shows.
             f.duration_band = "not-observed", f.duration_milliseconds.reset(), f.return_code_class = "not-observed";
         }),
         "incoherent unobserved exit"},
        {"cleanup before finalized",
         changed(received, [](auto& f) { f.terminal_stage = "process-started", f.cleanup_outcome = "failed"; }),
         "incoherent cleanup diagnostic"},
        {"finalized pending", changed(finalized(), [](auto& f) { f.cleanup_outcome = "pending"; }),
         "incoherent finalized diagnostic"},
    };
    for (const auto& c : cases) {
        // A lambda that only builds a temporary: the outcome wanted is the constructor's refusal
        // or its silence.
        EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { LaunchDiagnosticSnapshot{c.fields}; }), c.expected) << c.name;
    }
}

// Two ends of a record's life: turning a clock reading into the stored UTC text, and turning a
// stored record into the sentence and tone shown to the player.
TEST(LaunchDiagnostics, ClockAndPresentation) {
    using namespace std::chrono;
    // One millisecond before midnight, so that rounding up instead of down would change the
    // second, the day and the text.
    const auto local = local_days{2026y / March / 1} + 23h + 59min + 59s + 999ms;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 23:59:59.999 at +2
    // hours is 21:59:59 UTC. At -5 hours it moves forward to 04:59:59 on the following day, which
    // makes the date roll over.
    EXPECT_EQ(utc_seconds(local, hours(2)), "2026-03-01T21:59:59Z");
    EXPECT_EQ(utc_seconds(local, -hours(5)), "2026-03-02T04:59:59Z");
    // Half a second before the epoch is a negative count. Cutting it towards zero would give
    // 1970-01-01T00:00:00Z; rounding down gives the second that the moment lies in.
    EXPECT_EQ(utc_seconds(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59Z");
    // Year 10000 does not fit the four-digit year of the stored format, so the clock is refused
    // instead of yielding a text that could not be read back.
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([] { utc_seconds(sys_days{year(10000) / January / 1}); }),
              "diagnostic clock is invalid");

    LaunchDiagnosticFields received;
    received.session_received_at_utc = "2026-03-01T10:00:00Z";
    // Exit time, duration, band and return-code class are cleared together, because the record
    // rules tie them to each other: leaving any one of them as finalized would make the snapshot
    // constructor throw. The stage and the cleanup result stay final.
    const LaunchDiagnosticFields unobserved = changed(finalized(), [](auto& f) {
        f.process_exited_at_utc.reset(), f.duration_milliseconds.reset(), f.duration_band = "not-observed",
            f.return_code_class = "not-observed";
    });
    const std::string prefix = "Latest community launch: ";
    // The tone follows the worst part of the record. "success" needs a run of at least 10 seconds,
    // a zero return code and a completed cleanup; a nonzero code, a short run, an unobserved exit
    // or a pending cleanup lowers it to "warning"; a failed cleanup gives "error" even when the
    // return code is zero. States before the exit are "info", and no record at all is "neutral".
    const struct {
        std::optional<LaunchDiagnosticFields> fields;
        std::string message, tone;
    } cases[] = {
        {std::nullopt, "No community native-launch observation has been recorded yet.", "neutral"},
        {received, prefix + "a private game session was issued; native process start has not been observed.", "info"},
        {changed(received, [](auto& f) { f.terminal_stage = "process-started"; }),
         prefix + "native process start was observed; process exit has not been observed.", "info"},
        {finalized(),
         prefix + "the native process ran for at least 10 seconds before exit with a zero return code. "
                  "Private-session cleanup completed.",
         "success"},
        {changed(finalized(), [](auto& f) { f.return_code_class = "nonzero"; }),
         prefix + "the native process ran for at least 10 seconds before exit with a nonzero return code. "
                  "Private-session cleanup completed.",
         "warning"},
        {changed(finalized(), [](auto& f) {
             // The three values have to fit each other: 900 ms belongs to the short band. A return
             // code may be unavailable even though the exit itself was seen.
             f.duration_band = "under-10-seconds", f.duration_milliseconds = 900, f.return_code_class = "unavailable";
         }),
         prefix + "the native process exited in under 10 seconds with no available return code. "
                  "Private-session cleanup completed.",
         "warning"},
        {changed(finalized(), [](auto& f) {
             // The band "unavailable" is accepted only without a duration, hence the reset. It
             // means the exit was seen but not timed, unlike "not-observed", which means no exit
             // was seen.
             f.duration_band = "unavailable", f.duration_milliseconds.reset(), f.cleanup_outcome = "failed";
         }),
         prefix + "native process exit was observed, but its duration is unavailable with a zero return code. "
                  "Private-session cleanup failed; another hunt remains blocked until routing is repaired.",
         "error"},
        {changed(finalized(), [](auto& f) { f.terminal_stage = "process-exited", f.cleanup_outcome = "pending"; }),
         prefix + "the native process ran for at least 10 seconds before exit with a zero return code. "
                  "Private-session cleanup is still pending.",
         "warning"},
        {unobserved, prefix + "native process exit was not observed. Private-session cleanup completed.", "warning"},
        {changed(unobserved, [](auto& f) { f.cleanup_outcome = "failed"; }),
         prefix + "native process exit was not observed. Private-session cleanup failed; another hunt remains blocked "
                  "until routing is repaired.",
         "error"},
    };
    for (const auto& c : cases) {
        std::optional<LaunchDiagnosticSnapshot> snapshot;
        // An absent record stays an empty optional, which is a valid input for the presentation
        // and gets its own sentence.
        if (c.fields) snapshot.emplace(*c.fields);
        const LaunchDiagnosticPresentation shown = present_launch_diagnostic(snapshot);
        EXPECT_EQ(shown.message, c.message);
        EXPECT_EQ(shown.tone, c.tone) << c.message;
    }
    // The presentation type guards its own content too: the message may not be empty or hold a
    // line break, and the tone has to be one of the known words.
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([] { LaunchDiagnosticPresentation("", "info"); }),
              "invalid launch diagnostic presentation");
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([] { LaunchDiagnosticPresentation("x", "loud"); }),
              "invalid launch diagnostic presentation");
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([] { LaunchDiagnosticPresentation("a\nb", "info"); }),
              "invalid launch diagnostic presentation");
}

// Decoding goes through layers, and each has its own sentence: size first, then JSON syntax with
// duplicate keys and constants, then schema version, then the key set, then the values. The rows
// check that a document is refused by the layer it breaks.
TEST(LaunchDiagnostics, DecodeTable) {
    // The rows are edits of real encoder output, so they depend on its compact form, such as no
    // space after a colon.
    const std::string good = encode_launch_diagnostic(LaunchDiagnosticSnapshot(finalized()));
    auto replaced = [&](const std::string& from, const std::string& to) { return replaced_once(good, from, to); };
    // The 4097-byte row swaps the final newline for padding: (size - 1) + (4097 - size) + 1 =
    // 4097. Spaces after the object are legal JSON, so only the size can be the reason. The "too
    // deep" row is also well formed, 600 arrays closed in order, and is refused for its nesting.
    // The schema rows show that true does not pass for the number 1.
    const DecodeCase cases[] = {
        {"good", good, "<no error>"},
        {"empty", "", "launch diagnostic has an invalid size"},
        {"4097 bytes", good.substr(0, good.size() - 1) + std::string(4097 - good.size(), ' ') + "\n",
         "launch diagnostic has an invalid size"},
        {"repeated latest", replaced("{\"latest\":", "{\"latest\":{},\"latest\":"), "duplicate launch diagnostic key"},
        {"NaN", replaced("3600000", "NaN"), "invalid launch diagnostic constant"},
        {"not ASCII", replaced("\"zero\"", "\"z\xc3\xa9ro\""), "launch diagnostic is invalid JSON"},
        {"syntax", good.substr(0, 20), "launch diagnostic is invalid JSON"},
        {"too deep", std::string(600, '[') + std::string(600, ']'), "launch diagnostic is invalid JSON"},
        {"schema 2", replaced("\"schemaVersion\":1", "\"schemaVersion\":2"), "launch diagnostic schema is invalid"},
        {"schema true", replaced("\"schemaVersion\":1", "\"schemaVersion\":true"), "launch diagnostic schema is invalid"},
        {"array", "[]", "launch diagnostic schema is invalid"},
        {"ninth key", replaced("\"cleanupOutcome\"", "\"extra\":1,\"cleanupOutcome\""), "invalid launch diagnostic object"},
        {"duration true", replaced("3600000", "true"), "invalid launch duration"},
        {"duration float", replaced("3600000", "3600000.0"), "invalid launch duration"},
        {"time number", replaced("\"2026-03-01T10:00:00Z\"", "1"), "invalid session_received_at_utc"},
        {"stage null", replaced("\"finalized\"", "null"), "invalid terminal stage"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { decode_launch_diagnostic(c.data); }), c.expected) << c.name;
    }
    // Beyond being accepted, the encoded record has to decode to an equal one.
    EXPECT_EQ(decode_launch_diagnostic(good), LaunchDiagnosticSnapshot(finalized()));
}

// Follows the record through a real folder: where the file lives, its exact bytes and permissions,
// and what a failed or refused save leaves behind.
TEST(LaunchDiagnostics, GoldenFile) {
    testing::TempDir dir;
    platform::MapEnvironment environment;
    const platform::DriveMapper drives(dir.path() / "drive");
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const fs::path path = default_launch_diagnostics_path(environment, drives);
    EXPECT_EQ(path, dir.path() / "drive/C/Users/hunter/AppData/Local/BrackmoorVeltaneVessaline/launcher/launch-diagnostic-v1.json");
    // A file that does not exist is the normal state before the first launch and gives an empty
    // optional, not an error.
    EXPECT_EQ(load_launch_diagnostic(path), std::nullopt);

    const LaunchDiagnosticSnapshot snapshot(finalized());
    // The folder chain does not exist yet, so the save has to create it.
    save_launch_diagnostic(path, snapshot);
    const std::string golden = python_golden(
        "{'schemaVersion': 1, 'latest': {'sessionReceivedAtUtc': '2026-03-01T10:00:00Z', "
        "'processStartedAtUtc': '2026-03-01T10:00:05Z', 'processExitedAtUtc': '2026-03-01T11:00:05Z', "
        "'durationMilliseconds': 3600000, 'durationBand': '10-seconds-or-more', 'returnCodeClass': 'zero', "
        "'cleanupOutcome': 'succeeded', 'terminalStage': 'finalized'}}");
    EXPECT_EQ(read_all(path), golden);
    EXPECT_EQ(load_launch_diagnostic(path), snapshot);
    // Only the owner may read or write the record, and only the owner may enter its folder.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"launch-diagnostic-v1.json"});

    // A record with absent values: nulls in the file.
    LaunchDiagnosticFields received;
    // Saves over the file written above, so this also covers replacing an existing record.
    save_launch_diagnostic(path, LaunchDiagnosticSnapshot(received));
    EXPECT_EQ(read_all(path),
              python_golden("{'schemaVersion': 1, 'latest': {'sessionReceivedAtUtc': None, 'processStartedAtUtc': None, "
                            "'processExitedAtUtc': None, 'durationMilliseconds': None, 'durationBand': 'not-observed', "
                            "'returnCodeClass': 'not-observed', 'cleanupOutcome': 'pending', "
                            "'terminalStage': 'session-received'}}"));

    // A failed save leaves the previous file byte for byte, no temporary file.
    const std::string before = read_all(path);
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] {
                  // The limit lives inside the action and ends with it, so the file and folder
                  // checks that follow run without it. The record is far longer than 32 bytes, so
                  // the write breaks off partway.
                  const FileSizeLimit full(32);
                  save_launch_diagnostic(path, snapshot);
              }),
              "launch diagnostic could not be saved atomically");
    // Holds because new content does not go into the existing file directly; a save that truncated
    // the old file first would have lost the earlier record here.
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"launch-diagnostic-v1.json"});

    // A link in place of the file: the read and save sentences; the link stays.
    const fs::path link = path.parent_path() / "link.json";
    // The link leads to a valid record, so the refusals below can only come from the link itself.
    fs::create_symlink(path, link);
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { load_launch_diagnostic(link); }),
              "launch diagnostic could not be read");
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { save_launch_diagnostic(link, snapshot); }),
              "launch diagnostic could not be saved atomically");
    // Replacing a file by a rename would have put a regular file where the link was; the save has
    // to notice the link before that.
    EXPECT_TRUE(fs::is_symlink(link));
    // Appending "" gives a path that ends in a separator and so has an empty file name, which is
    // refused before any file is opened.
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { load_launch_diagnostic(path.parent_path() / ""); }),
              "path must name a launch diagnostic file");
    // A file where the folder must be.
    write_all(dir.path() / "blocker", "x");
    // The parent in this path is a regular file, so no folder can be made there. The failure has
    // its own sentence, different from a write that fails.
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { save_launch_diagnostic(dir.path() / "blocker" / "d.json", snapshot); }),
              "launch diagnostic directory could not be created");
    // Oversize file: the size rule, not a read failure.
    write_all(path, std::string(5000, ' '));
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { load_launch_diagnostic(path); }),
              "launch diagnostic has an invalid size");

    // With no LOCALAPPDATA in the environment, the optional third argument is the sole source of
    // the base folder. The calls below use it to test the path rules without setting variables.
    platform::MapEnvironment empty;
    EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { default_launch_diagnostics_path(empty, drives); }),
              "LocalAppData is unavailable");
    // "C:relative" names a drive but no root, so it depends on a current folder and is refused
    // like a plain relative path. The last text is given its length of 6 so that the zero byte
    // stays inside; without the length it would end at "C:\a", an ordinary absolute path.
    for (const std::string& bad : std::vector<std::string>{"", "relative\\path", "C:relative", std::string("C:\\a\0b", 6)}) {
        EXPECT_EQ(error_of<LaunchDiagnosticsError>([&] { default_launch_diagnostics_path(empty, drives, bad); }),
                  "LocalAppData path is invalid");
    }
    // The base alone is 3 + 32'740 = 32'743 characters, and the launcher's own folders and file
    // name are added to it.
    EXPECT_EQ(error_of<LaunchDiagnosticsError>(
                  [&] { default_launch_diagnostics_path(empty, drives, "C:\\" + std::string(32'740, 'a')); }),
              "launch diagnostic path is too long");
}

// ---- Preferences -----------------------------------------------------------------

const char* PREFERENCES_LITERAL =
    "{'version': 2, 'last_selection': {'reserve_id': 'reserve.a', 'spawn_id': 'spawn.x.lodge.0900', "
    "'loadout_id': 'loadout:1', 'time_id': 'time.0900'}, 'graphics': {'display_mode': 'borderless', 'width': 1920, "
    "'height': 1080, 'refresh_rate_hz': 60, 'vsync': False, 'msaa_samples': 4, 'scene_complexity': 3, "
    "'texture_quality': 2, 'shadow_quality': 2, 'anisotropic': 5}, 'account_origin': 'https://caf\\u00e9.example.org', "
    "'relay_origin': 'https://relay.example.org'}";

// The C++ twin of PREFERENCES_LITERAL; the two have to be changed together. Refresh rate and
// texture quality are not set here because their defaults, 60 and 2, are the values the literal
// names. The account host is in its ASCII form, since the stored origin must already be canonical.
LauncherPreferences sample_preferences() {
    GraphicsSettingsFields graphics;
    graphics.display_mode = DisplayMode::BORDERLESS;
    graphics.width = 1920, graphics.height = 1080, graphics.vsync = false, graphics.msaa_samples = 4;
    graphics.scene_complexity = 3, graphics.shadow_quality = 2, graphics.anisotropic = 5;
    // The 2 is the version of the document format, the same number that appears as "version" in
    // the file.
    return LauncherPreferences(2, StableSelectionIds("reserve.a", "spawn.x.lodge.0900", "loadout:1", "time.0900"),
                               GraphicsSettings(graphics), "https://xn--caf-dma.example.org",
                               "https://relay.example.org");
}

// The same path as for the diagnostic record, from location to bytes, permissions and folder
// content, with one difference: a missing file loads as the default preferences.
TEST(LauncherPreferences, GoldenFile) {
    testing::TempDir dir;
    platform::MapEnvironment environment;
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const platform::DriveMapper drives(dir.path() / "drive");
    const fs::path path = default_preferences_path(environment, drives);
    EXPECT_EQ(path.filename(), "preferences-v2.json");
    EXPECT_EQ(load_preferences(path), default_preferences());

    const LauncherPreferences preferences = sample_preferences();
    save_preferences(path, preferences);
    // The literal's escape becomes a real accented letter in Python, and with ensure_ascii off it
    // is written as its two UTF-8 bytes.
    std::string golden = python_golden(PREFERENCES_LITERAL, false);
    // The stored origin is canonical (ASCII); the literal names it in Unicode to show the form is not escaped.
    golden.replace(golden.find("caf\xc3\xa9"), 5, "xn--caf-dma");
    // Byte comparison, so key order, number form, spacing and the final newline all count.
    EXPECT_EQ(read_all(path), golden);
    EXPECT_EQ(load_preferences(path), preferences);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"preferences-v2.json"});

    // Defaults: default origins, no last selection.
    save_preferences(path, default_preferences());
    // Also shows how an absent selection is stored: the key stays, with null as its value.
    EXPECT_EQ(read_all(path),
              python_golden("{'version': 2, 'last_selection': None, 'graphics': {'display_mode': 'windowed', "
                            "'width': 1024, 'height': 768, 'refresh_rate_hz': 60, 'vsync': True, 'msaa_samples': 0, "
                            "'scene_complexity': 2, 'texture_quality': 2, 'shadow_quality': 1, 'anisotropic': 0}, "
                            "'account_origin': 'https://community.example.org:8443', "
                            "'relay_origin': 'https://community.example.org'}"));

    // Non-ASCII text is written as itself.
    const std::string utf8_doc = python_golden(PREFERENCES_LITERAL, false);
    // Makes sure the document really holds the raw bytes; with an escape in their place, the check
    // below would be testing something else.
    EXPECT_NE(utf8_doc.find("caf\xc3\xa9"), std::string::npos);
    // The decoder compares an origin with its canonical form and refuses a difference. It does not
    // convert the host, so a hand-edited file with a Unicode name is an error.
    EXPECT_EQ(error_of<PreferencesError>([&] { decode_preferences(utf8_doc); }), "service origins must be canonical");
}

// As with the diagnostic record, each row breaks one layer and expects the sentence of that layer;
// on top of that come the rules that tie the two service origins to each other.
TEST(LauncherPreferences, DecodeTable) {
    const std::string good = encode_preferences(sample_preferences());
    auto replaced = [&](const std::string& from, const std::string& to) { return replaced_once(good, from, to); };
    // Only the account origin changes here; the relay stays remote. This is a base for the two
    // loopback cases after the table.
    const std::string loopback = replaced("\"https://xn--caf-dma.example.org\"", "\"http://127.0.0.1:8080\"");
    // Some rows show which check comes first. In "last selection list" the old object moves to a
    // key "x", so the document has six keys and the outer key check answers before the list is
    // looked at. A trailing slash or an upper-case host is refused, not tidied up. The identifier
    // row uses 129 characters and names the field that is wrong.
    const DecodeCase cases[] = {
        {"good", good, "<no error>"},
        {"empty", "", "preferences document has an invalid size"},
        {"16385 bytes", std::string(16'385, ' '), "preferences document has an invalid size"},
        {"sixth key", replaced("{\"account_origin\"", "{\"extra\":1,\"account_origin\""), "invalid preferences object"},
        {"duplicate", replaced("{\"account_origin\"", "{\"version\":2,\"account_origin\""), "duplicate JSON object key"},
        {"Infinity", replaced("\"version\":2", "\"version\":Infinity"), "invalid JSON constant: Infinity"},
        {"-Infinity", replaced("\"version\":2", "\"version\":-Infinity"), "invalid JSON constant: -Infinity"},
        {"not UTF-8", replaced("reserve.a", "reserve\xff"), "preferences document is not valid JSON"},
        {"syntax", good.substr(1), "preferences document is not valid JSON"},
        {"version 1", replaced("\"version\":2", "\"version\":1"), "unsupported preferences version"},
        {"version text", replaced("\"version\":2", "\"version\":\"2\""), "preferences values are invalid"},
        {"graphics refused", replaced("\"width\":1920", "\"width\":1920.0"), "preferences values are invalid"},
        {"graphics key", replaced("\"anisotropic\":5,", ""), "preferences values are invalid"},
        {"last selection keys", replaced("\"time_id\":\"time.0900\"", "\"time\":\"time.0900\""),
         "invalid last_selection object"},
        {"last selection list", replaced("\"last_selection\":{", "\"last_selection\":[],\"x\":{"),
         "invalid preferences object"},
        {"id 129", replaced("\"reserve.a\"", "\"" + std::string(129, 'r') + "\""), "invalid reserve_id"},
        {"id blank", replaced("\"spawn.x.lodge.0900\"", "\"spawn x\""), "invalid spawn_id"},
        {"id number", replaced("\"loadout:1\"", "7"), "preferences values are invalid"},
        {"empty relay with loopback", replaced("\"https://relay.example.org\"", "\"\""),
         "service origins are invalid"},
        {"trailing slash", replaced("\"https://xn--caf-dma.example.org\"", "\"https://xn--caf-dma.example.org/\""),
         "service origins must be canonical"},
        {"upper-case host", replaced("\"https://relay.example.org\"", "\"https://Relay.example.org\""),
         "service origins must be canonical"},
        {"remote without relay", replaced("\"https://relay.example.org\"", "null"), "service origins are invalid"},
        {"account not text", replaced("\"https://xn--caf-dma.example.org\"", "1"), "service origins are invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<PreferencesError>([&] { decode_preferences(c.data); }), c.expected) << c.name;
    }
    // Loopback account origin: null relay is fine, an empty text is not canonical.
    std::string loopback_null = loopback;
    // 27 is the length of the quoted relay origin: 25 characters plus two quotes. The value is
    // swapped for a bare null, with no quotes left around it.
    loopback_null.replace(loopback_null.find("\"https://relay.example.org\""), 27, "null");
    // With a loopback account the relay may be missing; the table's "remote without relay" row
    // shows that a remote account needs one.
    EXPECT_EQ(decode_preferences(loopback_null).relay_origin(), std::nullopt);
    std::string loopback_empty = loopback;
    loopback_empty.replace(loopback_empty.find("\"https://relay.example.org\""), 27, "\"\"");
    EXPECT_EQ(error_of<PreferencesError>([&] { decode_preferences(loopback_empty); }), "service origins must be canonical");
    EXPECT_EQ(decode_preferences(good), sample_preferences());
    // The encoder ends the document with a newline and puts no space anywhere, which is what the
    // exact replacements above depend on.
    EXPECT_EQ(good.back(), '\n');
    EXPECT_EQ(good.find(' '), std::string::npos);
}

// Whatever was on disk before a failed read or save has to be there afterwards, so that a player's
// settings are not lost to an error.
TEST(LauncherPreferences, InvalidFileIsNeverReplaced) {
    testing::TempDir dir;
    const fs::path path = dir / "preferences-v2.json";
    write_all(path, "{\"version\":1}");
    // The key set is checked before the version. Version 1 is unsupported as well, but with the
    // other keys missing the document is refused as an object first.
    EXPECT_EQ(error_of<PreferencesError>([&] { load_preferences(path); }), "invalid preferences object");
    // A failed save (the disk full after 64 bytes) leaves the file byte for
    // byte and no temporary file.
    const fs::path saved = dir / "saved" / "preferences-v2.json";
    // Writes a good file first, so that the failing save below has something to destroy if it were
    // not atomic.
    save_preferences(saved, default_preferences());
    const std::string previous = read_all(saved);
    EXPECT_EQ(error_of<PreferencesError>([&] {
                  // Ends together with the action, so reading the file back is not affected. The
                  // sample document is longer than 64 bytes, so the save cannot finish.
                  const FileSizeLimit full(64);
                  save_preferences(saved, sample_preferences());
              }),
              "preferences could not be saved atomically");
    EXPECT_EQ(read_all(saved), previous);
    EXPECT_EQ(folder_entries(saved.parent_path()), std::vector<std::string>{"preferences-v2.json"});
    const fs::path link = dir / "link.json";
    // The link leads to the invalid file from above. Its bytes are checked at the end to show that
    // the save did not write through the link.
    fs::create_symlink(path, link);
    EXPECT_EQ(error_of<PreferencesError>([&] { load_preferences(link); }), "preferences could not be read");
    EXPECT_EQ(error_of<PreferencesError>([&] { save_preferences(link, sample_preferences()); }),
              "preferences could not be saved atomically");
    EXPECT_EQ(read_all(path), "{\"version\":1}");
}

// ---- Web settings ----------------------------------------------------------------

std::string web_body(const std::function<void(json::Object&)>& change = {}) {
    // The base is the web form of the default settings, which is valid as it stands; a change then
    // breaks or alters one part of it.
    json::Value body = graphics_to_web_settings(GraphicsSettings());
    // Without a change the function object is empty, and calling it would throw
    // std::bad_function_call.
    if (change) change(body.as_object());
    return json::to_compact_json(body);
}

// The web page speaks in indexes where the launcher stores real values, so the mapping is tested
// both ways, and then the decoder on whole documents.
TEST(WebSettings, MappingAndDecodeTables) {
    // Display mode 1 is the index for 1024 x 768. The page's "display_mode" is thus a resolution,
    // while windowed, borderless and fullscreen are expressed by the two bool members.
    EXPECT_EQ(json::to_compact_json(graphics_to_web_settings(GraphicsSettings())),
              R"({"borderless":false,"fullscreen":false,"vsync":true,"display_mode":1,"scene_complexity":2,)"
              R"("texture_quality":2,"shadow_quality":1,"msaa":0,"anisotropic_filtering":0,"contextual_help":true,)"
              R"("ext_audio_mem":false})");
    const GraphicsSettings high = graphics_preset(GraphicsPreset::HIGH, DisplayMode::FULLSCREEN);
    // The two extra arguments are settings that the page shows but GraphicsSettings does not hold.
    // Reading the object back drops them, so the result still equals `high`.
    const json::Value high_web = graphics_to_web_settings(high, false, true);
    EXPECT_EQ(high_web.at("display_mode"), json::Value(2));
    EXPECT_EQ(high_web.at("fullscreen"), json::Value(true));
    EXPECT_EQ(high_web.at("ext_audio_mem"), json::Value(true));
    EXPECT_EQ(graphics_from_web_settings(high_web), high);
    // The web object has no member for the refresh rate, so 75 Hz would be lost without a trace.
    // The mapping refuses it instead of showing settings that differ from the stored ones.
    EXPECT_EQ(error_of<WebSettingsError>([] {
                  graphics_to_web_settings(GraphicsSettings(with([](auto& f) { f.refresh_rate_hz = 75; })));
              }),
              "graphics settings are not representable by the recovered view");
    // Index 2 stands for 1920 x 1080 at 60 Hz and msaa index 3 for 8 samples, from the list 0, 2,
    // 4, 8. Neither number is copied into the settings as it is.
    const GraphicsSettings saved = graphics_from_web_settings(json::parse(web_body([](auto& b) {
        b.at("display_mode") = 2, b.at("borderless") = true, b.at("msaa") = 3;
    })));
    EXPECT_EQ(saved.display_mode(), DisplayMode::BORDERLESS);
    EXPECT_EQ(saved.width(), 1920);
    EXPECT_EQ(saved.height(), 1080);
    EXPECT_EQ(saved.refresh_rate_hz(), 60);
    EXPECT_EQ(saved.msaa_samples(), 8);
    EXPECT_EQ(saved.to_argv()[0], "/windowed");

    // Two rows fix the order of checks. With msaa 9 and ext_audio_mem 0 both wrong, the bool is
    // the one named, so flags are checked before indexes. The NaN document also lacks ten keys,
    // but the constant is refused during parsing, before the key set is counted. In "repeated key"
    // the opening brace is dropped from the body and put back with a second msaa in front.
    const DecodeCase cases[] = {
        {"good", web_body(), "<no error>"},
        {"both modes", web_body([](auto& b) { b.at("borderless") = true, b.at("fullscreen") = true; }),
         "invalid web settings object"},
        {"msaa 4", web_body([](auto& b) { b.at("msaa") = 4; }), "invalid web setting: msaa"},
        {"anisotropic 6", web_body([](auto& b) { b.at("anisotropic_filtering") = 6; }),
         "invalid web setting: anisotropic_filtering"},
        {"display 1.0", web_body([](auto& b) { b.at("display_mode") = 1.0; }), "invalid web setting: display_mode"},
        {"display true", web_body([](auto& b) { b.at("display_mode") = true; }), "invalid web setting: display_mode"},
        {"display -1", web_body([](auto& b) { b.at("display_mode") = -1; }), "invalid web setting: display_mode"},
        {"vsync 1", web_body([](auto& b) { b.at("vsync") = 1; }), "invalid web setting: vsync"},
        {"help null", web_body([](auto& b) { b.at("contextual_help") = nullptr; }), "invalid web setting: contextual_help"},
        {"flags before indexes", web_body([](auto& b) { b.at("msaa") = 9, b.at("ext_audio_mem") = 0; }),
         "invalid web setting: ext_audio_mem"},
        {"twelfth key", web_body([](auto& b) { b.insert_or_assign("x", 1); }), "invalid web settings object"},
        {"missing key", web_body([](auto& b) { b.erase("vsync"); }), "invalid web settings object"},
        {"array", "[]", "invalid web settings object"},
        {"empty", "", "web settings document has an invalid size"},
        {"2049 bytes", web_body() + std::string(2049 - web_body().size(), ' '), "web settings document has an invalid size"},
        {"repeated key", "{\"msaa\":0," + web_body().substr(1), "duplicate web settings key"},
        {"NaN", "{\"msaa\":NaN}", "invalid JSON constant: NaN"},
        {"syntax", "{", "web settings document is not valid JSON"},
    };
    // Parsing and value checks share one error class here, so the sentence is what tells the rows
    // apart.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<WebSettingsError>([&] { decode_web_settings(c.data); }), c.expected) << c.name;
    }
    // 2,048 bytes exactly is still fine.
    EXPECT_NO_THROW(decode_web_settings(web_body() + std::string(2048 - web_body().size(), ' ')));
}

// The store edits only the graphics part of the preferences file. Each save has to read the whole
// file, swap that part and write everything back, and most checks here ask what happens to the
// rest.
TEST(WebSettings, StoreKeepsOtherPreferences) {
    testing::TempDir dir;
    const fs::path path = dir / "launcher" / "preferences-v2.json";
    WebSettingsStore store(path);
    EXPECT_EQ(store.path(), path);
    // With no file, the payload is that of the default settings.
    EXPECT_EQ(json::to_compact_json(store.current_payload()), web_body());
    // Neither building the store nor reading from it creates the file; only a save does.
    EXPECT_FALSE(fs::exists(path));

    // No file: a save creates it with default origins and no last selection.
    const GraphicsSettings saved =
        store.save_payload(web_body([](auto& b) { b.at("display_mode") = 2, b.at("borderless") = true; }));
    EXPECT_EQ(saved.display_mode(), DisplayMode::BORDERLESS);
    // Read back with the plain loader and not through the store, so that the file itself is
    // checked.
    LauncherPreferences stored = load_preferences(path);
    EXPECT_EQ(stored.graphics(), saved);
    EXPECT_EQ(stored.account_origin(), DEFAULT_ACCOUNT_ORIGIN);
    EXPECT_EQ(stored.last_selection(), std::nullopt);

    // Other fields are written back unchanged.
    save_preferences(path, sample_preferences());
    store.save_payload(web_body());
    stored = load_preferences(path);
    // The default body replaces the sample's graphics, while its last selection and both origins
    // have to come through unchanged.
    EXPECT_EQ(stored, sample_preferences().with_graphics(GraphicsSettings()));

    // Refused bodies never touch the file.
    const std::string before = read_all(path);
    // One body for each kind of refusal: size, oversize, a duplicate key and a value out of range.
    // All are turned down before the file is written.
    for (const std::string& body : std::vector<std::string>{std::string(), std::string(2049, ' '), "{\"a\":1,\"a\":1}",
                                    web_body([](auto& b) { b.at("msaa") = 4; })}) {
        EXPECT_THROW(store.save_payload(body), WebSettingsError);
    }
    EXPECT_EQ(read_all(path), before);

    // Unrepresentable stored graphics: the page cannot show them.
    save_preferences(path, sample_preferences().with_graphics(GraphicsSettings(with([](auto& f) { f.width = 800; }))));
    // 800 x 768 is within the allowed ranges, so the preferences accept it, but no display index
    // stands for it.
    EXPECT_EQ(error_of<WebSettingsError>([&] { store.current_payload(); }),
              "graphics settings are not representable by the recovered view");

    // An invalid preferences file is never overwritten.
    write_all(path, "{\"version\":2}");
    // The store wraps the loader's error in its own class, with one sentence for reading and
    // another for saving. A save fails here because it cannot learn the other fields it has to
    // preserve.
    EXPECT_EQ(error_of<WebSettingsError>([&] { store.load_graphics(); }), "launcher graphics preferences could not be read");
    EXPECT_EQ(error_of<WebSettingsError>([&] { store.save_payload(web_body()); }),
              "launcher graphics preferences could not be saved");
    EXPECT_EQ(read_all(path), "{\"version\":2}");
    EXPECT_EQ(error_of<WebSettingsError>([&] { WebSettingsStore(dir.path() / ""); }), "path must name a preferences file");

    // Concurrent saves in one process: every one lands whole.
    save_preferences(path, sample_preferences());
    {
        // The enclosing block matters: leaving it destroys the jthreads, which joins them, so the
        // 4 x 5 saves are finished before the file is examined.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // `t` is captured by value, since the loop changes it while the threads run; the store
            // is shared by reference on purpose, as it is what is being tested.
            threads.emplace_back([&, t] {
                // (t + i) % 4 stays within 0 through 3, the valid msaa indexes, so no save is
                // refused. Which one comes last is not determined, which is why the final msaa
                // value is not checked.
                for (int i = 0; i < 5; ++i) store.save_payload(web_body([&](auto& b) { b.at("msaa") = (t + i) % 4; }));
            });
        }
    }
    // A half-written file would fail to load, and a save that read one would throw in its thread.
    // The surviving selection shows that the other fields passed through all the saves.
    EXPECT_EQ(load_preferences(path).last_selection(), sample_preferences().last_selection());
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"preferences-v2.json"});
}

// A reset is the way out when the file cannot be read and ordinary saves refuse. The steps share
// one folder and build on each other: the numbers of the kept copies run on from 1 to 10, so
// adding or removing a reset shifts the later expectations.
TEST(WebSettings, AResetSetsUnreadableSettingsAside) {
    testing::TempDir dir;
    const fs::path path = dir / "launcher" / "preferences-v2.json";
    // The name of the n-th copy: the full file name, then ".unreadable-" and the number.
    const auto kept = [&](int n) { return fs::path(path.string() + ".unreadable-" + std::to_string(n)); };
    WebSettingsStore store(path);
    const GraphicsSettings high = graphics_preset(GraphicsPreset::HIGH);

    // No file: the defaults are saved.
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    EXPECT_EQ(load_preferences(path), default_preferences());
    // Readable preferences keep every other field, and nothing is set aside.
    save_preferences(path, sample_preferences().with_graphics(high));
    // Only the graphics go back to their defaults; the sample's selection and origins stay, as in
    // an ordinary save.
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    EXPECT_EQ(load_preferences(path), sample_preferences().with_graphics(GraphicsSettings()));
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"preferences-v2.json"});

    // Unreadable files (invalid, oversize): each moves aside to the next free
    // name with its bytes, an earlier kept copy untouched; the defaults are
    // then read and saved again.
    const std::string invalid = "{\"display_mode\":";
    // One byte over the limit. Unlike the first text it fails for its size alone, so a copy must
    // be kept even though the content is too large to load.
    const std::string oversize(MAX_PREFERENCES_BYTES + 1, ' ');
    write_all(path, invalid);
    // An ordinary save refuses and leaves the file alone; only a reset may move it aside.
    EXPECT_EQ(error_of<WebSettingsError>([&] { store.save_payload(web_body()); }),
              "launcher graphics preferences could not be saved");
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    write_all(path, oversize);
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    // The first reset took number 1 and the second number 2, which also shows that the second did
    // not write over the first copy.
    EXPECT_EQ(read_all(kept(1)), invalid);
    EXPECT_EQ(read_all(kept(2)), oversize);
    EXPECT_EQ(load_preferences(path), default_preferences());
    EXPECT_EQ(json::to_compact_json(store.current_payload()), web_body());
    // After a reset, saving works again: display index 2 is stored and reads back as a width of
    // 1920.
    store.save_payload(web_body([](auto& b) { b.at("display_mode") = 2; }));
    EXPECT_EQ(store.load_graphics().width(), 1920);

    // A link moves aside itself: its target is neither written nor removed.
    const fs::path target = dir / "elsewhere.json";
    write_all(target, encode_preferences(sample_preferences()));
    // The regular file has to go first, because create_symlink fails on a name that exists.
    fs::remove(path);
    fs::create_symlink(target, path);
    // The target holds valid preferences, so the save is refused because of the link and not
    // because of the content.
    EXPECT_EQ(error_of<WebSettingsError>([&] { store.save_payload(web_body()); }),
              "launcher graphics preferences could not be saved");
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    // What was moved is the link itself, still naming the same target; the path then gets a
    // regular file of its own.
    EXPECT_TRUE(fs::is_symlink(kept(3)));
    EXPECT_EQ(fs::read_symlink(kept(3)), target);
    EXPECT_EQ(read_all(target), encode_preferences(sample_preferences()));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(load_preferences(path), default_preferences());

    // Left as it is, the reset refused as blocked (only a person can move
    // it): a folder at the path.
    const auto refused = [&](const std::string& what) {
        EXPECT_EQ(error_of<WebSettingsError>([&] { store.reset_graphics(); }),
                  "launcher graphics preferences could not be reset")
            << what;
    };
    fs::remove(path);
    fs::create_directory(path);
    // A file inside the folder lets the test see that the folder was not moved or emptied.
    write_all(path / "inside", "x");
    EXPECT_TRUE(store.blocked());
    // A distinct class lets a caller tell this state, which another attempt will not cure, from a
    // reset that failed while writing.
    EXPECT_EQ(error_of<WebSettingsBlockedError>([&] { store.reset_graphics(); }),
              "launcher graphics preferences are blocked");
    EXPECT_EQ(read_all(path / "inside"), "x");
    // No copy was made, so the next free number is still 4.
    EXPECT_FALSE(fs::exists(kept(4)));
    fs::remove_all(path);

    // One past the bound of kept copies: the oldest goes (a kept link goes
    // as a link, what it names stays), the newest stay, and the reset
    // works again and again. Another name of the same form that is not a
    // copy of this user's (a folder) is never removed, and the next number
    // passes it (copies are numbered above this user's own).
    const std::size_t bound = MAX_UNREADABLE_PREFERENCES_COPIES;
    // A folder on a number the copies will reach: it must not be written over, and the numbering
    // has to step past it.
    fs::create_directory(kept(6));
    // Copies 1, 2 and 3 exist already; the loop fills up to the bound. With a bound of 5 it writes
    // 4 and 5 and stops short of the folder at 6.
    for (int n = 4; n <= static_cast<int>(bound); ++n) write_all(kept(n), "earlier " + std::to_string(n));
    write_all(path, invalid);
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    // Traced with a bound of 5: copies 1 to 5 are there, the new one skips the folder and becomes
    // 7, and the oldest, 1, goes. That leaves 2, 3, 4, 5 and 7.
    EXPECT_FALSE(fs::exists(kept(1)));
    EXPECT_EQ(read_all(kept(2)), oversize);
    EXPECT_TRUE(fs::is_symlink(kept(3)));
    EXPECT_EQ(read_all(kept(7)), invalid);
    EXPECT_TRUE(fs::is_directory(kept(6)));
    write_all(path, invalid + " again");
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    // The second round makes copy 8 and drops 2; the third makes 9 and drops 3. Age goes by
    // number, and a number that has been freed is not used again.
    EXPECT_FALSE(fs::exists(kept(2)));
    EXPECT_EQ(read_all(kept(8)), invalid + " again");
    write_all(path, invalid);
    EXPECT_EQ(store.reset_graphics(), GraphicsSettings());
    // The kept link has been removed by now. The target's bytes are compared just below, to show
    // that the removal did not follow it.
    EXPECT_FALSE(fs::is_symlink(kept(3)));
    EXPECT_EQ(read_all(kept(9)), invalid);
    EXPECT_EQ(read_all(target), encode_preferences(sample_preferences()));
    // Taken away so that the count at the end covers the kept copies and nothing else.
    fs::remove(kept(6));

    // A full disk: the unreadable bytes are kept aside, the save fails whole,
    // and the defaults are what a read then gives.
    write_all(path, invalid);
    {
        // Set after the unreadable file has been written and lifted at the end of the block, so it
        // affects only the reset. Moving a file aside writes no file content, which is why that
        // step still works under the limit.
        const FileSizeLimit full(16);
        refused("disk full");
    }
    EXPECT_EQ(read_all(kept(10)), invalid);
    // The unreadable file has already moved away and the new one could not be written, so the path
    // is empty. A missing file loads as the defaults, so the launcher can go on.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store.load_graphics(), GraphicsSettings());
    // Copy 10 pushed out copy 4, so the number of copies is at the bound again, and no temporary
    // file remains from the failed save.
    EXPECT_EQ(folder_entries(path.parent_path()).size(), bound);  // the kept copies alone
}

// Another user's file is never written, moved or replaced, readable or not.
TEST(WebSettings, AnotherUsersFileIsLeftAlone) {
    // Only a privileged process can give a file away. Since root is not held back by file
    // permissions, the refusals below have to come from a check of the owner.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    testing::TempDir dir;
    const fs::path path = dir / "launcher" / "preferences-v2.json";
    fs::create_directories(path.parent_path());
    WebSettingsStore store(path);
    // One content that loads and one that does not, because the two take different ways through a
    // reset: the first would be rewritten, the second moved aside.
    for (const std::string& bytes : {encode_preferences(sample_preferences()), std::string("{\"display_mode\":")}) {
        write_all(path, bytes);
        // ASSERT and not EXPECT: if the owner did not change, the checks below would say nothing.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(error_of<WebSettingsBlockedError>([&] { store.reset_graphics(); }),
                  "launcher graphics preferences are blocked");
        EXPECT_EQ(error_of<WebSettingsError>([&] { store.save_payload(web_body()); }),
                  "launcher graphics preferences could not be saved");
        EXPECT_EQ(read_all(path), bytes);
        EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::string>{"preferences-v2.json"});
        // The next round starts without a file, so its content and owner do not depend on this
        // one.
        fs::remove(path);
    }
}

TEST(WebSettings, ScriptsAndRecoveredMethods) {
    EXPECT_EQ(RECOVERED_EMPTY_SETTINGS_METHODS,
              "    getSettings: function () { return {}; },\n"
              "    getCurrentSettings: function () { return {}; },\n"
              "    setCurrentSettings: function () {},\n");
    // The script built into the launcher is compared with the file in the source tree, so an edit
    // to one without the other is caught here.
    EXPECT_EQ(settings_methods_javascript(),
              read_all(fs::path(BRACKMOOR_SOURCE_DIR) / "web" / "launcher-settings-methods.js"));
    // Comparing addresses, not text: two calls hand out the same storage, so the script is not
    // built anew each time.
    EXPECT_EQ(settings_methods_javascript().data(), settings_methods_javascript().data());
    EXPECT_EQ(borderless_settings_javascript(),
              read_all(fs::path(BRACKMOOR_SOURCE_DIR) / "web" / "launcher-borderless-settings.js"));
}

// ---- Selection mapping -------------------------------------------------------------

json::Value option(const std::string& id) { return json::Object{{"id", id}, {"name", id}}; }

// A catalog that is valid except for what the caller passes in: two loadouts and, unless given,
// the times 05:00 and 09:00. Tests can then vary only reserves or times.
json::Value selection_catalog(json::Array reserves, json::Array times = {option("time.0500"), option("time.0900")}) {
    return json::Object{{"client_build", "build-7"},
                        {"reserves", std::move(reserves)},
                        {"loadouts", json::Array{option("loadout.first"), option("loadout.second")}},
                        {"time_options", std::move(times)}};
}

// A reserve entry with one option for each spawn id, in the order given. The id also serves as the
// name.
json::Value group(const std::string& id, std::vector<std::string> spawns) {
    json::Array list;
    for (const auto& s : spawns) list.push_back(option(s));
    return json::Object{{"id", id}, {"name", id}, {"spawns", std::move(list)}};
}

// What the page sends is loose: an id may come as a number or as text, a short-name in any case,
// with leading # signs and blanks around it. Normalizing brings all of it to one upper-case name
// and one number, or refuses.
TEST(LaunchSelectionMap, NormalizeTable) {
    // A lodge text may carry the "LODGE" prefix and leading zeros, so "0303" is 303. Loose does
    // not mean any type: true and 1.0 are refused although both could be read as 1, and the prefix
    // without digits is not a lodge.
    const struct {
        json::Value reserve, lodge;
        std::string expected;  // "CODENAME/lodge" or the refusal
    } cases[] = {
        {10, "LODGE900", "LORNFROST/900"},
        {"10", "lodge900", "LORNFROST/900"},
        {"#lornfrost", 900, "LORNFROST/900"},
        {"  LORNFROST  ", " 900 ", "LORNFROST/900"},
        {"##dunmere_falls", "0303", "DUNMERE_FALLS/303"},
        {true, 900, "reserve must be an id or short-name"},
        {1.0, 900, "reserve must be an id or short-name"},
        {nullptr, 900, "reserve must be an id or short-name"},
        {13, 900, "unknown reserve"},
        {"Atlantis", 900, "unknown reserve"},
        {"", 900, "unknown reserve"},
        {1, true, "lodge must be an id"},
        {1, 9.0, "lodge must be an id"},
        {1, "LODGE", "invalid lodge"},
        {1, "lodge 9x", "invalid lodge"},
        {1, "-5", "invalid lodge"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            const auto [name, lodge] = normalize_web_selection(c.reserve, c.lodge);
            // The pair is flattened to text so that a result and a refusal can be compared with
            // the same `expected`.
            got = name + "/" + std::to_string(lodge);
        } catch (const SelectionMappingError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << json::to_compact_json(c.reserve) << " " << json::to_compact_json(c.lodge);
    }
    // Both tables have 12 entries, so no two reserves share an id or a name. This is also why id
    // 13 is refused above.
    EXPECT_EQ(reserve_shortname_to_world_id().size(), 12u);
    EXPECT_EQ(world_id_to_reserve_shortname().size(), 12u);
    EXPECT_EQ(lodge_location_to_world_id().size(), 24u);
    // Lodge ids are not continuous: 301 has no entry while 303 belongs to world 4. A lookup has to
    // go through the table and not through arithmetic on the id.
    EXPECT_FALSE(lodge_location_to_world_id().contains(301));
    EXPECT_EQ(lodge_location_to_world_id().at(303), 4);
}

// Resolving joins three things: the fixed lodge table, which says what reserve a lodge belongs to;
// the catalog, which says what spawn offers it; and the start time. The reserve id in the result
// comes from the catalog, not from the short-name.
TEST(LaunchSelectionMap, ResolveTable) {
    const json::Value catalog = selection_catalog(
        {group("reserve.a", {"spawn.x.lodge.0900", "spawn.account-tent.42"}),
         group("reserve.b", {"spawn.main-lodge", "spawn.other"})});
    // Start times are minutes after midnight: 540 is 9 x 60 and becomes "time.0900", 300 becomes
    // "time.0500". 570 is half past nine and not allowed at all, while 600 is an allowed hour that
    // this catalog lacks. The spawn endings ".900" and ".0900" both mean lodge 900; with five
    // digits, ".00900" is passed over, so the lodge counts as not offered.
    const struct {
        const char* name;
        json::Value reserve, lodge, catalog, start_time;
        std::string expected;  // "reserve|spawn|time" or the refusal
        // True for rows where the request is well formed but the catalog does not offer it. The
        // default of false lets the other rows leave it out.
        bool unavailable = false;
    } cases[] = {
        {"lodge 900", "LORNFROST", 900, catalog, 540, "reserve.a|spawn.x.lodge.0900|time.0900"},
        {"text lodge", "#lornfrost", " 900 ", catalog, 300, "reserve.a|spawn.x.lodge.0900|time.0500"},
        {"main lodge", "BRANWICK", 100, catalog, 540, "reserve.b|spawn.main-lodge|time.0900"},
        {"wrong reserve", "ALDERHOLM", 100, catalog, 540,
         "lodge 100 belongs to reserve 2, not selected reserve 'ALDERHOLM' (1)"},
        {"unknown short-name", "ATLANTIS", 100, catalog, 540, "unknown reserve short-name"},
        {"short-name not text", 2, 100, catalog, 540, "reserve short-name must be a string"},
        {"lodge bool", "BRANWICK", true, catalog, 540, "lodge id must be an integer"},
        {"lodge float", "BRANWICK", 100.0, catalog, 540, "lodge id must be an integer"},
        {"lodge text", "BRANWICK", "LODGE100", catalog, 540, "lodge id"},
        {"lodge 301", "DUNMERE_FALLS", 301, catalog, 540, "unknown lodge location id"},
        {"not offered", "DUNMERE_FALLS", 303, catalog, 540, "catalog offers no spawn for lodge 303 of reserve 'DUNMERE_FALLS'",
         true},
        {"start time not allowed", "LORNFROST", 900, catalog, 570,
         "start time must be an allowed hourly value from 05:00 through 18:00"},
        {"start time bool", "LORNFROST", 900, catalog, true,
         "start time must be an allowed hourly value from 05:00 through 18:00"},
        {"start time not offered", "LORNFROST", 900, catalog, 600, "catalog does not offer the selected start time", true},
        {"only 05:00", "LORNFROST", 900, selection_catalog({group("reserve.a", {"spawn.x.lodge.900"})}, {option("time.0500")}),
         540, "catalog does not offer the selected start time", true},
        {"half hour", "LORNFROST", 900,
         selection_catalog({group("reserve.a", {"spawn.x.lodge.900"})}, {option("time.0900"), option("time.0930")}), 540,
         "catalog time options are invalid"},
        {"repeated time", "LORNFROST", 900,
         selection_catalog({group("reserve.a", {"spawn.x.lodge.900"})}, {option("time.0900"), option("time.0900")}), 540,
         "catalog time options are invalid"},
        {"conflicting lodges", "LORNFROST", 900,
         selection_catalog({group("reserve.a", {"a.lodge.900"}), group("reserve.b", {"b.lodge.900"})}), 540,
         "catalog offers lodge 900 through conflicting spawn options"},
        {"five digits skipped", "LORNFROST", 900, selection_catalog({group("reserve.a", {"a.lodge.00900"})}), 540,
         "catalog offers no spawn for lodge 900 of reserve 'LORNFROST'", true},
        {"catalog not object", "LORNFROST", 900, json::Array{}, 540, "catalog payload must be an object"},
        {"empty build", "LORNFROST", 900,
         [&] { json::Value c = catalog; c.at("client_build") = ""; return c; }(), 540, "catalog client_build is invalid"},
        {"no loadouts", "LORNFROST", 900,
         [&] { json::Value c = catalog; c.at("loadouts") = json::Array{}; return c; }(), 540,
         "catalog loadouts list is missing or empty"},
        {"no times", "LORNFROST", 900,
         [&] { json::Value c = catalog; c.as_object().erase("time_options"); return c; }(), 540,
         "catalog time options list is missing or empty"},
        {"time entry", "LORNFROST", 900, selection_catalog({group("reserve.a", {"a.lodge.900"})}, {json::Value(5)}), 540,
         "catalog time option entry is not an object"},
        {"reserves empty", "LORNFROST", 900, selection_catalog({}), 540, "catalog reserves list is missing or empty"},
        {"spawns not list", "LORNFROST", 900,
         selection_catalog({json::Object{{"id", "r"}, {"spawns", 1}}}), 540, "catalog reserve spawns list is invalid"},
        {"spawn id", "LORNFROST", 900, selection_catalog({json::Object{{"id", "r"}, {"spawns", json::Array{json::Object{{"id", ""}}}}}}),
         540, "catalog spawn id is invalid"},
    };
    for (const auto& c : cases) {
        std::string got;
        bool unavailable = false;
        // The two catches keep the kinds apart: a choice the catalog does not offer, and a request
        // or catalog that is malformed. Matching the sentence alone would miss a throw of the
        // wrong class, so the flag is compared as well.
        try {
            const CompatLaunchSelection s = resolve_compat_selection(c.reserve, c.lodge, c.catalog, "xx_XX", c.start_time);
            EXPECT_EQ(s.client_build, "build-7");
            // The caller does not choose a loadout; the first one in the catalog is taken, which
            // is why a catalog with no loadouts is refused.
            EXPECT_EQ(s.loadout_id, "loadout.first");
            EXPECT_EQ(s.language, "xx_XX");
            got = s.reserve_id + "|" + s.spawn_id + "|" + s.time_id;
        } catch (const SelectionUnavailableError& error) {
            got = error.what();
            unavailable = true;
        } catch (const SelectionMappingError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(unavailable, c.unavailable) << c.name;
    }
    // Called without language and start time: the payload below shows the defaults, "en_US" and
    // nine o'clock.
    const CompatLaunchSelection s = resolve_compat_selection("LORNFROST", 900, catalog);
    EXPECT_EQ(json::to_compact_json(s.request_payload()),
              R"({"client_build":"build-7","reserve_id":"reserve.a","spawn_id":"spawn.x.lodge.0900",)"
              R"("loadout_id":"loadout.first","time_id":"time.0900","language":"en_US"})");
    // Four spawns go in and two lodges come out, 900 and 100. The tent and "spawn.other" stand for
    // no lodge and are left out without an error.
    const auto lodges = available_lodges(catalog);
    EXPECT_EQ(lodges.size(), 2u);
    EXPECT_EQ(lodges.at(100), std::make_pair(std::string("reserve.b"), std::string("spawn.main-lodge")));
}

// World items are the spawns that belong to an account, such as tents. They have no lodge number,
// so the page's item object and the spawn id are handled by their own functions.
TEST(LaunchSelectionMap, WorldItemTable) {
    const struct {
        json::Value value;
        // "guid/define", with "-" standing for an absent define, or the sentence of the refusal.
        std::string expected;
    } items[] = {
        {json::Object{{"guid", " 42 "}, {"define", "  "}}, "42/-"},
        {json::Object{{"guid", 7}, {"define", " tent_a "}}, "7/tent_a"},
        {json::Object{{"guid", 2147483647}, {"define", 5}}, "2147483647/-"},
        {json::Object{{"guid", 0}}, "world item guid is out of range"},
        {json::Object{{"guid", 2147483648LL}}, "world item guid is out of range"},
        {json::Object{{"guid", "99999999999999999999999"}}, "world item guid is out of range"},
        {json::Object{{"guid", 1.5}}, "world item guid must be an integer"},
        {json::Object{{"guid", true}}, "world item guid must be an integer"},
        {json::Object{}, "world item guid must be an integer"},
        {json::Object{{"guid", "4 2"}}, "world item guid is not numeric"},
        {json::Array{}, "world item selection must be an object"},
    };
    // The accepted ids run from 1 through 2'147'483'647, the largest signed 32-bit number; one
    // more is refused, and so is a text of 23 digits, with the range sentence and not an overflow.
    // A blank define, or one that is not text, counts as absent and does not spoil the selection.
    for (const auto& c : items) {
        std::string got;
        try {
            const auto [guid, define] = normalize_web_world_item(c.value);
            got = std::to_string(guid) + "/" + define.value_or("-");
        } catch (const SelectionMappingError& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected) << json::to_compact_json(c.value);
    }

    const json::Value catalog = selection_catalog(
        {group("reserve.a", {"spawn.account-tent.42", "spawn.x.lodge.900"}), group("reserve.b", {"spawn.account-tent.7"})});
    // Only the spawn id is given. The reserve is found by searching the catalog for it, and blanks
    // around the id are dropped first.
    const CompatLaunchSelection tent = resolve_world_item_selection(" spawn.account-tent.7 ", catalog);
    EXPECT_EQ(tent.reserve_id, "reserve.b");
    EXPECT_EQ(tent.spawn_id, "spawn.account-tent.7");
    EXPECT_EQ(tent.loadout_id, "loadout.first");
    // An id of the right form that no reserve offers is "unavailable", while the blank id below is
    // a malformed request.
    EXPECT_THROW(resolve_world_item_selection("spawn.account-tent.8", catalog), SelectionUnavailableError);
    EXPECT_EQ(error_of<SelectionMappingError>([&] { resolve_world_item_selection("  ", catalog); }),
              "world item spawn id is invalid");
    // Since the reserve is derived from the spawn, the same spawn under two reserves would leave
    // the answer open; the whole catalog is refused instead of picking one.
    EXPECT_EQ(error_of<SelectionMappingError>([&] {
                  account_world_item_spawns(selection_catalog(
                      {group("reserve.a", {"spawn.account-tent.1"}), group("reserve.b", {"spawn.account-tent.1"})}));
              }),
              "catalog offers one world-item spawn through two reserves");
    // The lodge spawn in the first reserve is not counted, only the two tents.
    EXPECT_EQ(account_world_item_spawns(catalog).size(), 2u);
    // 1080 is 18 x 60, the last allowed hour. The text "540" is refused although its value would
    // be allowed: unlike reserve and lodge, a start time is not read from text.
    EXPECT_EQ(normalize_web_start_time(json::Value(1080)), 1080);
    EXPECT_THROW(normalize_web_start_time(json::Value("540")), SelectionMappingError);
}

}  // namespace
}  // namespace brackmoor::launcher
