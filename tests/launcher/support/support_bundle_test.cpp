// The sanitized support bundle on real folders: its archive bytes read back
// by python3's struct and zipfile and by unzip, the absent document, the
// create-new export with its fixed names and destination rules, and the
// archive self-test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json_oracle.hpp"
#include "launcher/support/support_bundle/bundle.hpp"
#include "support/file_helpers.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::refusal;
using testing::write_all;

// Nothing in the crash roots: no machine folder is read.
SupportBundleInputs quiet_inputs() {
    SupportBundleInputs inputs;
    inputs.crash_roots = std::vector<fs::path>{};
    return inputs;
}

// The archive is a 30-byte local header, the 12-byte name support.json, the document, then 80
// bytes of closing records, so the document starts at 42 and is 122 bytes shorter than the
// archive. An archive shorter than the overhead would wrap the unsigned subtraction, so callers
// pass whole bundles.
std::string document_of(const std::string& archive) {
    return archive.substr(42, archive.size() - SUPPORT_BUNDLE_OVERHEAD_BYTES);
}

// Uses lstat so that a symlink shows its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. A failed lstat is recorded
// without stopping the test, and the zeroed struct then yields mode 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    // Directory iteration has no fixed order, so the names are sorted before tests compare them as
    // whole lists. Links and stray temporary files are listed too, which is how the tests show
    // that an export left nothing extra behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A game folder and an export folder, both empty.
struct Folders {
    // Must stay the first member: the initialisers of game and out read it, and members are
    // initialised in declaration order.
    testing::TempDir dir;
    fs::path game = dir / "game";
    fs::path out = dir / "out";
    Folders() {
        fs::create_directories(game);
        fs::create_directories(out);
    }
};

// Sets the explicit destination only and leaves the Desktop choice at its default. Exports made
// with these options report their destination kind as "provided".
SupportBundleExportOptions provided_folder(const fs::path& folder) {
    SupportBundleExportOptions options;
    options.destination_directory = folder;
    return options;
}

// A launch record whose fields agree: the process starts at 10:00:05 and exits at 10:00:07, which
// gives 2,000 milliseconds and the band under ten seconds. The timestamps and the exact duration
// are there to be dropped, as the layout test expects just the four coarse fields in the bundle.
LaunchDiagnosticSnapshot finalized_launch() {
    LaunchDiagnosticFields f;
    f.session_received_at_utc = "2026-03-01T10:00:00Z";
    f.process_started_at_utc = "2026-03-01T10:00:05Z";
    f.process_exited_at_utc = "2026-03-01T10:00:07Z";
    f.duration_milliseconds = 2'000;
    f.duration_band = "under-10-seconds";
    f.return_code_class = "nonzero";
    f.cleanup_outcome = "succeeded";
    f.terminal_stage = "finalized";
    return LaunchDiagnosticSnapshot(f);
}

// Serves both as an input and, run through encode_support_report, as the expected value, so both
// sides of that comparison start from the same snapshot.
SupportReportSnapshot guest_report() {
    return {LauncherMode::FROZEN,     HomeAccountState::GUEST,          HomeInstallState::UNVERIFIED,
            HomeServiceState::UNKNOWN, HomePrivateServiceState::UNKNOWN, SupportLaunchSummary::absent()};
}

// Checks one bundle four ways: raw struct offsets, python's zipfile, the project's own JSON reader
// and the unzip tools. The separate readers matter because an encoder and verifier sharing one
// mistake would still agree with each other.
TEST(SupportBundle, ArchiveLayoutReadBack) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    write_all(game / "console.log", "started\nuser=alice connected to 203.0.113.9\n");
    write_all(game / "debug.log", "debug line\n");
    SupportBundleInputs inputs = quiet_inputs();
    // The user name also stands in console.log above. Listing it here is what lets the test expect
    // it to be gone from the document.
    inputs.sensitive_values = {"alice"};
    inputs.support_report = guest_report();
    inputs.launch_diagnostic = finalized_launch();
    inputs.launcher_version = "1.4.2+build.7";

    // Built twice from the same inputs and compared byte for byte: a clock reading, random value
    // or unstable member order in the archive would make the two differ.
    const std::string first = build_sanitized_support_bundle(game, inputs);
    const std::string second = build_sanitized_support_bundle(game, inputs);
    ASSERT_EQ(first, second);
    const std::size_t n = first.size() - SUPPORT_BUNDLE_OVERHEAD_BYTES;
    EXPECT_NO_THROW(verify_support_bundle_archive(first));
    // A plain text search is enough because the member is stored uncompressed. With deflate, a
    // leaked value could be present and still not be found this way.
    EXPECT_EQ(document_of(first).find("alice"), std::string::npos);

    // Every field of the layout, unpacked independently.
    const std::string script = R"(import json, struct, sys, zipfile, zlib
data = open(sys.argv[1], 'rb').read()
n = len(data) - 122
doc = data[42:42 + n]
def show(values):
    print(' '.join(v.hex() if isinstance(v, bytes) and v.startswith(b'PK') else
                   (v.decode() if isinstance(v, bytes) else str(v)) for v in values))
print(n, zlib.crc32(doc))
show(struct.unpack_from('<4sHHHHHIIIHH12s', data, 0))
show(struct.unpack_from('<4sHHHHHHIIIHHHHHII12s', data, 42 + n))
show(struct.unpack_from('<4sHHHHIIH', data, 100 + n))
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.compress_type, i.date_time, hex(i.external_attr), i.create_system, i.create_version,
          i.extract_version, i.flag_bits, i.file_size, i.compress_size, i.header_offset, len(i.extra),
          len(i.comment), z.read(i.filename) == doc, z.testzip())
