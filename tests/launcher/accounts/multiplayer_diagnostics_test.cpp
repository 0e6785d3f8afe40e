// The latest multiplayer host outcome and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json_oracle.hpp"
#include "launcher/accounts/multiplayer_diagnostics.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// Checks how a multiplayer host outcome is turned into bytes, read back, and kept in a file. The
// encoder is compared with Python's JSON output, the decoder is run against a table of accepted
// and refused texts, and the file functions work in a temporary directory. Failures are compared
// by exact message, with "<no error>" standing for an action that threw nothing. The file test
// runs in order: it looks for a missing file, saves a failure, replaces it with a success, and
// then shows that refused operations leave that success readable.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<MultiplayerDiagnosticsError>(action, "<no error>");
}

// The mask drops the file-type bits that stat puts in the same field, so a regular file with mode
// 0100600 compares equal to 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(MultiplayerDiagnostics, EveryReasonMatchesPython) {
    // Sorted keys and separators without spaces make Python print one canonical form, which the
    // encoder must match byte for byte.
    std::string script = "import json,sys\nfor r in open(sys.argv[1]).read().split():\n"
                         "    sys.stdout.write(json.dumps({'schemaVersion': 1, 'latest': {'reasonCode': r}}, "
                         "sort_keys=True, separators=(',',':')) + '\\n')\n";
    std::string input;
    // The script splits its input on whitespace, so a reason text containing a space would produce
    // two output lines and fail the size check below.
    for (const auto reason : MULTIPLAYER_DIAGNOSTIC_REASONS) input += std::string(reason_text(reason)) + "\n";
    const auto lines = testing::run_python(script, input);
    // This has to stop the test on a mismatch, because the loop uses the line index to read the
    // reason array as well.
    ASSERT_EQ(lines.size(), MULTIPLAYER_DIAGNOSTIC_REASONS.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const MultiplayerDiagnosticSnapshot snapshot(MULTIPLAYER_DIAGNOSTIC_REASONS[i]);
        const std::string bytes = encode_multiplayer_diagnostic(snapshot);
        EXPECT_EQ(bytes, lines[i] + "\n");
        EXPECT_EQ(decode_multiplayer_diagnostic(bytes), snapshot);
    }
    // A literal expectation pins the key order and the closing line feed without relying on the
    // Python run.
    EXPECT_EQ(encode_multiplayer_diagnostic(
                  MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason::start_internal_unavailable)),
              "{\"latest\":{\"reasonCode\":\"start.internal-unavailable\"},\"schemaVersion\":1}\n");
    // A cast can produce an enum value that names no reason, so the constructor itself has to
    // refuse it.
    EXPECT_EQ(error_of([] { MultiplayerDiagnosticSnapshot(static_cast<MultiplayerDiagnosticReason>(12)); }),
              "invalid multiplayer diagnostic reason");
}

TEST(MultiplayerDiagnostics, DecodeTable) {
    // This text is 61 bytes long with its line feed. The size rows pad it with 963 spaces to reach
    // 1024 bytes, which is accepted, and with 964 to reach 1025, which is not.
    const std::string good = "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n";
    // Each bad row breaks one rule, and its message shows which check caught it. Versions 1.0 and
    // true are refused although a loose comparison could equate them with 1. The syntax row keeps
    // 30 bytes of the good text, which ends inside the reason string.
    const struct {
        const char* name;
        std::string data;
        std::string expected;
    } cases[] = {
        {"good", good, "<no error>"},
        {"spaced, reordered, no line feed", "{ \"schemaVersion\" : 1 , \"latest\" : { \"reasonCode\" : \"start.accepted\" } }",
         "<no error>"},
        {"empty", "", "multiplayer diagnostic has an invalid size"},
        {"1025 bytes", std::string(1024 - good.size() + 1, ' ') + good, "multiplayer diagnostic has an invalid size"},
        {"1024 bytes", std::string(1024 - good.size(), ' ') + good, "<no error>"},
        {"repeated key", "{\"latest\":{\"reasonCode\":\"start.accepted\",\"reasonCode\":\"start.invalid\"},\"schemaVersion\":1}",
         "duplicate multiplayer diagnostic key"},
        {"NaN", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":NaN}", "invalid multiplayer diagnostic constant"},
        {"-Infinity", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":-Infinity}",
         "invalid multiplayer diagnostic constant"},
        {"not ASCII", "{\"latest\":{\"reasonCode\":\"st\xc3\xa4rt\"},\"schemaVersion\":1}", "multiplayer diagnostic is invalid JSON"},
        {"syntax", good.substr(0, 30), "multiplayer diagnostic is invalid JSON"},
        {"schema 2", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":2}", "multiplayer diagnostic schema is invalid"},
        {"schema 1.0", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1.0}", "multiplayer diagnostic schema is invalid"},
        {"schema true", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":true}", "multiplayer diagnostic schema is invalid"},
        {"third key", "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1,\"x\":1}", "multiplayer diagnostic schema is invalid"},
        {"no latest", "{\"schemaVersion\":1,\"x\":1}", "multiplayer diagnostic schema is invalid"},
        {"array", "[]", "multiplayer diagnostic schema is invalid"},
        {"extra key in latest", "{\"latest\":{\"reasonCode\":\"start.accepted\",\"x\":1},\"schemaVersion\":1}",
         "invalid multiplayer diagnostic object"},
        {"latest not object", "{\"latest\":\"start.accepted\",\"schemaVersion\":1}", "invalid multiplayer diagnostic object"},
        {"upper case", "{\"latest\":{\"reasonCode\":\"START.ACCEPTED\"},\"schemaVersion\":1}", "invalid multiplayer diagnostic reason"},
        {"number", "{\"latest\":{\"reasonCode\":1},\"schemaVersion\":1}", "invalid multiplayer diagnostic reason"},
        {"unknown", "{\"latest\":{\"reasonCode\":\"join.accepted\"},\"schemaVersion\":1}", "invalid multiplayer diagnostic reason"},
    };
    // The decoded value is dropped here because only the error matters; the round trip is checked
    // in the test above.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { decode_multiplayer_diagnostic(c.data); }), c.expected) << c.name;
}

