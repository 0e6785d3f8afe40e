// The support report: its canonical bytes (python3 as the oracle), the
// launch summary's coherence rules, the strict reader and the create-new
// export on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json_oracle.hpp"
#include "launcher/support/support_report.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::refusal;
using testing::write_all;
using std::nullopt;

using Availability = SupportLaunchAvailability;
using Stage = SupportLaunchStage;
using Band = SupportDurationBand;
using Code = SupportReturnCodeClass;
using Cleanup = SupportCleanupOutcome;

// The keys are sorted at both levels, no blanks stand between tokens, and a single line feed ends
// the text. StrictReader makes most of its bad inputs by swapping pieces of this string, so a
// change of wording here has to be carried into the pieces that are searched for there.
const std::string SELF_TEST_BYTES =
    "{\"latestLaunch\":{\"availability\":\"absent\",\"cleanupOutcome\":null,\"durationBand\":null,"
    "\"returnCodeClass\":null,\"terminalStage\":null},\"launcherMode\":\"frozen\","
    "\"reportKind\":\"brackmoor-veltane-vessaline-launcher-support\",\"schemaVersion\":1,"
    "\"states\":{\"account\":\"guest\",\"install\":\"unverified\",\"localRuntime\":\"unknown\","
    "\"privateService\":\"unknown\"}}\n";

// Must describe the same state as SELF_TEST_BYTES, since the two are compared in both directions.
// An absent launch has no details, which is why four of the five launch values in those bytes are
// null.
SupportReportSnapshot self_test_snapshot() {
    return {LauncherMode::FROZEN,     HomeAccountState::GUEST,          HomeInstallState::UNVERIFIED,
            HomeServiceState::UNKNOWN, HomePrivateServiceState::UNKNOWN, SupportLaunchSummary::absent()};
}

// The counterpart with every launch detail filled in. The combination has to satisfy the coherence
// rules, because the summary's constructor throws otherwise: a finalized launch needs a finished
// cleanup, and FAILED counts as finished just as SUCCEEDED does.
SupportReportSnapshot finalized_report() {
    return {LauncherMode::SOURCE,
            HomeAccountState::SIGNED_IN,
            HomeInstallState::FAST_MATCH,
            HomeServiceState::READY,
            HomePrivateServiceState::UNAVAILABLE,
            {Availability::AVAILABLE, Stage::FINALIZED, Band::UNDER_TEN_SECONDS, Code::NONZERO, Cleanup::FAILED}};
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is edited, so `from` must be long enough to hit the intended place.
    // "unknown" alone, for example, would hit localRuntime in the self-test bytes and leave
    // privateService as it was.
    const std::size_t at = text.find(from);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. A piece that is not found is reported here, and the text
    // goes back unedited.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SupportReport, SelfTestBytes) {
    // Runs the module's own check of its contract first; the comparisons after it pin the same
    // bytes from outside.
    EXPECT_NO_THROW(verify_support_report_contract());
    EXPECT_EQ(encode_support_report(self_test_snapshot()), SELF_TEST_BYTES);
    EXPECT_EQ(decode_support_report(SELF_TEST_BYTES), self_test_snapshot());

    // python3's canonical form of the payload is the same bytes, for the
    // self-test snapshot and a fully available one.
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    doc = json.loads(line)\n"
        "    print(json.dumps(doc, sort_keys=True, separators=(',', ':'), ensure_ascii=True, allow_nan=False))\n";
    // An encoded report ends in a line feed, so joining two of them gives the script exactly two
    // lines, with one document on each.
    const std::string available = encode_support_report(finalized_report());
    const auto oracle = testing::run_python(script, SELF_TEST_BYTES + available);
    // Stops the test here if the script printed anything but two lines, since the next lines index
    // the result.
    ASSERT_EQ(oracle.size(), 2u);
    // The lines come back without their line feed, so it is added again before the comparison with
    // the full bytes.
    EXPECT_EQ(oracle[0] + "\n", SELF_TEST_BYTES);
    EXPECT_EQ(oracle[1] + "\n", available);
    EXPECT_EQ(decode_support_report(available), finalized_report());
    // The wire words are spelled out because neither check above would notice a wrong one: python3
    // only rewrites the words it is given, and a round trip succeeds whenever encoder and decoder
    // share the same mistake.
    EXPECT_NE(available.find("\"latestLaunch\":{\"availability\":\"available\",\"cleanupOutcome\":\"failed\","
                             "\"durationBand\":\"under-10-seconds\",\"returnCodeClass\":\"nonzero\","
                             "\"terminalStage\":\"finalized\"}"),
              std::string::npos);
}