d = json.loads(doc.decode('ascii'))
print(d['schemaVersion'], d['reportKind'], d['launcherVersion'], sorted(d))
)";
    // The archive bytes reach the script as a file named by its first argument, and each printed
    // line comes back as one element.
    const auto lines = testing::run_python(script, first);
    // One line for the length and CRC, three for the ZIP records, one per member and one for the
    // JSON. A second member would print a seventh line and fail here.
    ASSERT_EQ(lines.size(), 6u);
    const std::string N = std::to_string(n);
    // The script subtracts a literal 122 while the C++ side subtracts
    // SUPPORT_BUNDLE_OVERHEAD_BYTES, so this equality ties the constant to the real layout. It is
    // fatal because the later offsets rest on it.
    ASSERT_EQ(lines[0].substr(0, lines[0].find(' ')), N);
    // This CRC is computed by zlib from the document bytes, not read from the archive, so the two
    // header checks below compare stored values with an independent one.
    const std::string crc = lines[0].substr(lines[0].find(' ') + 1);
    // Local header: version 20, no flags, method 0 (stored), time 0 and date 33. A DOS date packs
    // year, month and day as (year - 1980) * 512 + month * 32 + day, so 33 is 0 + 32 + 1, the
    // first of January 1980.
    EXPECT_EQ(lines[1], "504b0304 20 0 0 0 33 " + crc + " " + N + " " + N + " 12 0 support.json");
    // Central directory entry: 788 is 3 * 256 + 20, meaning made on Unix with version 20. The
    // attribute 2172649472 is 0x81800000, whose upper half is octal 100600: a regular file that
    // its owner alone can read and write. The last zero is the offset of the local header.
    EXPECT_EQ(lines[2], "504b0102 788 20 0 0 0 33 " + crc + " " + N + " " + N + " 12 0 0 0 0 2172649472 0 support.json");
    // End record: one entry on one disk, a directory of 58 bytes (46 fixed plus the 12-byte name)
    // that starts right after the document at 42 + n, and no archive comment. That also explains
    // why the script reads this record at 100 + n.
    EXPECT_EQ(lines[3], "504b0506 0 0 1 1 58 " + std::to_string(42 + n) + " 0");
    // The same facts as zipfile sees them. True says the extracted member equals the raw slice,
    // and None is what testzip returns when no member fails its CRC.
    EXPECT_EQ(lines[4], "support.json 0 (1980, 1, 1, 0, 0, 0) 0x81800000 3 20 20 0 " + N + " " + N +
                            " 0 0 0 True None");
    // The sorted key list pins the complete set of top-level members, so adding or renaming one in
    // the document must be matched here.
    EXPECT_EQ(lines[5],
              "2 brackmoor-vessaline-sanitized-support-bundle 1.4.2+build.7 ['gameLogs', 'launchDiagnostic', "
              "'launcherReport', 'launcherVersion', 'multiplayerDiagnostic', 'privacy', 'reportKind', 'runtime', "
              "'schemaVersion', 'windowsCrash']");

    // The records as the document holds them.
    const json::Value document = json::parse(document_of(first));
    // The whole object is compared, so an additional field such as a start time or the exact
    // duration would fail the test, not just a wrong value.
    EXPECT_EQ(document.at("launchDiagnostic"),
              json::Value(json::Object{{"cleanupOutcome", "succeeded"},
                                       {"durationBand", "under-10-seconds"},
                                       {"returnCodeClass", "nonzero"},
                                       {"terminalStage", "finalized"}}));
    EXPECT_EQ(document.at("launcherReport"), json::parse(encode_support_report(guest_report())));
    // Index 0 is the console log. The entries come in the order console, debug, netlog, as the
    // absent document spells out.
    EXPECT_EQ(document.at("gameLogs").as_array()[0].at("availability").as_string(), "available");

    // unzip and zipinfo agree, from a written file.
    const fs::path file = dir / "out" / "bundle.zip";
    // The bundle's folder has to exist beforehand: a missing one is refused, as
    // RefusedDestinationsWriteNothing shows.
    fs::create_directories(file.parent_path());
    const SupportBundleResult result = create_sanitized_support_bundle(file, game, inputs);
    EXPECT_EQ(read_all(file), first);
    EXPECT_EQ(result.size_bytes, static_cast<std::int64_t>(first.size()));
    // Console and debug logs were written and no netlog was, hence two. The crash flags below are
    // false because quiet_inputs gives no crash roots.
    EXPECT_EQ(result.available_log_count, 2);
    EXPECT_FALSE(result.wer_metadata_available);
    EXPECT_FALSE(result.dump_metadata_available);
    EXPECT_EQ(mode_of(file), 0600u);
    // The t option makes unzip extract in memory and check the CRC, and a nonzero exit status
    // reports damage. The path is quoted for the shell.
    EXPECT_EQ(std::system(("unzip -tqq '" + file.string() + "' >/dev/null").c_str()), 0);
    FILE* pipe = ::popen(("zipinfo -l '" + file.string() + "' support.json").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    std::string listing;
    while (std::fgets(line, sizeof line, pipe) != nullptr) listing += line;
    // pclose returns the wait status, so zero means that zipinfo ran and found support.json under
    // that exact name.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(listing.find("-rw-------"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" stor "), std::string::npos) << listing;
    EXPECT_NE(listing.find("80-Jan-01 00:00"), std::string::npos) << listing;
}

// Covers the two smallest bundles: one with no source at all, and one with just a multiplayer
// record. Both are exported to the same folder, so the second also shows the numbered name being
// used.
TEST(SupportBundle, EmptySourcesGiveTheAbsentDocument) {
    const Folders folders;
    const fs::path& game = folders.game;
    const fs::path& out = folders.out;

    const std::string archive = build_sanitized_support_bundle(game, quiet_inputs());
    // Compared as exact text, which fixes the sorted keys, the compact spacing and the final
    // newline. Missing sources stay visible as "absent" or null instead of being left out, so a
    // reader can tell nothing was found from nothing was looked for.
    EXPECT_EQ(document_of(archive),
              "{\"gameLogs\":[{\"availability\":\"absent\",\"kind\":\"console\"},"
              "{\"availability\":\"absent\",\"kind\":\"debug\"},{\"availability\":\"absent\",\"kind\":\"netlog\"}],"
              "\"launchDiagnostic\":null,\"launcherReport\":null,\"launcherVersion\":null,"
              "\"multiplayerDiagnostic\":null,\"privacy\":{\"mode\":\"sanitized\",\"pathsIncluded\":false,"
              "\"rawCrashDumpsIncluded\":false,\"rawGameLogsIncluded\":false,\"rawWerReportsIncluded\":false},"
              "\"reportKind\":\"brackmoor-vessaline-sanitized-support-bundle\",\"runtime\":{\"platform\":\"other\"},"
              "\"schemaVersion\":2,\"windowsCrash\":{\"dump\":{\"availability\":\"absent\",\"rawIncluded\":false},"
              "\"wer\":{\"availability\":\"absent\"}}}\n");

    const SupportBundleExportOptions provided = provided_folder(out);
    const ExportedSupportBundle empty = export_sanitized_support_bundle(game, quiet_inputs(), provided);
    // The first name tried carries no number. Numbers start at 001 and are used once this name is
    // taken.
    EXPECT_EQ(empty.filename, "Brackmoor-Vessaline-Support.zip");
    EXPECT_TRUE(empty.included_categories.empty());
    EXPECT_EQ(empty.destination_kind, "provided");
    EXPECT_EQ(empty.size_bytes, static_cast<std::int64_t>(archive.size()));
    // Exporting yields the same bytes as building in memory, so the in-memory checks in the other
    // tests hold for exported files too.
    EXPECT_EQ(read_all(out / empty.filename), archive);

    // A multiplayer record alone is launcher state, whatever the sources.
    SupportBundleInputs multiplayer = quiet_inputs();
    // The game folder is still empty here, so the single category expected below can come from
    // this record alone.
    multiplayer.multiplayer_diagnostic = MultiplayerDiagnosticSnapshot(MultiplayerDiagnosticReason::start_signed_out);
    const ExportedSupportBundle state = export_sanitized_support_bundle(game, multiplayer, provided);
    EXPECT_EQ(state.filename, "Brackmoor-Vessaline-Support-001.zip");
    EXPECT_EQ(state.included_categories, std::vector<std::string>{"launcher-state"});
    EXPECT_NE(read_all(out / state.filename).find("\"multiplayerDiagnostic\":{\"reasonCode\":\"start.signed-out\"}"),
              std::string::npos);
}

