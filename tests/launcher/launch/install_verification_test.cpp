/*
 * Loads the manifest of a game build and checks an install directory against it. The manifest's
 * bytes must match an expected SHA-256 before they are parsed, and then the rules for the
 * document, its records and the list as a whole apply. The accepted manifest drives
 * verify_install, which goes through the selected records and compares file type, length and
 * digest with what lies in a DriveTree. A bad manifest or root throws InstallVerificationError,
 * while trouble with single files is collected in the report. Changes during a read are made from
 * a hook inside the read loop, so those tests need no second thread.
 */
#include "launcher/launch/install_verification.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "support/file_helpers.hpp"
#include "support/install_tree.hpp"

namespace {

namespace bl = brackmoor::launcher;
namespace fs = std::filesystem;
using brackmoor::testing::DriveTree;
using brackmoor::testing::GameBuild;
using brackmoor::testing::GameFile;
using brackmoor::testing::TempDir;
using brackmoor::testing::upper_sha256;
using brackmoor::testing::write_host_file;

constexpr const char* GAME = "C:\\Games\\Brackmoor\\game";
// The hooks below wait for a file's progress to equal one or two of these exactly. If the reader's
// chunk size stopped landing on those offsets, they would not fire and the tests would fail.
constexpr std::size_t MiB = 1'048'576;

std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::InstallVerificationError>(action, "<no error>");
}

// Writes the manifest text and loads it with the pin of its own bytes.
std::string load_error(const std::string& text) {
    TempDir dir;
    write_host_file(dir / "m.json", text);
    // Pinning the text's own digest gets it past the digest check, so the error comes from the
    // parser or the document rules.
    return error_of([&] { bl::load_install_manifest(dir / "m.json", upper_sha256(text)); });
}

// The path goes into the JSON as it stands, so one with quotes, backslashes or control characters
// would break the document itself rather than test a path rule.
std::string record(const std::string& path, std::int64_t length = 1, bool fast = false,
                   const std::string& sha = std::string(64, 'a')) {
    return "{\"path\":\"" + path + "\",\"length\":" + std::to_string(length) + ",\"sha256\":\"" + sha +
           "\",\"fast\":" + (fast ? "true" : "false") + "}";
}

// The schema is raw JSON text and not a number, which lets a case pass "true" or "1.0".
std::string document(const std::vector<std::string>& records, const std::string& schema = "1") {
    std::string files;
    for (const std::string& r : records) files += (files.empty() ? "" : ",") + r;
    return "{\"schema\":" + schema + ",\"build_id\":\"b-1\",\"files\":[" + files + "]}";
}

// The smallest list that is accepted: one record, named exactly so, at the top of the install and
// marked fast. Cases that test another rule include it so that they do not fail on this one.
const std::string EXE = record("Brackmoor.exe", 1, true);

TEST(InstallManifest, OneByteChangeFailsBeforeParsing) {
    TempDir dir;
    const GameBuild build;
    const std::string bytes = build.manifest_bytes();
    const std::string pin = upper_sha256(bytes);
    write_host_file(dir / "m.json", bytes);

    // The pin may be in lower case; the manifest stores the digest in upper case.
    const bl::InstallManifest manifest = bl::load_install_manifest(dir / "m.json", brackmoor::ascii::to_lower(pin));
    EXPECT_EQ(manifest.build_id(), "synthetic-51836027");
    EXPECT_EQ(manifest.content_sha256(), pin);
    EXPECT_EQ(manifest.files().size(), 4u);
    // The fourth file is empty, so four records add up to 63 bytes.
    EXPECT_EQ(manifest.total_bytes(), 29u + 21u + 13u);
    // A link is followed: the bytes are what is pinned.
    fs::create_symlink(dir / "m.json", dir / "alias.json");
    EXPECT_EQ(bl::load_install_manifest(dir / "alias.json", pin).content_sha256(), pin);

    // The changed byte makes the document invalid JSON: the digest is refused first.
    std::string changed = bytes;
    changed[0] = '[';
    write_host_file(dir / "m.json", changed);
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir / "m.json", pin); }), "manifest digest mismatch");

    // The file on disk still has the changed byte, which would give a digest mismatch. The other
    // message shows that the form of the pin, here 63 digits, is checked before the digests are
    // compared.
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir / "m.json", pin.substr(1)); }),
              "expected manifest digest is invalid");
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir / "none.json", pin); }), "manifest could not be read");
    write_host_file(dir / "empty.json", "");
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir / "empty.json", pin); }), "manifest size is invalid");
    // A directory is reported through the size message, not as a file that could not be read.
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir.path(), pin); }), "manifest size is invalid");
    write_host_file(dir / "big.json", std::string(bl::MAX_MANIFEST_BYTES + 1, ' '));
    EXPECT_EQ(error_of([&] { bl::load_install_manifest(dir / "big.json", pin); }), "manifest size is invalid");
    // Without a release pin, the bundled manifest is refused.
    EXPECT_EQ(error_of([] { bl::load_bundled_install_manifest(""); }), "manifest digest mismatch");
}