// Building a summary is what validates it, so each row is one constructor call and the message it
// should give. The text "accepted" stands for a call that did not throw.
TEST(SupportReport, LaunchSummaryRules) {
    struct Case {
        const char* name;
        Availability availability;
        // The four details are optional so that a row can leave one out. Absent and unavailable
        // launches must leave out all four, and an available launch must have all four.
        std::optional<Stage> stage;
        std::optional<Band> band;
        std::optional<Code> code;
        std::optional<Cleanup> cleanup;
        std::string expected;
    };
    const std::string incoherent = "incoherent launch summary";
    // The rows give these rules for an available launch. Before the process has exited, band and
    // code are not observed and the cleanup is pending. An exited process has both observed, where
    // UNAVAILABLE counts as observed, and its cleanup is still pending. A finalized launch may
    // have no exit, but its cleanup cannot be pending. Band and code are unobserved together or
    // not at all: NOT_OBSERVED with ZERO is refused. The casts supply values outside the named
    // ones, which must be refused instead of encoded.
    const Case cases[] = {
        {"absent", Availability::ABSENT, nullopt, nullopt, nullopt, nullopt, "accepted"},
        {"unavailable", Availability::UNAVAILABLE, nullopt, nullopt, nullopt, nullopt, "accepted"},
        {"absent with a stage", Availability::ABSENT, Stage::FINALIZED, nullopt, nullopt, nullopt,
         "invalid unavailable launch summary"},
        {"unavailable with a cleanup", Availability::UNAVAILABLE, nullopt, nullopt, nullopt, Cleanup::PENDING,
         "invalid unavailable launch summary"},
        {"availability outside its vocabulary", static_cast<Availability>(7), nullopt, nullopt, nullopt, nullopt,
         "invalid support report launch availability"},
        {"available without a band", Availability::AVAILABLE, Stage::FINALIZED, nullopt, Code::ZERO,
         Cleanup::SUCCEEDED, "invalid available launch summary"},
        {"available with a stage outside its vocabulary", Availability::AVAILABLE, static_cast<Stage>(9),
         Band::NOT_OBSERVED, Code::NOT_OBSERVED, Cleanup::PENDING, "invalid available launch summary"},
        {"received, pending", Availability::AVAILABLE, Stage::SESSION_RECEIVED, Band::NOT_OBSERVED,
         Code::NOT_OBSERVED, Cleanup::PENDING, "accepted"},
        {"received with an exit", Availability::AVAILABLE, Stage::SESSION_RECEIVED, Band::UNAVAILABLE,
         Code::ZERO, Cleanup::PENDING, incoherent},
        {"started, cleanup done", Availability::AVAILABLE, Stage::PROCESS_STARTED, Band::NOT_OBSERVED,
         Code::NOT_OBSERVED, Cleanup::SUCCEEDED, incoherent},
        {"one of band and code unobserved", Availability::AVAILABLE, Stage::FINALIZED, Band::NOT_OBSERVED,
         Code::ZERO, Cleanup::SUCCEEDED, incoherent},
        {"exited without an exit", Availability::AVAILABLE, Stage::PROCESS_EXITED, Band::NOT_OBSERVED,
         Code::NOT_OBSERVED, Cleanup::PENDING, incoherent},
        {"exited, cleanup done", Availability::AVAILABLE, Stage::PROCESS_EXITED, Band::TEN_SECONDS_OR_MORE,
         Code::ZERO, Cleanup::FAILED, incoherent},
        {"exited, pending", Availability::AVAILABLE, Stage::PROCESS_EXITED, Band::UNAVAILABLE, Code::UNAVAILABLE,
         Cleanup::PENDING, "accepted"},
        {"finalized, pending", Availability::AVAILABLE, Stage::FINALIZED, Band::TEN_SECONDS_OR_MORE, Code::ZERO,
         Cleanup::PENDING, incoherent},
        {"finalized before an exit", Availability::AVAILABLE, Stage::FINALIZED, Band::NOT_OBSERVED,
         Code::NOT_OBSERVED, Cleanup::FAILED, "accepted"},
    };
    for (const Case& c : cases) {
        // The temporary is dropped at once, since only the message matters. Comparing the whole
        // message shows that a row fails for the reason it names and not by another rule.
        EXPECT_EQ(refusal<SupportReportError>([&] {
                      SupportLaunchSummary(c.availability, c.stage, c.band, c.code, c.cleanup);
                  }),
                  c.expected)
            << c.name;
    }

    // Both the install state and the service state are out of range here, and the message names
    // the install state. That pins the order of the checks, which follows the order of the
    // constructor's arguments for these two.
    EXPECT_EQ(refusal<SupportReportError>([] {
                  SupportReportSnapshot(LauncherMode::FROZEN, HomeAccountState::GUEST,
                                        static_cast<HomeInstallState>(9), static_cast<HomeServiceState>(9),
                                        HomePrivateServiceState::UNKNOWN, SupportLaunchSummary::absent());
              }),
              "invalid support report install state");
}