// Follows the destination choice through its branches: a real Desktop, a linked Desktop, a missing
// Desktop, then the errors of the private folder itself. The order matters, since the later
// expectations count on the folder and the bundle that the earlier exports created.
TEST(SupportBundle, ExportNamesAndDestinations) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path desktop = dir / "Desktop";
    fs::create_directories(game);
    fs::create_directories(desktop);
    write_all(game / "a.netlog", "net\n");
    // These two files occupy the first two names, so the export has to pick 002. Their short
    // contents are read back afterwards to show that taken names are skipped and not overwritten.
    write_all(desktop / "Brackmoor-Vessaline-Support.zip", "mine");
    write_all(desktop / "Brackmoor-Vessaline-Support-001.zip", "also mine");

    SupportBundleExportOptions to_desktop;
    to_desktop.desktop_directory = desktop;
    const ExportedSupportBundle exported = export_sanitized_support_bundle(game, quiet_inputs(), to_desktop);
    EXPECT_EQ(exported.filename, "Brackmoor-Vessaline-Support-002.zip");
    EXPECT_EQ(exported.destination_kind, "desktop");
    EXPECT_EQ(exported.included_categories, std::vector<std::string>{"sanitized-game-logs"});
    EXPECT_EQ(read_all(desktop / "Brackmoor-Vessaline-Support.zip"), "mine");
    EXPECT_EQ(read_all(desktop / "Brackmoor-Vessaline-Support-001.zip"), "also mine");
    EXPECT_NO_THROW(verify_support_bundle_archive(read_all(desktop / exported.filename)));

    // A linked Desktop is not used: the private folder under LOCALAPPDATA,
    // both levels created owner-only.
    const fs::path drive_root = dir / "drives";
    // DriveMapper maps a drive letter to a folder of that name under drive_root, so C:\Users
    // becomes drives/C/Users. The tree stops at Local, leaving the two levels below it for the
    // export to create.
    fs::create_directories(drive_root / "C" / "Users" / "hunter" / "AppData" / "Local");
    fs::create_directory_symlink(desktop, dir / "LinkedDesktop");
    platform::MapEnvironment environment;
    environment.set("LOCALAPPDATA", "C:\\Users\\hunter\\AppData\\Local");
    const platform::DriveMapper drives(drive_root);
    const SupportBundleHost host(environment, drives);
    SupportBundleExportOptions linked;
    linked.desktop_directory = dir / "LinkedDesktop";
    const ExportedSupportBundle fallback = export_sanitized_support_bundle(game, quiet_inputs(), linked, host);
    EXPECT_EQ(fallback.destination_kind, "private-fallback");
    EXPECT_EQ(fallback.filename, "Brackmoor-Vessaline-Support.zip");
    const fs::path launcher_folder =
        drive_root / "C" / "Users" / "hunter" / "AppData" / "Local" / "Brackmoor Vessaline Launcher";
    EXPECT_EQ(mode_of(launcher_folder), 0700u);
    EXPECT_EQ(mode_of(launcher_folder / "Support Bundles"), 0700u);
    // Exactly one entry: the finished bundle, with no temporary file beside it. Numbering restarts
    // here because the names are tried per folder.
    EXPECT_EQ(names_in(launcher_folder / "Support Bundles"), std::vector<std::string>{fallback.filename});
    // A missing Desktop falls back the same way, to the folder now present.
    SupportBundleExportOptions missing;
    // The private folder already holds the bundle of the linked case, so this export gets 001. It
    // also shows that a folder that exists already is accepted and reused.
    missing.desktop_directory = dir / "NoDesktop";
    EXPECT_EQ(export_sanitized_support_bundle(game, quiet_inputs(), missing, host).filename,
              "Brackmoor-Vessaline-Support-001.zip");
    // Without an explicit base path the function takes LOCALAPPDATA from the host, and so arrives
    // at the same folder as the two fallback exports.
    EXPECT_EQ(default_support_bundle_directory(std::nullopt, host), launcher_folder / "Support Bundles");

    // The private folder's rules.
    EXPECT_EQ(refusal<SupportBundleError>([&] { default_support_bundle_directory(); }),
              "LOCALAPPDATA is unavailable");
    fs::create_directories(drive_root / "D" / "Local" / "Elsewhere");
    // Here the launcher folder itself is the link, so the base path is fine and the refusal must
    // come from checking the level below it.
    fs::create_directory_symlink(drive_root / "D" / "Local" / "Elsewhere",
                                 drive_root / "D" / "Local" / "Brackmoor Vessaline Launcher");
    EXPECT_EQ(refusal<SupportBundleError>([&] { default_support_bundle_directory("D:\\Local", host); }),
              "default support directory is indirect");
    // "Local" has no drive, so it is not an absolute Windows path and is refused as invalid.
    EXPECT_EQ(refusal<SupportBundleError>([&] { default_support_bundle_directory("Local", host); }),
              "support bundle directory is invalid");
    // The refusal came before anything was created through the link; otherwise a "Support Bundles"
    // folder would appear in the link's target.
    EXPECT_TRUE(names_in(drive_root / "D" / "Local" / "Elsewhere").empty());
}