TEST(MultiplayerDiagnostics, FileLoadSaveAndPath) {
    testing::TempDir dir;
    platform::MapEnvironment environment;
    // The mapper places Windows drive C under the temporary directory, so the default path can be
    // resolved and written without touching a real profile.
    const platform::DriveMapper drives(dir.path() / "drive");
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const fs::path path = default_multiplayer_diagnostics_path(environment, drives);
    EXPECT_EQ(path, dir.path() / "drive/C/Users/hunter/AppData/Local/BrackmoorVeltaneVessaline/launcher/"
                                 "multiplayer-diagnostic-v1.json");
    // A file that does not exist yet is an ordinary state and gives an empty optional, unlike the
    // unreadable or malformed files below, which throw.
    EXPECT_EQ(load_multiplayer_diagnostic(path), std::nullopt);

    const MultiplayerDiagnosticSnapshot failed(MultiplayerDiagnosticReason::start_relay_invalid);
    save_multiplayer_diagnostic(path, failed);
    EXPECT_EQ(load_multiplayer_diagnostic(path), failed);
    EXPECT_EQ(mode_of(path), 0600u);
    // The save had to create this folder itself, and it must be open to its owner alone, like the
    // file.
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    // A later success replaces the older failure.
    const MultiplayerDiagnosticSnapshot accepted(MultiplayerDiagnosticReason::start_accepted);
    save_multiplayer_diagnostic(path, accepted);
    EXPECT_EQ(read_all(path), "{\"latest\":{\"reasonCode\":\"start.accepted\"},\"schemaVersion\":1}\n");
    // Two saves must leave one directory entry, so a temporary file left behind by a save would
    // fail here.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // Joining an empty name to a folder gives a path with a trailing separator and no file name,
    // which is refused for loading and saving alike. The plain folder path does have a name, so it
    // fails later, at the read.
    const struct {
        const char* name;
        std::function<void()> action;
        std::string expected;
    } cases[] = {
        {"folder", [&] { load_multiplayer_diagnostic(path.parent_path()); }, "multiplayer diagnostic could not be read"},
        {"folder form", [&] { load_multiplayer_diagnostic(path.parent_path() / ""); },
         "path must name a multiplayer diagnostic file"},
        {"save folder form", [&] { save_multiplayer_diagnostic(path.parent_path() / "", accepted); },
         "path must name a multiplayer diagnostic file"},
        {"file as folder", [&] { save_multiplayer_diagnostic(path / "d.json", accepted); },
         "multiplayer diagnostic directory could not be created"},
        {"oversize", [&] { write_all(dir.path() / "big.json", std::string(1025, ' ')); load_multiplayer_diagnostic(dir.path() / "big.json"); },
         "multiplayer diagnostic has an invalid size"},
        {"empty file", [&] { write_all(dir.path() / "empty.json", ""); load_multiplayer_diagnostic(dir.path() / "empty.json"); },
         "multiplayer diagnostic has an invalid size"},
        {"no LOCALAPPDATA", [&] { default_multiplayer_diagnostics_path(platform::MapEnvironment(), drives); },
         "LocalAppData is unavailable"},
        {"relative", [&] { default_multiplayer_diagnostics_path(environment, drives, "relative\\path"); },
         "LocalAppData path is invalid"},
        {"drive relative", [&] { default_multiplayer_diagnostics_path(environment, drives, "C:relative"); },
         "LocalAppData path is invalid"},
        {"too long", [&] { default_multiplayer_diagnostics_path(environment, drives, "C:\\" + std::string(32'730, 'a')); },
         "multiplayer diagnostic path is too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.action), c.expected) << c.name;
    // None of the refused loads and saves may have disturbed the file written earlier.
    EXPECT_EQ(load_multiplayer_diagnostic(path), accepted);
}

}  // namespace
}  // namespace brackmoor::launcher