TEST(SupportReport, ProjectsLaunchDiagnostics) {
    // The fields agree with one another: from 10:00:05 to 10:00:07 is 2,000 milliseconds, which
    // belongs to the under-10-seconds band. Change one of them and the others have to follow.
    LaunchDiagnosticFields f;
    f.session_received_at_utc = "2026-03-01T10:00:00Z";
    f.process_started_at_utc = "2026-03-01T10:00:05Z";
    f.process_exited_at_utc = "2026-03-01T10:00:07Z";
    f.duration_milliseconds = 2'000;
    f.duration_band = "under-10-seconds";
    f.return_code_class = "nonzero";
    f.cleanup_outcome = "succeeded";
    f.terminal_stage = "finalized";
    // The diagnostic's text words become enumerators, while its three times and the exact duration
    // have no place in the summary. A support report therefore carries the band and not the moment
    // of the launch.
    EXPECT_EQ(SupportLaunchSummary::from_diagnostic(LaunchDiagnosticSnapshot(f)),
              SupportLaunchSummary(Availability::AVAILABLE, Stage::FINALIZED, Band::UNDER_TEN_SECONDS,
                                   Code::NONZERO, Cleanup::SUCCEEDED));

    // With only the receive time set, the other fields keep their defaults, and these have to
    // project to an available launch that is still waiting, not to an absent one.
    LaunchDiagnosticFields received;
    received.session_received_at_utc = "2026-03-01T10:00:00Z";
    // The pairs are listed in the order of the constructor's arguments. In the encoded report they
    // appear sorted by name, with cleanupOutcome in second place.
    EXPECT_EQ(SupportLaunchSummary::from_diagnostic(LaunchDiagnosticSnapshot(received)).to_payload(),
              json::Value(json::Object{{"availability", "available"},
                                       {"terminalStage", "session-received"},
                                       {"durationBand", "not-observed"},
                                       {"returnCodeClass", "not-observed"},
                                       {"cleanupOutcome", "pending"}}));
}