// Several threads export to one folder at once. Checking for a free name and then writing would
// let two threads choose the same one, so this passes reliably only if the name is claimed by the
// creation itself.
TEST(SupportBundle, RacingExportsTakeDistinctNames) {
    const Folders folders;
    const fs::path& game = folders.game;
    const fs::path& out = folders.out;
    write_all(game / "console.log", "line\n");
    const SupportBundleExportOptions provided = provided_folder(out);

    constexpr std::size_t racers = 6;
    // One slot per thread: each thread writes just its own index, so the vectors need no lock
    // while their size stays fixed.
    std::vector<std::string> names(racers);
    std::vector<std::string> errors(racers);
    {
        // A jthread joins in its destructor, so the closing brace of this scope waits for all the
        // racers. Reading names or errors before that point would be a data race.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < racers; ++i) {
            threads.emplace_back([&, i] {
                try {
                    names[i] = export_sanitized_support_bundle(game, quiet_inputs(), provided).filename;
                } catch (const std::exception& error) {
                    // An exception leaving a thread function ends the whole process, so the
                    // message is kept and checked after the join.
                    errors[i] = error.what();
                }
            });
        }
    }
    // Every slot must still be empty. Comparing the whole vector prints the message of any thread
    // that failed.
    EXPECT_EQ(errors, std::vector<std::string>(racers));
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < racers; ++i) expected.push_back(support_bundle_filename(i));
    // Index order is not text order: '-' sorts before '.', so the plain name for index 0 comes
    // after 001 to 005. Both lists need sorting to be comparable.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // The folder holds the six bundles and nothing else, so a racer that lost a name left no
    // partial or temporary file.
    EXPECT_EQ(names_in(out), expected);
    for (const std::string& name : names) EXPECT_NO_THROW(verify_support_bundle_archive(read_all(out / name)));
}

TEST(SupportBundle, FilenameSpaceIsExhausted) {
    const Folders folders;
    const fs::path& game = folders.game;
    const fs::path& out = folders.out;
    // Every name the export may try is taken by a one-byte file, so the search has to end with an
    // error and not wrap round or overwrite.
    for (std::size_t i = 0; i < SUPPORT_BUNDLE_FILENAME_COUNT; ++i) write_all(out / support_bundle_filename(i), "x");
    EXPECT_EQ(support_bundle_filename(999), "Brackmoor-Vessaline-Support-999.zip");
    const SupportBundleExportOptions provided = provided_folder(out);
    EXPECT_EQ(refusal<SupportBundleError>([&] { export_sanitized_support_bundle(game, quiet_inputs(), provided); }),
              "support bundle filename space is exhausted");
    // Also shows that support_bundle_filename gives a different name for each index, since a
    // repeat would have made fewer files.
    EXPECT_EQ(names_in(out).size(), SUPPORT_BUNDLE_FILENAME_COUNT);
}

// Each refused destination gets its own sentence, and the folders are compared afterwards to show
// that no refusal left a trace. The last parts do the same for a write that fails midway and for
// an export aimed at the game folder.
TEST(SupportBundle, RefusedDestinationsWriteNothing) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path out = dir / "out";
    fs::create_directories(game / "logs");
    fs::create_directories(out);
    fs::create_directory_symlink(out, dir / "linked");
    // A link inside an allowed folder that leads to the game folder. It has to be caught by
    // looking at the path's parts, since the text of the path does not mention the game folder.
    fs::create_directory_symlink(game, out / "game-link");
    write_all(out / "taken.zip", "keep");
    const SupportBundleInputs inputs = quiet_inputs();

    struct Case {
        const char* name;
        fs::path destination;
        const char* sentence;
    };
    // The sentences also show which rule answers. The link to the game folder is reported as
    // indirect, not as the game directory. The path with a .. component leads back to out, an
    // allowed folder, yet is refused for its spelling. NUL.report.zip is refused although it ends
    // in .zip, because Windows reserves the device name whatever extension follows it.
    const Case cases[] = {
        {"in the game folder", game / "bundle.zip", "support bundle cannot modify the game directory"},
        {"below the game folder", game / "logs" / "bundle.ZIP", "support bundle cannot modify the game directory"},
        {"the game folder through a link", out / "game-link" / "bundle.zip", "support bundle directory is indirect"},
        {"a linked folder", dir / "linked" / "bundle.zip", "support bundle directory is indirect"},
        {"a missing folder", out / "none" / "bundle.zip", "support bundle directory is unavailable"},
        {"relative", "out/bundle.zip", "support bundle destination is invalid"},
        {"a .. component", out / ".." / "out" / "bundle.zip", "support bundle destination is invalid"},
        {"not a zip", out / "bundle.zip.txt", "support bundle destination is invalid"},
        {"a device name", out / "NUL.report.zip", "support bundle destination is invalid"},
        {"a trailing full stop", out / "bundle.zip.", "support bundle destination is invalid"},
        {"a reserved character", out / "bund?le.zip", "support bundle destination is invalid"},
        {"taken", out / "taken.zip", "support bundle destination already exists"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal<SupportBundleError>([&] { create_sanitized_support_bundle(c.destination, game, inputs); }),
                  c.sentence)
            << c.name;
    }
    // Checked once after all the rows, so a file left by any one of them shows up here.
    EXPECT_EQ(names_in(game), std::vector<std::string>{"logs"});
    EXPECT_TRUE(names_in(game / "logs").empty());
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"game-link", "taken.zip"}));
    EXPECT_EQ(read_all(out / "taken.zip"), "keep");

    // A full disk: nothing of the failed write is left.
    {
        // The archive's fixed overhead alone is 122 bytes, more than the 64 allowed, so the write
        // cannot complete. The limit is confined to this block so that it does not affect the rest
        // of the test.
        testing::FileSizeLimit full(64);
        EXPECT_EQ(refusal<SupportBundleError>([&] { create_sanitized_support_bundle(out / "full.zip", game, inputs); }),
                  "support bundle could not be saved");
    }
    // full.zip must be missing altogether: a truncated file under the final name could be mistaken
    // for a usable bundle.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"game-link", "taken.zip"}));

    // An export whose folder is the game folder: refused on its first name.
    SupportBundleExportOptions into_game;
    into_game.destination_directory = game;
    // An export that treated this refusal like a taken name would try every number and end with
    // the wrong sentence.
    EXPECT_EQ(refusal<SupportBundleError>([&] { export_sanitized_support_bundle(game, inputs, into_game); }),
              "support bundle cannot modify the game directory");
    EXPECT_EQ(names_in(game), std::vector<std::string>{"logs"});
}