TEST(InstallManifest, DocumentRulesInOrder) {
    // The table runs from the JSON text to the document, its records and the list as a whole. The
    // schema must be the integer 1, so true and 1.0 are refused. A record's length may reach 16
    // GiB, and 17,179,869,185 is one byte more. Paths that differ only in case are duplicates,
    // since Windows would open the same file for both. A list with no fast record at all gets its
    // own message before the executable is looked for.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"schema\":1,\"schema\":1,\"build_id\":\"b\",\"files\":[" + EXE + "]}", "manifest is invalid JSON"},
        {document({EXE, "{\"path\":\"a\",\"length\":NaN,\"sha256\":\"" + std::string(64, 'a') + "\",\"fast\":false}"}),
         "manifest is invalid JSON"},
        {"\xEF\xBB\xBF" + document({EXE}), "manifest is invalid JSON"},
        {"[" + document({EXE}) + "]", "manifest object is invalid"},
        {"{\"schema\":1,\"build_id\":\"b\",\"files\":[" + EXE + "],\"x\":1}", "manifest object is invalid"},
        {document({EXE}, "true"), "manifest schema is unsupported"},
        {document({EXE}, "1.0"), "manifest schema is unsupported"},
        {document({EXE}, "2"), "manifest schema is unsupported"},
        {"{\"schema\":1,\"build_id\":\"b b\",\"files\":[" + EXE + "]}", "manifest build identity is invalid"},
        {"{\"schema\":1,\"build_id\":\"" + std::string(65, 'b') + "\",\"files\":[" + EXE + "]}",
         "manifest build identity is invalid"},
        {document({}), "manifest file list is invalid"},
        {document({EXE.substr(0, EXE.size() - 1) + ",\"extra\":1}"}), "manifest file record is invalid"},
        {document({"[]"}), "manifest file record is invalid"},
        {document({record("Brackmoor.exe", -1, true)}), "manifest file length is invalid"},
        {document({record("Brackmoor.exe", 17'179'869'185, true)}), "manifest file length is invalid"},
        {document({"{\"path\":\"Brackmoor.exe\",\"length\":true,\"sha256\":\"" + std::string(64, 'a') +
                   "\",\"fast\":true}"}),
         "manifest file length is invalid"},
        {document({record("Brackmoor.exe", 1, true, std::string(63, 'a'))}), "manifest file digest is invalid"},
        {document({"{\"path\":\"Brackmoor.exe\",\"length\":1,\"sha256\":\"" + std::string(64, 'A') + "\",\"fast\":1}"}),
         "manifest fast-verification flag is invalid"},
        {document({EXE, record("Bin/Game.dat"), record("bin/game.dat")}), "manifest contains duplicate file paths"},
        {document({EXE, record("a", 17'179'869'184), record("b", 17'179'869'184), record("c", 17'179'869'184),
                   record("d", 17'179'869'184)}),
         "manifest total size exceeds the supported bound"},
        {document({record("Brackmoor.exe", 1, false)}), "manifest has no fast-verification files"},
        {document({record("bin/Brackmoor.exe", 1, true)}), "manifest does not fast-pin the game executable"},
        {document({record("Brackmoor.exe", 1, false), record("x", 1, true)}),
         "manifest does not fast-pin the game executable"},
    };
    for (const Case& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
    // The total may reach 64 GiB exactly.
    EXPECT_EQ(load_error(document({record("Brackmoor.exe", 17'179'869'184, true), record("a", 17'179'869'184),
                                   record("b", 17'179'869'184), record("c", 17'179'869'184)})),
              "<no error>");

    const brackmoor::json::Value valid = brackmoor::json::parse(document({EXE}));
    EXPECT_EQ(error_of([&] { bl::parse_install_manifest(valid, "xyz"); }), "manifest content digest is invalid");
    // Only the form of the digest is checked here: 64 times 'c' is taken although it is not the
    // digest of this document. Whoever calls this directly must have hashed the bytes already.
    EXPECT_EQ(bl::parse_install_manifest(valid, std::string(64, 'c')).content_sha256(), std::string(64, 'C'));
}

TEST(InstallManifest, RelativePathTable) {
    // Names must mean the same file on Windows as in the manifest. Device names are refused in any
    // case and with any extension, and so are components ending in a dot or a space, which Windows
    // drops. Only "/" separates components, and empty, "." and ".." components are out. Two
    // literals are split before "b" because b is a hex digit and would otherwise be read as part
    // of the escape.
    for (const char* bad : {"a//b",
                            "a/",
                            "/a",
                            "a\\b",
                            "a/./b",
                            "a/../b",
                            "x.",
                            "nul.txt",
                            "CON.txt",
                            "Lpt3",
                            "com1.dat",
                            "conin$",
                            "Clock$.x",
                            ".",
                            "..",
                            "a/ b ",
                            "a:b",
                            "a<b",
                            "a|b",
                            "a?b",
                            "a*b",
                            "a\"b",
                            "a\tb",
                            "a\xC2\xA0"
                            "b",
                            "a\xE2\x80\x8F"
                            "b",
                            ""}) {
        EXPECT_FALSE(bl::detail::is_valid_manifest_relative_path(bad)) << bad;
    }
    // These come close to refused names: "console", "lpt10" and "com0" are not on the device list,
    // a space inside a name is fine, and so is a leading dot.
    for (const char* good : {"console.txt", "lpt10", "com0", "a b/c", "Data/World.pak", ".hidden", "caf\xC3\xA9"}) {
        EXPECT_TRUE(bl::detail::is_valid_manifest_relative_path(good)) << good;
    }
    // The limit is 512 characters for the whole path, tried here with a single component.
    EXPECT_TRUE(bl::detail::is_valid_manifest_relative_path(std::string(512, 'a')));
    EXPECT_FALSE(bl::detail::is_valid_manifest_relative_path(std::string(513, 'a')));
    // This ties the table to the loader, which has to apply the same check to its records.
    EXPECT_EQ(load_error(document({EXE, record("nul.txt")})), "manifest relative path is invalid");
}

// The identities of every entry below a host folder.
std::vector<brackmoor::files::FileIdentity> identities(const fs::path& root) {
    // The order is the directory iterator's, which is unspecified, so the result only serves to
    // compare the same tree before and after.
    std::vector<brackmoor::files::FileIdentity> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        out.push_back(brackmoor::files::examine_entry(entry.path())->identity);
    }
    return out;
}

TEST(InstallVerification, FastAndFullMatchAnUntouchedInstall) {
    DriveTree tree;
    GameBuild build;
    build.install(tree, GAME);
    const bl::InstallManifest manifest = build.manifest();
    // Taken after the install is written, so that a later difference can only come from
    // verification.
    const auto before = identities(tree.temp());

    std::vector<std::string> seen;
    // Progress is reported once a record is finished: the first call already says 1 of 2. The
    // total counts the selected records, not all four, and the paths are the manifest's own.
    const bl::InstallVerificationReport fast =
        bl::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FAST,
                           [&](std::size_t done, std::size_t selected, const std::string& path) {
                               seen.push_back(std::to_string(done) + "/" + std::to_string(selected) + " " + path);
                           });
    EXPECT_TRUE(fast.matches());
    EXPECT_EQ(fast.build_id(), "synthetic-51836027");
    EXPECT_EQ(fast.mode(), bl::VerificationMode::FAST);
    EXPECT_EQ(fast.manifest_file_count(), 4u);
    EXPECT_EQ(fast.selected_file_count(), 2u);
    EXPECT_EQ(fast.checked_file_count(), 2u);
    // Byte counts cover the selection too: 29 for the executable and 13 for the strings, 42 in
    // all.
    EXPECT_EQ(fast.expected_bytes(), 29u + 13u);
    EXPECT_EQ(fast.checked_bytes(), 29u + 13u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1/2 Brackmoor.exe", "2/2 data/ui/strings.txt"}));

    // FULL, through "/" separators and a "." component; the empty file matches the digest of no bytes.
    const bl::InstallVerificationReport full =
        bl::verify_install(tree.drives(), "c:/Games/./Brackmoor//game/", manifest);
    EXPECT_TRUE(full.matches());
    EXPECT_EQ(full.mode(), bl::VerificationMode::FULL);
    EXPECT_EQ(full.checked_file_count(), 4u);
    EXPECT_EQ(full.checked_bytes(), manifest.total_bytes());
    EXPECT_EQ(identities(tree.temp()), before);  // nothing was written
}

TEST(InstallVerification, SymlinkedGameFile) {
    DriveTree tree;
    GameBuild build;
    build.install(tree, GAME);
    // The same bytes elsewhere, reached through links.
    build.install(tree, "C:\\Elsewhere\\game");
    const bl::InstallManifest manifest = build.manifest();

    // A link cannot be created over an existing name, so each original is removed first.
    fs::remove(tree.host(std::string(GAME) + "\\Brackmoor.exe"));
    tree.link(std::string(GAME) + "\\Brackmoor.exe", tree.host("C:\\Elsewhere\\game\\Brackmoor.exe"));
    fs::remove_all(tree.host(std::string(GAME) + "\\data"));
    tree.link(std::string(GAME) + "\\data", tree.host("C:\\Elsewhere\\game\\data"));
    fs::remove(tree.host(std::string(GAME) + "\\empty.cfg"));
    tree.make_directory(std::string(GAME) + "\\empty.cfg");

    const bl::InstallVerificationReport report = bl::verify_install(tree.drives(), GAME, manifest);
    EXPECT_FALSE(report.matches());
    // The two files below data are regular files with the right bytes, but the path to them
    // crosses a link, and that is enough for wrong_type. A directory in place of empty.cfg gets
    // the same answer.
    EXPECT_EQ(report.issues(), (std::vector<bl::FileIssue>{{"Brackmoor.exe", bl::FileDisposition::wrong_type},
                                                           {"data/world.pak", bl::FileDisposition::wrong_type},
                                                           {"data/ui/strings.txt", bl::FileDisposition::wrong_type},
                                                           {"empty.cfg", bl::FileDisposition::wrong_type}}));
    // The type is settled before reading, so not one byte was taken from the linked copies.
    EXPECT_EQ(report.checked_bytes(), 0u);

    tree.link("C:\\Linked", tree.host("C:\\Elsewhere\\game"));
    tree.link("C:\\Via\\game", tree.host("C:\\Elsewhere\\game"));
    tree.write("C:\\AFile", "x");
    // The root's text is judged before the drive is looked at, so "C:" and relative forms fail on
    // spelling alone. A ".." is refused even where it leads back to the real game directory,
    // although "." is accepted. "C:\Linked\data" fails because of the link in the middle of its
    // path.
    struct Case {
        const char* root;
        const char* error;
    } cases[] = {
        {"C:\\Linked", "install root is not a regular directory"},
        {"C:\\Linked\\data", "install root is not a regular directory"},
        {"C:\\AFile", "install root is not a regular directory"},
        {"C:\\", "install root must be an absolute non-root directory"},
        {"C:/", "install root must be an absolute non-root directory"},
        {"C:", "install root must be an absolute non-root directory"},
        {"Games\\Brackmoor", "install root must be an absolute non-root directory"},
        {"C:Games", "install root must be an absolute non-root directory"},
        {"C:\\Games\\..\\Games\\Brackmoor\\game", "install root spelling is ambiguous"},
        {"C:\\Missing", "install root is unavailable"},
        {"D:\\Games", "install root is unavailable"},
        {"\\\\server\\share\\game", "install root is unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { bl::verify_install(tree.drives(), c.root, manifest); }), c.error) << c.root;
    }
    // The linked directory itself verifies when named directly.
    EXPECT_TRUE(bl::verify_install(tree.drives(), "C:\\Elsewhere\\game", manifest).matches());
}

TEST(InstallVerification, ChangedDuringRead) {
    DriveTree tree;
    GameBuild build;
    // The file is added before the install and the manifest are made, so both know it. It is
    // marked fast so that FAST selects it, and at 3 MiB it takes several chunks, which leaves room
    // to change it midway.
    build.files.push_back({"data/big.pak", std::string(3 * MiB, 'b'), true});
    build.install(tree, GAME);
    const bl::InstallManifest manifest = build.manifest();
    const fs::path big = tree.host(std::string(GAME) + "\\data\\big.pak");

    // Appended to between the first and the second read.
    bl::detail::VerificationHooks grow;
    // The hook runs for each file and chunk. The test on path and offset makes the change happen
    // once, after the first MiB of this file.
    grow.after_chunk = [&](const std::string& path, std::uint64_t so_far) {
        if (path != "data/big.pak" || so_far != MiB) return;
        // The temporary stream is closed at the end of this statement, so the added bytes are in
        // the file before the reader continues.
        std::ofstream(big, std::ios::binary | std::ios::app) << "appended";
    };
    bl::InstallVerificationReport report =
        bl::detail::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FAST, {}, {}, grow);
    ASSERT_EQ(report.issues(),
              (std::vector<bl::FileIssue>{{"data/big.pak", bl::FileDisposition::changed_during_read}}));
    // The read stops one byte past the recorded length.
    EXPECT_EQ(report.checked_bytes(), 29u + 13u + 3 * MiB + 1);

    // Rewritten in place with the same size: the identity tells.
    build.install(tree, GAME);
    bl::detail::VerificationHooks rewrite;
    rewrite.after_chunk = [&](const std::string& path, std::uint64_t so_far) {
        if (path != "data/big.pak" || so_far != 2 * MiB) return;
        // Opened without truncation, so the size stays the same. The byte changed is the first
        // one, which was read long before the 2 MiB mark: the digest of the bytes read still
        // matches, and only comparing the identity before and after can tell.
        const int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "c", 1, 0), 1);
        ::close(fd);
    };
    report = bl::detail::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FAST, {}, {}, rewrite);
    EXPECT_EQ(report.issues(),
              (std::vector<bl::FileIssue>{{"data/big.pak", bl::FileDisposition::changed_during_read}}));
    // The file did not grow, so the count is exact, without the one byte extra.
    EXPECT_EQ(report.checked_bytes(), 29u + 13u + 3 * MiB);

    // Replaced by another file under the same name.
    build.install(tree, GAME);
    bl::detail::VerificationHooks replace;
    replace.after_chunk = [&](const std::string& path, std::uint64_t so_far) {
        if (path != "data/big.pak" || so_far != MiB) return;
        // The new file has the same bytes and size. After the rename an open descriptor still
        // reads the old file to its end, so the name must be looked at again to notice that it now
        // leads to another one.
        write_host_file(big.string() + ".new", std::string(3 * MiB, 'b'));
        fs::rename(big.string() + ".new", big);
    };
    report = bl::detail::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FAST, {}, {}, replace);
    EXPECT_EQ(report.issues(),
              (std::vector<bl::FileIssue>{{"data/big.pak", bl::FileDisposition::changed_during_read}}));
}

TEST(InstallVerification, TwoHundredOneBrokenFiles) {
    DriveTree tree;
    GameBuild build;
    build.files.resize(1);  // the executable alone
    // Numbers from 1000 to 1200 all have four digits, so sorting by name and by number gives the
    // same order.
    for (int i = 0; i < 201; ++i) build.files.push_back({"broken/f" + std::to_string(1000 + i), "x", true});
    tree.write(std::string(GAME) + "\\Brackmoor.exe", build.files[0].content);
    const bl::InstallManifest manifest = build.manifest();

    const bl::InstallVerificationReport report = bl::verify_install(tree.drives(), GAME, manifest);
    // Only the executable is on the drive, so 201 records are missing. The first 200 are listed
    // and the last is only counted.
    ASSERT_EQ(report.issues().size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(report.issues()[i].relative_path, "broken/f" + std::to_string(1000 + i));
        EXPECT_EQ(report.issues()[i].disposition, bl::FileDisposition::missing);
    }
    EXPECT_EQ(report.omitted_issue_count(), 1u);
    // A missing file counts as checked: 1 + 201 records were handled, and a full issue list does
    // not end the run early.
    EXPECT_EQ(report.checked_file_count(), 202u);
    EXPECT_FALSE(report.matches());
}

TEST(InstallVerification, EachDispositionAndCancellation) {
    DriveTree tree;
    GameBuild build;
    build.install(tree, GAME);
    const bl::InstallManifest manifest = build.manifest();

    // A missing fast file: one issue, every record still checked.
    fs::remove(tree.host(std::string(GAME) + "\\data\\ui\\strings.txt"));
    bl::InstallVerificationReport report =
        bl::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FAST);
    EXPECT_EQ(report.issues(), (std::vector<bl::FileIssue>{{"data/ui/strings.txt", bl::FileDisposition::missing}}));
    EXPECT_EQ(report.checked_file_count(), report.selected_file_count());
    EXPECT_FALSE(report.matches());

    tree.write(std::string(GAME) + "\\data\\ui\\strings.txt", "hello hunter!\n");         // one byte longer
    // Only the last letter changes case, so type and length still match and the digest has to find
    // it.
    tree.write(std::string(GAME) + "\\Brackmoor.exe", "MZ synthetic game executablE\n");  // same length
    fs::remove(tree.host(std::string(GAME) + "\\empty.cfg"));
    ::mkfifo(tree.host(std::string(GAME) + "\\empty.cfg").c_str(), 0600);
    report = bl::verify_install(tree.drives(), GAME, manifest);
    EXPECT_EQ(report.issues(), (std::vector<bl::FileIssue>{{"Brackmoor.exe", bl::FileDisposition::wrong_hash},
                                                           {"data/ui/strings.txt", bl::FileDisposition::wrong_length},
                                                           {"empty.cfg", bl::FileDisposition::wrong_type}}));
    // The executable's 29 bytes were read to find the wrong digest, and world.pak adds 21. The
    // strings file is now 14 bytes instead of 13, so its length settles the matter unread.
    EXPECT_EQ(report.checked_bytes(), 29u + 21u);  // nothing is read from a file of the wrong size

    int asked = 0;
    report = bl::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FULL, {}, [&] {
        ++asked;
        return true;
    });
    EXPECT_TRUE(report.cancelled());
    EXPECT_EQ(report.checked_file_count(), 0u);
    // The question is asked before the first record, and one yes ends the run with nothing
    // checked.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(report.matches());

    // Cancelled after the second record.
    fs::remove(tree.host(std::string(GAME) + "\\empty.cfg"));
    // This restores the damaged files. The FIFO is removed first because opening one for writing
    // would wait for a reader.
    build.install(tree, GAME);
    report = bl::verify_install(tree.drives(), GAME, manifest, bl::VerificationMode::FULL, {},
                                [&, n = 0]() mutable { return ++n == 3; });
    EXPECT_TRUE(report.cancelled());
    EXPECT_EQ(report.checked_file_count(), 2u);
    EXPECT_TRUE(report.issues().empty());
    // Nothing wrong was found in the records seen, but a cancelled report must not count as a
    // match.
    EXPECT_FALSE(report.matches());
}

}  // namespace