TEST(SupportReport, StrictReader) {
    const std::string& good = SELF_TEST_BYTES;
    // The self-test report has nulls for its launch details, so the rows that spoil a detail of an
    // available launch need this second report to start from.
    const std::string available = encode_support_report(finalized_report());
    struct Case {
        const char* name;
        std::string data;
        std::string expected;
    };
    // The oversized row is padded to exactly 4,097 bytes, so 4,096 is the largest size allowed. A
    // version written as 1.0 or true is refused although either may compare equal to 1 in a loose
    // reader. A stage on an absent launch gets the reader's own message, not the constructor's
    // "invalid unavailable launch summary", whereas a finalized launch with a pending cleanup gets
    // the constructor's message unchanged. The 600 brackets must end in an ordinary refusal and
    // not in an overrun stack.
    const Case cases[] = {
        {"empty", "", "support report has an invalid size"},
        {"one byte past the limit", good + std::string(4'097 - good.size(), ' '), "support report has an invalid size"},
        {"not JSON", "{\"latestLaunch\":\n", "support report is invalid JSON"},
        {"not ASCII", replaced(good, "frozen", "fr\xc3\xb6zen"), "support report is invalid JSON"},
        {"deeper than the parser goes", std::string(600, '[') + std::string(600, ']'),
         "support report is invalid JSON"},
        {"duplicate key", replaced(good, "\"launcherMode\":\"frozen\",", "\"launcherMode\":\"frozen\",\"launcherMode\":\"frozen\","),
         "support report has a duplicate key"},
        {"duplicate inner key", replaced(good, "\"account\":\"guest\",", "\"account\":\"guest\",\"account\":\"guest\","),
         "support report has a duplicate key"},
        {"NaN", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":NaN"), "support report has an invalid number"},
        {"-Infinity", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":-Infinity"),
         "support report has an invalid number"},
        {"no final line feed", good.substr(0, good.size() - 1), "support report encoding is not canonical"},
        {"a space after a colon", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\": 1"),
         "support report encoding is not canonical"},
        {"an escape the encoder would not write", replaced(good, "\"frozen\"", "\"\\u0066rozen\""),
         "support report encoding is not canonical"},
        {"another key order", replaced(good, "\"install\":\"unverified\",\"localRuntime\":\"unknown\"",
                                       "\"localRuntime\":\"unknown\",\"install\":\"unverified\""),
         "support report encoding is not canonical"},
        {"schema version true", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":true"),
         "support report schema is invalid"},
        {"schema version 1.0", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":1.0"),
         "support report schema is invalid"},
        {"schema version 2", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":2"),
         "support report schema is invalid"},
        {"another kind", replaced(good, "launcher-support", "launcher-bundle"), "support report schema is invalid"},
        {"an extra key", replaced(good, "\"schemaVersion\":1", "\"schemaVersion\":1,\"zz\":0"),
         "support report schema is invalid"},
        {"a list at the top", "[]\n", "support report schema is invalid"},
        {"states missing a key", replaced(good, "\"account\":\"guest\",", ""), "support report states are invalid"},
        {"states not an object",
         replaced(good,
                  "{\"account\":\"guest\",\"install\":\"unverified\",\"localRuntime\":\"unknown\","
                  "\"privateService\":\"unknown\"}",
                  "[]"),
         "support report states are invalid"},
        {"launch missing a key", replaced(good, "\"cleanupOutcome\":null,", ""),
         "support report launch summary is invalid"},
        {"absent launch with a stage", replaced(good, "\"terminalStage\":null", "\"terminalStage\":\"finalized\""),
         "support report launch summary is invalid"},
        {"available, finalized and pending", replaced(available, "\"cleanupOutcome\":\"failed\"", "\"cleanupOutcome\":\"pending\""),
         "incoherent launch summary"},
        {"available with a null detail", replaced(available, "\"durationBand\":\"under-10-seconds\"", "\"durationBand\":null"),
         "support report contains an invalid state"},
        {"availability unknown", replaced(good, "\"absent\"", "\"missing\""), "support report contains an invalid state"},
        {"availability a number", replaced(good, "\"absent\"", "3"), "support report contains an invalid state"},
        {"a state of another vocabulary", replaced(good, "\"account\":\"guest\"", "\"account\":\"ready\""),
         "support report contains an invalid state"},
        {"launcher mode of another vocabulary", replaced(good, "\"frozen\"", "\"unknown\""),
         "support report contains an invalid state"},
        {"wire text in another case", replaced(good, "\"guest\"", "\"Guest\""), "support report contains an invalid state"},
        {"canonical", good, "accepted"},
    };
    for (const Case& c : cases) {
        // The decoded snapshot is dropped. Asking for SupportReportError also requires that
        // failures of the JSON parser reach the caller as this module's error type.
        EXPECT_EQ(refusal<SupportReportError>([&] { decode_support_report(c.data); }), c.expected) << c.name;
    }
}