TEST(SupportBundle, RefusedInputs) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    struct Case {
        const char* name;
        // Applies one change to otherwise valid inputs, so a refusal can be blamed on that change
        // alone.
        std::function<void(SupportBundleInputs&)> change;
        const char* sentence;
    };
    // The version rows stand on both sides of the length limit: 32 characters pass and 33 do not.
    // "accepted" is what refusal gives when nothing is thrown. The NUL row states its length of 4,
    // since a plain literal would end at the NUL and become the harmless "ab".
    const Case cases[] = {
        {"version of 33 characters", [](auto& in) { in.launcher_version = std::string(33, '1'); },
         "launcher version is invalid"},
        {"version with a space", [](auto& in) { in.launcher_version = "1.0 beta"; }, "launcher version is invalid"},
        {"empty version", [](auto& in) { in.launcher_version = ""; }, "launcher version is invalid"},
        {"version of 32 characters", [](auto& in) { in.launcher_version = std::string(32, 'v'); }, "accepted"},
        {"too many crash roots",
         [&](auto& in) { in.crash_roots = std::vector<fs::path>(MAX_CRASH_ROOTS + 1, dir.path()); },
         "too many crash roots"},
        {"a sensitive value with NUL", [](auto& in) { in.sensitive_values = {std::string("ab\0c", 4)}; },
         "sensitive value is invalid"},
    };
    for (const Case& c : cases) {
        // Built afresh for each row, so a change made by one row cannot carry over into the next.
        SupportBundleInputs inputs = quiet_inputs();
        c.change(inputs);
        EXPECT_EQ(refusal<SupportBundleError>([&] { build_sanitized_support_bundle(game, inputs); }), c.sentence)
            << c.name;
    }
    // A missing game folder is an error, unlike an existing but empty one, which gives the absent
    // document.
    EXPECT_EQ(refusal<SupportBundleError>([&] { build_sanitized_support_bundle(dir / "none", quiet_inputs()); }),
              "support bundle directory is unavailable");
}

// Archives built by python3's zipfile, in one run: each is a list of
// (member name, text) pairs.
using Members = std::vector<std::pair<std::string, std::string>>;
// Sends all archives to one python process as lines of index, name and text parted by tabs, and
// gets each archive back as a line of hex. Names and texts must therefore hold no tab or line
// break. An archive with no members would send no line and come back missing.
std::vector<std::string> python_zips(const std::vector<Members>& archives) {
    const std::string script = R"(import io, sys, zipfile
archives = {}
for line in open(sys.argv[1], encoding='utf-8'):
    index, name, text = line.rstrip('\n').split('\t')
    archives.setdefault(int(index), []).append((name, text))
for index in sorted(archives):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for name, text in archives[index]:
            z.writestr(name, text.encode('utf-8'))
    print(buf.getvalue().hex())
)";
    std::string input;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        for (const auto& [name, text] : archives[i]) input += std::to_string(i) + "\t" + name + "\t" + text + "\n";
    }
    std::vector<std::string> result;
    for (const std::string& hex : testing::run_python(script, input)) {
        std::string bytes;
        // Two hex digits make one byte: "504b" becomes the letters PK. The i + 1 bound keeps a
        // stray last digit from being read as a pair.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        result.push_back(std::move(bytes));
    }
    // Not fatal here, so a caller must check the count itself before indexing the result.
    EXPECT_EQ(result.size(), archives.size());
    return result;
}

TEST(SupportBundle, ArchiveSelfTest) {
    // Runs the module's own built-in check, which needs no inputs and must not throw.
    EXPECT_NO_THROW(verify_support_bundle_contract());

    const std::string good = encode_support_bundle_archive("{\"schemaVersion\":2}\n");
    EXPECT_NO_THROW(verify_support_bundle_archive(good));
    // One acceptable archive and four that each break a single rule: the member's name, the member
    // count, the JSON syntax and the ASCII rule. The two bytes in the last row are a UTF-8 letter,
    // so that text is valid JSON but not ASCII.
    const std::vector<std::string> zips = python_zips({
        {{"support.json", "{}"}},
        {{"report.json", "{}"}},
        {{"support.json", "{}"}, {"extra.txt", "x"}},
        {{"support.json", "{"}},
        {{"support.json", "\"\xC3\xA9\""}},
    });
    ASSERT_EQ(zips.size(), 5u);
    // Python stamps its own date and attributes on the member, so passing here shows that the
    // verifier judges readability and content, not byte equality with the project's encoder.
    EXPECT_NO_THROW(verify_support_bundle_archive(zips[0]));

    std::string bad_crc = good;
    // Offset 44 is 42 + 2, the first letter of schemaVersion.
    bad_crc[44] = '\x01';  // a byte of the document: the stored CRC no longer matches
    // Drops the last byte of the end record, half of its comment length field, so the closing
    // record is one byte too short.
    std::string cut = good.substr(0, good.size() - 1);
    // Three sentences mark the stages: size bounds, then reading the ZIP and its text, then the
    // member's name and count. Bad JSON and non-ASCII text count as ZIP failures, while a readable
    // archive with the wrong members is a member failure.
    const struct {
        const char* name;
        std::string archive;
        const char* sentence;
    } cases[] = {
        {"empty", "", "support bundle encoding self-test failed"},
        {"one byte past the bound", std::string(MAX_BUNDLE_BYTES + 1, 'P'), "support bundle encoding self-test failed"},
        {"not a ZIP", "not a zip at all", "support bundle ZIP self-test failed"},
        {"cut short", cut, "support bundle ZIP self-test failed"},
        {"a wrong CRC", bad_crc, "support bundle ZIP self-test failed"},
        {"another name", zips[1], "support bundle member self-test failed"},
        {"two members", zips[2], "support bundle member self-test failed"},
        {"not JSON", zips[3], "support bundle ZIP self-test failed"},
        {"not ASCII", zips[4], "support bundle ZIP self-test failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal<SupportBundleError>([&] { verify_support_bundle_archive(c.archive); }), c.sentence)
            << c.name;
    }

    // An empty document shares the sentence for one that is too large, so the accepted range
    // starts at one byte.
    EXPECT_EQ(refusal<SupportBundleError>([] { encode_support_bundle_archive(""); }),
              "sanitized support document exceeds its limit");
    EXPECT_EQ(refusal<SupportBundleError>([] { encode_support_bundle_archive(std::string(MAX_JSON_BYTES + 1, ' ')); }),
              "sanitized support document exceeds its limit");
    // A document exactly at the limit is accepted and grows by the fixed overhead alone. It
    // consists of spaces, which also shows that encoding does not parse the text; that is left to
    // verification.
    EXPECT_EQ(encode_support_bundle_archive(std::string(MAX_JSON_BYTES, ' ')).size(),
              MAX_JSON_BYTES + SUPPORT_BUNDLE_OVERHEAD_BYTES);
}

// Widens each character to two bytes, low byte first, so "A" becomes 41 00. This is right for
// ASCII only, and no byte order mark is added: report_holding puts its own in front, while
// debug.log is written without one.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The name serves failure messages only. The label and the value are what end up in the logs and
// crash reports.
struct Secret {
    const char* name;
    std::string label;  // the member or parameter name it travels under
    std::string value;
};

// Makes credential-shaped test values from fixed seeds, so each run searches for the same text and
// a failure can be repeated. The shapes differ on purpose: URL-safe and standard base64, upper and
// lower case hex, and a prefixed digest.
std::vector<Secret> secrets() {
    // Joins digests of the seed plus a round digit until there are enough bytes, then cuts. For 48
    // bytes, the digests of "refresh0" and "refresh1" give 64, of which 48 are kept. The round
    // stays a single digit up to 320 bytes.
    const auto bytes = [](std::string_view seed, std::size_t count) {
        std::string out;
        for (int round = 0; out.size() < count; ++round) out += crypto::sha256(std::string(seed) + char('0' + round));
        return out.substr(0, count);
    };
    // A SHA-256 digest has 64 hex digits, so a larger count would silently give a shorter value.
    const auto hex = [](std::string_view seed, std::size_t count, crypto::HexCase letter_case) {
        return crypto::sha256_hex(seed, letter_case).substr(0, count);
    };
    // Kept in a variable because two entries need it: the browser token itself and the browser
    // key, which is the digest of that token.
    const std::string browser = hex("browser", 32, crypto::HexCase::lower);
    return {
        {"service bearer", "access_token", base64::url_encode(bytes("bearer", 32))},
        {"refresh credential", "refresh_token", base64::url_encode(bytes("refresh", 48))},
        {"session token", "session_id", hex("session", 40, crypto::HexCase::lower)},
        {"launch token", "launch", hex("launch", 40, crypto::HexCase::upper)},
        {"browser token", "bvx_session", browser},
        {"browser key", "key", "sha256:" + crypto::sha256_hex(browser, crypto::HexCase::lower)},
        {"sidecar blob", "blob", base64::encode(bytes("sidecar", 90))},
        {"shutdown token", "shutdown", base64::url_encode(bytes("shutdown", 32))},
    };
}

// Every form a secret takes: a header line, a JSON member, a query string,
// a hunt URI and a bare word.
std::vector<std::string> forms_of(const Secret& s) {
    return {"Authorization: Bearer " + s.value, "{\"" + s.label + "\":\"" + s.value + "\",\"ok\":true}",
            "GET /json/x?a=1&" + s.label + "=" + s.value + "&b=2 HTTP/1.1",
            "brackmoorhunt://launch/" + s.value + "?mode=solo", s.value};
}

// Puts each form in the middle of a line, so that redaction must find it without help from the
// line's start or end. Eight secrets give 6 lines each, which with the opening line and the
// password makes 50.
std::string log_lines(const std::vector<Secret>& all) {
    std::string text = "hunt started\n";
    for (const Secret& s : all) {
        for (const std::string& form : forms_of(s)) text += "seen " + form + " here\n";
        text += "X-Qrn-Session: " + s.value + "\n";
    }
    text += "password: Tr0ub4dor-and-3-more-words\n";
    return text;
}

// A crash report of the game with every allowlisted field holding `value`.
std::string report_holding(const std::string& value) {
    // The fault module gets a folder in front, since that field holds a path. The value must be
    // ASCII because the whole text goes through utf16le.
    const std::string text = "Version=1\r\nEventType=" + value + "\r\nAppName=" + value +
                             "\r\nIsFatal=1\r\nSig[0].Name=Application Name\r\nSig[0].Value=" + value +
                             "\r\nSig[1].Name=Application Version\r\nSig[1].Value=" + value +
                             "\r\nSig[3].Name=Fault Module Name\r\nSig[3].Value=C:\\x\\" + value +
                             "\r\nSig[4].Name=Fault Module Version\r\nSig[4].Value=" + value +
                             "\r\nSig[6].Name=Exception Code\r\nSig[6].Value=" + value +
                             "\r\nSig[7].Name=Exception Offset\r\nSig[7].Value=" + value +
                             "\r\nDynamicSig[1].Name=OS Version\r\nDynamicSig[1].Value=" + value +
                             "\r\nDynamicSig[2].Name=Locale ID\r\nDynamicSig[2].Value=" + value + "\r\n";
    // FF FE is the byte order mark of little-endian UTF-16, which tells a reader how to decode the
    // rest.
    return "\xFF\xFE" + utf16le(text);
}

// Puts the same secrets into every source at once (console, debug and network logs, crash report
// and dump) and searches the finished archive. The logs stay the same while the crash report is
// rewritten in each round.
TEST(SupportBundle, NoSecretInAnyInput) {
    testing::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path crashes = dir / "ReportArchive";
    fs::create_directories(game);
    fs::create_directories(crashes / "AppCrash_brackmoor.exe_1f2e");
    const std::vector<Secret> all = secrets();
    const std::string lines = log_lines(all);
    write_all(game / "console.log", lines);
    // The same lines as wide text: each secret has a zero byte between its letters here, so a
    // search of the raw bytes would miss it.
    write_all(game / "debug.log", utf16le(lines));
    write_all(game / "old.netlog", "older\n");
    write_all(game / "new.netlog", lines);
    const timespec older[2] = {{1'000, 0}, {1'000, 0}};
    // Dates the harmless netlog to 1,000 seconds after the epoch, so new.netlog, which holds the
    // secrets, is clearly the more recent of the two.
    ASSERT_EQ(::utimensat(AT_FDCWD, (game / "old.netlog").c_str(), older, 0), 0);

    std::string dump = "MDMP";
    // The values follow each other with no label or separator, so nothing but leaving the dump's
    // contents out keeps them from the bundle.
    for (const Secret& s : all) dump += s.value;
    write_all(crashes / "AppCrash_brackmoor.exe_1f2e" / "brackmoor.dmp", dump);

    SupportBundleInputs inputs;
    inputs.crash_roots = std::vector<fs::path>{crashes};
    // Each form of each secret in turn fills every field of the newest
    // crash report.
    std::vector<std::pair<std::string, std::string>> reports;
    // Eight secrets in five forms, with the password added below, make 41 crash reports and so 41
    // bundles.
    for (const Secret& secret : all) {
        const std::vector<std::string> forms = forms_of(secret);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            reports.emplace_back(secret.name + std::string(" form ") + std::to_string(i), forms[i]);
        }
    }
    reports.emplace_back("the password", "password: Tr0ub4dor-and-3-more-words");
    for (const auto& [name, value] : reports) {
        write_all(crashes / "AppCrash_brackmoor.exe_1f2e" / "Report.wer", report_holding(value));
        const std::string archive = build_sanitized_support_bundle(game, inputs);
        const json::Value document = json::parse(document_of(archive));
        for (const json::Value& log : document.at("gameLogs").as_array()) {
            // Guards against an empty success: a log that was skipped as unreadable would hold no
            // secret either. The crash report and the dump are checked the same way below.
            EXPECT_EQ(log.at("availability").as_string(), "available") << log.at("kind").as_string();
        }
        EXPECT_EQ(document.at("windowsCrash").at("wer").at("availability").as_string(), "available");
        EXPECT_EQ(document.at("windowsCrash").at("dump").at("availability").as_string(), "available");
        for (const Secret& s : all) {
            // Slides a 16-character window over the secret, so a surviving middle or tail is
            // caught as well as the whole value. A 40-character token gives 25 windows, starting
            // at 0 to 24. Adding on the left of the comparison avoids an unsigned underflow for
            // short values.
            for (std::size_t at = 0; at + 16 <= s.value.size(); ++at) {
                const std::string piece = s.value.substr(at, 16);
                ASSERT_EQ(archive.find(piece), std::string::npos)
                    << s.name << " (the crash report holding " << name << "): " << piece;
            }
        }
        EXPECT_EQ(archive.find("Tr0ub4dor"), std::string::npos) << name;
    }

    // A module field keeps a path's last segment: a key in standard base64,
    // too short for the secret passes and cut by its slashes into short
    // runs, must leave no segment there, while a real module keeps its name.
    const std::string key = "Qm9yZ2Vz+aB3/kLm7Pq2Rt+Yb4N/Gf6Ds1Ke5Ua+Wj0";
    // The key's three parts between slashes are 12, 14 and 15 characters long. All are shorter
    // than the 16-character window used above, so they are searched for by name.
    const std::vector<std::string> key_segments = {"Qm9yZ2Vz+aB3", "kLm7Pq2Rt+Yb4N", "Gf6Ds1Ke5Ua+Wj0"};
    // A null module means that the field was dropped entirely. The .dll row shows that a file
    // extension does not make a key segment acceptable, and the genuine path shows that the rule
    // does not simply empty the field.
    const struct {
        const char* name;
        std::string value;
        json::Value fault_module;
    } module_forms[] = {
        {"a key with slashes and short runs", key, nullptr},
        {"the key padded", key + "=", nullptr},
        {"a token-like last segment", "Games\\Brackmoor\\Gf6Ds1Ke5Ua", nullptr},
        {"a key's segments before a file name", key + ".dll", nullptr},
        {"a genuine module path", "C:\\Windows\\System32\\ntdll.dll", "ntdll.dll"},
    };
    for (const auto& form : module_forms) {
        write_all(crashes / "AppCrash_brackmoor.exe_1f2e" / "Report.wer", report_holding(form.value));
        const std::string archive = build_sanitized_support_bundle(game, inputs);
        const json::Value document = json::parse(document_of(archive));
        EXPECT_EQ(document.at("windowsCrash").at("wer").at("faultModule"), form.fault_module) << form.name;
        for (const std::string& segment : key_segments) {
            EXPECT_EQ(archive.find(segment), std::string::npos) << form.name << ": " << segment;
        }
        // Searched on its own because the token-like row holds this run without the "+Wj0" that
        // ends the third segment, so the loop above could not notice it.
        EXPECT_EQ(archive.find("Gf6Ds1Ke5Ua"), std::string::npos) << form.name;
    }
}