// Each test gets its own empty folder, so files that one test creates cannot make a name "already
// exist" in another.
class SupportReportExport : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Taken from the encoder, and built from the same snapshot that export_to() saves, so a saved
    // file must equal it byte for byte.
    std::string bytes = encode_support_report(finalized_report());
    std::string export_to(const fs::path& path) {
        return refusal<SupportReportError>([&] { export_support_report(path, finalized_report()); });
    }
};

TEST_F(SupportReportExport, WritesANewOwnerOnlyFile) {
    // The upper-case extension is deliberate: the .json rule ignores case, and the name is kept as
    // it was given.
    const fs::path target = dir / "Report.JSON";
    EXPECT_EQ(export_to(target), "accepted");
    EXPECT_EQ(read_all(target), bytes);
    struct stat st {};
    // lstat looks at the entry itself, so a link left at this name would not pass for the file.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a mode such as 04600
    // would fail as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second export to the same name leaves the first byte for byte.
    write_all(target, "kept");
    // The content was changed to "kept" first. With the first report still in place, an export
    // that overwrote it would write the same bytes and go unnoticed.
    EXPECT_EQ(export_to(target), "support report destination already exists");
    EXPECT_EQ(read_all(target), "kept");
    // A dangling link is something, and it is never followed.
    fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
    EXPECT_EQ(export_to(dir / "dangling.json"), "support report destination already exists");
    // Opening the link for writing in the ordinary way would have created its target, so the
    // target's absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
}

TEST_F(SupportReportExport, RefusedDestinations) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    write_all(dir / "file", "x");
    struct Case {
        const char* name;
        fs::path path;
        std::string expected;
    };
    const std::string invalid = "support report destination is invalid";
    // A fault in the path's text gives `invalid`; the other refusals depend on what is on disk.
    // Device names are compared up to the first dot, so con.backup.json counts as con. The path
    // limit row has 1 + 32,762 + 5 = 32,768 characters, one more than allowed. The NUL row passes
    // its length of 13, because a plain C string would end at the NUL and become /tmp/a.
    const Case cases[] = {
        {"a .txt name", dir / "report.txt", invalid},
        {"a relative path", "report.json", invalid},
        {"no extension after a dot name", dir / ".json", invalid},
        {"a .json extension before another", dir / "report.json.bak", invalid},
        {"a device name", dir / "CON.json", invalid},
        {"a device name in lower case before two dots", dir / "con.backup.json", invalid},
        {"a numbered device name", dir / "Lpt9.json", invalid},
        {"a name ending in a full stop", dir / "report.json.", invalid},
        {"a name ending in a space", dir / "report.json ", invalid},
        {"a colon in the name", dir / "re:port.json", invalid},
        {"a control character in the name", dir / "re\tport.json", invalid},
        {"a parent component", dir / "real" / ".." / "report.json", invalid},
        {"a NUL", fs::path(std::string("/tmp/a\0b.json", 13)), invalid},
        {"one past the path limit", fs::path("/" + std::string(32'762, 'a') + ".json"), invalid},
        {"through a linked folder", dir / "linked" / "report.json", "support report destination is indirect"},
        {"below a file", dir / "file" / "report.json", "support report destination is indirect"},
        {"a missing folder", dir / "missing" / "report.json", "support report destination is unavailable"},
        {"com0 is no device", dir / "com0.json", "accepted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(export_to(c.path), c.expected) << c.name;
    }
    // A write through `linked` would have landed in this folder, so it must still be empty after
    // the whole table.
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST_F(SupportReportExport, AFailedWriteLeavesNothing) {
    {
        // Sixteen bytes are far fewer than the report needs, so the write fails after the file has
        // been created. The inner block ends the limit before the second export.
        testing::FileSizeLimit full(16);
        EXPECT_EQ(export_to(dir / "report.json"), "support report could not be saved");
    }
    // Neither a partial report nor a temporary file may remain.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The same name works now. A leftover from the failed attempt would have been refused as an
    // existing destination.
    EXPECT_EQ(export_to(dir / "report.json"), "accepted");
}

}  // namespace
}  // namespace brackmoor::launcher