// The tail of the console log in a bundle made from a game folder whose
// console log holds `log`, the archive checked to keep none of `secrets`.
json::Array console_tail_without(const std::string& log, std::initializer_list<const char*> secrets) {
    Folders f;
    write_all(f.game / "console.log", log);
    const std::string archive = build_sanitized_support_bundle(f.game, quiet_inputs());
    // The search covers the whole archive, not just the tail, so a secret copied into another
    // member of the document would fail too.
    for (const char* secret : secrets) EXPECT_EQ(archive.find(secret), std::string::npos) << secret;
    const json::Value document = json::parse(document_of(archive));
    const json::Value& console = document.at("gameLogs").as_array()[0];
    EXPECT_EQ(console.at("availability").as_string(), "available");
    // Lines come oldest first, so callers find the last lines of the log at the end of the array.
    // The array is returned by value because the document ends with this function.
    return console.at("tail").as_array();
}

// A console log holding one line of each form in which a short, readable
// secret once got through: the bundle keeps none of them, and keeps the
// call-stack line readable.
TEST(SupportBundle, NoShortSecretInAnyLeakForm) {
    const json::Array tail = console_tail_without(
        "{\"key\":\"Zk3QmV9p\\u002BL2xR7tY4\\u002BwE8sQ3rT\\/yU1iO9pA6sD2fG5hJ8kL==\"}\n"
        "{\"p\\u0061ssword\":\"Summer2024!\"}\n"
        "user%5Bpassword%5D=Wint3rXq9\n"
        "body=username%3Dhunter%26password%3DxP23wUJc\n"
        "redirect_uri=https%3A%2F%2Fh%2Fcb%3Ftoken%3DAlnlQqfE0\n"
        "/cb?a=1&amp;sig=3eLfw4jZUjwy\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ncorrect horse staple\r\n--XyZ--\r\n"
        "\"password\":\n  \"Lantern77!\"\n"
        "Authorization: Bearer\nk9Qm2xVb7Lp\n"
        "settings:\n  secret: |\n    warden battery horse\n"
        "auth_token := hunter_warden_correct\n"
        "token= \"password\": \"correct horse battery\"\n"
        "id_81576824938652505895329 session-3961737267377716463582502322059\n"
        "FSceneViewport::OnFocusLost() at [100]LogSteam:\n",
        {"Zk3QmV9p", "L2xR7tY4", "wE8sQ3rT", "yU1iO9pA6sD2fG5hJ8kL", "Summer2024", "Wint3rXq9", "hunter", "xP23wUJc",
         "AlnlQqfE0", "3eLfw4jZUjwy", "correct horse staple", "Lantern77", "k9Qm2xVb7Lp", "warden battery horse",
         "hunter_warden_correct", "correct horse battery", "81576824938652505895329", "3961737267377716463582502322059"});
    // Fatal, because calling back on an empty array is undefined.
    ASSERT_FALSE(tail.empty());
    // The last line looks risky, with its double colon and bracketed number, but holds no secret.
    // Its survival also shows that the unfinished values above it did not swallow the rest of the
    // log.
    EXPECT_EQ(tail.back().as_string(), "FSceneViewport::OnFocusLost() at [100]LogSteam:");
}

// A console log holding one line of each way a program writes a value
// (objects and lists, other quotes, a value cut by a line, options, scheme
// words, escaped separators): the bundle keeps none of the secrets, keeps
// the call stacks' function names, and redacts every address form.
TEST(SupportBundle, NoSecretInAnyValueSyntax) {
    // Many searched fragments are the end of a value, such as "warden 3" from a three-word
    // password, because removing just the first word would leave the rest. %2526 and %253D need
    // decoding twice: %25 gives a percent sign, then %26 and %3D give & and =.
    const json::Array tail = console_tail_without(
        "credentials: {\"password\": \"Summer2024\"}\n"
        "settings: {'session': {'token': 'hunter2abc'}}\n"
        "LogOnline: SessionInfo={\"ticket\": \"Kx7Pq2Lm9\", \"region\": \"eu\"}\n"
        "passwords: [\"Spring2025\", \"Winter2023\"]\n"
        "salt=&\"passphrase\":\"correct horse battery\"\n"
        "password=`lantern warden 3`\n"
        "password=\u201Cbattery hunter horse\u201D\n"
        "\u2018secret\u2019: \u2018staple summer lantern\u2019\n"
        "{\"password\": \"lod\nge_autumn_warden128\"}\n"
        "Cookie: sid=mapl\n e-garden-correct\n"
        "credentials: {\n  \"api_key\": \"Qx7Lm2Wv9\"\n}\n"
        "game.exe -Password 'pine needle 44' -ApiKey Fv8Kq3Zt1 --client-secret Mz5Rw2Yp8 /token Hb4Nx7Jc2\n"
        "Start-Process game.exe -ArgumentList '-token Tq3Wv8Ks5'\n"
        "ConvertTo-SecureString 'Gd6Pm1Xr4' -AsPlainText -Force\n"
        "curl -u hunter:Ub9Le4Ya7 -s\n"
        "{\"auth\":\"Basic aHVudGVyOkxMRXk=\"}\n"
        "password&#61;Ce2Dv5Hn8 password\\x3DWs7Jb3Mq6 password\\u{3D}Ra1Tg6Kp9\n"
        "next=%2Fcb%3Fa%3D1%2526sig%253DYk4Pf8Vn2 q=%7B%22token%22%3A%22Lz3Qc9Bm5%22%7D\n"
        "{\"password\\n=Oj5Hx2Ne7\"}\n"
        "TGraphTask<FTask>::ExecuteTask() std::vector<int>::push_back()\n"
        "FTickFunctionTask::DoTask() UAnimalManagerComponent::BeginPlay()\n"
        "peers fe80::1%eth0 [2001:db8::1]:443 ::ffff:c000:280 dead::beef 10.0.0.7:7777 at 10:15:30\n",
        {"Summer2024", "hunter2abc", "Kx7Pq2Lm9", "Spring2025", "Winter2023", "horse battery", "warden 3", "hunter horse",
         "summer lantern", "warden128", "garden-correct", "Qx7Lm2Wv9", "needle 44", "Fv8Kq3Zt1", "Mz5Rw2Yp8", "Hb4Nx7Jc2",
         "Tq3Wv8Ks5", "Gd6Pm1Xr4", "Ub9Le4Ya7", "aHVudGVyOkxMRXk", "Ce2Dv5Hn8", "Ws7Jb3Mq6", "Ra1Tg6Kp9", "Yk4Pf8Vn2",
         "Lz3Qc9Bm5", "Oj5Hx2Ne7", "fe80", "2001:db8", "c000:280", "dead::beef", "10.0.0.7", "10:15:30"});
    // The checks below index back from the end, and with fewer than three lines the unsigned
    // subtraction would wrap.
    ASSERT_GE(tail.size(), 3u);
    // Double colons also occur in shortened IPv6 addresses, so this line and the next check that
    // C++ scope names are not taken for one.
    EXPECT_EQ(tail[tail.size() - 3].as_string(), "TGraphTask<FTask>::ExecuteTask() std::vector<int>::push_back()");
    EXPECT_EQ(tail[tail.size() - 2].as_string(), "FTickFunctionTask::DoTask() UAnimalManagerComponent::BeginPlay()");
    // Each address goes together with its port, brackets or zone name, leaving no remnant. The
    // time of day at the end is also replaced, because its digits and colons look like an address;
    // the test accepts that loss.
    EXPECT_EQ(tail.back().as_string(),
              "peers <redacted-ip> <redacted-ip> <redacted-ip> <redacted-ip> <redacted-ip> at <redacted-ip>");
}

// A console log with values left open (a stray bracket, a body cut short, a
// JSON line over the input cap, an apostrophe in prose) and secrets inside
// quotes that hold encoded quotes: the bundle keeps no secret, and every
// later record of the game's log is there as it is written.
TEST(SupportBundle, OpenValuesLeaveTheLaterRecords) {
    // Each entry is 40 characters long, so 120 of them make a line of more than 4,800. The comma
    // after the last entry stays, so the list is not strict JSON either.
    std::string players;
    for (int i = 0; i < 120; ++i) players += "{\"name\": \"Wren of Harrow\", \"rank\": 12}, ";
    // %22 and %27 are an encoded double and single quote. Code that decodes them first could take
    // them for the end of the value and leave what follows, which is why the text after the quote
    // is searched for separately. The lone bracket, the cut-off player list and the apostrophe
    // each open something that is not closed.
    std::string log =
        "[2026.12.17-10.15.30:001][  0]LogInit: Display: start\n"
        "LogHttp: body {\"username\":\"ranulf\",\"password\":\"Tr0ub%22dorSECRETTAIL\"}\n"
        "{\"token\":\"%22Kx7Pq2Lm9%22\"} password='Summer%27Winter2024'\n"
        "LogLogin: Display: password: [\n"
        "LogHttp: Verbose: response {\"session\": {\"ticket\": \"Tk7Qp2Lm9Xa\", \"players\": [" + players + "]}}\n"
        "LogHttp: Payload: {\"session\": {\"id\": \"abc\", \"players\": [\n"
        "LogTemp: Hunter's session: 'Evening hunt\n"
        "LogLogin: credentials: {\n  \"password\": \"Lantern77x\"\n}\n";
    std::vector<std::string> records;
    for (int i = 0; i < 30; ++i) {
        // Seconds run from 10 to 39, so they need no padding. The dotted timestamps and the
        // apostrophe in "hunter's" make these harmless lines resemble addresses and open quotes,
        // which redaction must leave alone.
        records.push_back("[2026.12.17-10.16." + std::to_string(10 + i) + ":500][" + std::to_string(i) +
                          "]LogAnimal: Display: deer " + std::to_string(i) + " reached the hunter's lodge");
        log += records.back() + "\n";
    }
    const json::Array tail = console_tail_without(
        log, {"Tr0ub", "dorSECRETTAIL", "Kx7Pq2Lm9", "Summer", "Winter2024", "Tk7Qp2Lm9Xa", "Lantern77x"});
    // Fatal, because the loop subtracts the record count from the tail's size and would wrap if
    // the tail were shorter.
    ASSERT_GE(tail.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(tail[tail.size() - records.size() + i].as_string(), records[i]);
    }
}

}  // namespace
}  // namespace brackmoor::launcher
