/*
 * Searches a fake drive tree for game installs: candidates come from manual paths, launcher-owned
 * roots and Steam roots, whose library list and app manifests lead to further directories, and
 * each resolved candidate is checked against a build's manifest in FAST mode. Most tests plant
 * files or links in a DriveTree, run discover and compare the whole issue list, so the order of
 * issues is part of what they pin. A bad path or control file becomes an issue and the run goes
 * on, while too long an input list, too many probes at a root or too many candidates throw
 * InstallDiscoveryError. The two text parsers are also called directly, and there a broken rule
 * throws too.
 */
#include "launcher/launch/install_discovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_helpers.hpp"
#include "support/install_tree.hpp"

namespace {

namespace bl = brackmoor::launcher;
namespace fs = std::filesystem;
using brackmoor::platform::MapEnvironment;
using brackmoor::testing::app_manifest_acf;
using brackmoor::testing::DriveTree;
using brackmoor::testing::GameBuild;
using brackmoor::testing::install_steam_game;
using brackmoor::testing::library_folders_vdf;
using brackmoor::testing::library_folders_vdf_old;

using Code = bl::DiscoveryIssueCode;
using Source = bl::InstallSource;
using Issues = std::vector<bl::DiscoveryIssue>;

const std::string STEAM = "C:\\Steam";
const std::string STEAM_GAME = "C:\\Steam\\steamapps\\common\\Brackmoor\\game";
const std::string LIBRARY_FILE = "C:\\Steam\\steamapps\\libraryfolders.vdf";

// An action that throws nothing gives "<no error>", so accepted input can sit in the same tables
// as refused input.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::InstallDiscoveryError>(action, "<no error>");
}

// Only the caller's lists: no default root is looked at.
bl::InstallDiscoveryResult discover(const DriveTree& tree, const GameBuild& build,
                                    const std::vector<std::string>& manual, const std::vector<std::string>& steam = {},
                                    const std::vector<std::string>& owned = {}) {
    // Empty lists are what switch the defaults off. Passing std::nullopt for the Steam or owned
    // roots asks for the roots derived from the environment instead, as
    // DefaultRootsFromTheEnvironment does.
    return bl::discover_game_installs(tree.drives(), manual, steam, owned, MapEnvironment(), build.manifest());
}

TEST(InstallDiscovery, SymlinkedSteamRoot) {
    DriveTree tree;
    const GameBuild build;
    install_steam_game(tree, build, "C:\\Real\\Steam");
    tree.link(STEAM, tree.host("C:\\Real\\Steam"));
    // A Steam root that is itself a link.
    auto result = discover(tree, build, {}, {STEAM});
    // The issue names the link as it was given, and the scan stops there: the working install
    // behind it is not offered.
    EXPECT_EQ(result.issues, (Issues{{Code::unsafe_path, {Source::STEAM}, STEAM}}));
    EXPECT_TRUE(result.installs.empty());

    // A real Steam root whose game directory is reached through a link.
    tree.write("C:\\Other\\steamapps\\appmanifest_618404.acf", app_manifest_acf("Brackmoor"));
    tree.link("C:\\Other\\steamapps\\common\\Brackmoor", tree.host("C:\\Real\\Steam\\steamapps\\common\\Brackmoor"));
    // The same game directory is named twice, directly and through the link. The linked route must
    // neither hide the direct one nor add STEAM to its sources.
    result = discover(tree, build, {"C:\\Real\\Steam\\steamapps\\common\\Brackmoor\\game"}, {"C:\\Other"});
    EXPECT_EQ(result.issues,
              (Issues{{Code::unsafe_path, {Source::STEAM}, "C:\\Other\\steamapps\\common\\Brackmoor\\game"}}));
    ASSERT_EQ(result.installs.size(), 1u);  // the real directory, given by hand
    EXPECT_EQ(result.installs[0].sources(), (std::vector<Source>{Source::MANUAL}));

    // A linked steamapps folder: the control files below it are unsafe.
    tree.link("C:\\Third\\steamapps", tree.host("C:\\Real\\Steam\\steamapps"));
    // The root itself is a real directory, so it raises no issue. Each control file below the link
    // is refused on its own, which shows that a failed library list does not stop the attempt to
    // read the app manifest.
    result = discover(tree, build, {}, {"C:\\Third"});
    EXPECT_EQ(
        result.issues,
        (Issues{{Code::steam_library_file_invalid, {Source::STEAM}, "C:\\Third\\steamapps\\libraryfolders.vdf"},
                {Code::steam_app_manifest_invalid, {Source::STEAM}, "C:\\Third\\steamapps\\appmanifest_618404.acf"}}));
}

// A library list that cannot be used costs only the extra libraries. The Steam root's own app
// manifest is still read, so each body gives one issue and one install.
TEST(InstallDiscovery, VdfErrorTableKeepsRootManifest) {
    std::string deep = "\"libraryfolders\" {";
    // Together with the opening brace above, the sixteen more make 17 levels, one deeper than the
    // 16 that VdfReaderSentences shows to be accepted.
    for (int i = 0; i < 16; ++i) deep += " \"k\" {";
    deep += std::string(17, '}');
    // C++ resolves its own escapes first. The third body therefore reaches the reader as a
    // backslash followed by n, while the fourth holds a raw tab. In the fifth the keys "Path" and
    // "path" differ only in case and count as duplicates.
    const std::string bodies[] = {
        "#include \"more.vdf\"\n" + library_folders_vdf({STEAM}),
        "libraryfolders { \"0\" \"C:\\\\Steam\" }",
        "\"libraryfolders\" { \"0\" \"C:\\\\Steam\\n\" }",
        "\"libraryfolders\" { \"0\" \"C:\\\\St\team\" }",
        "\"libraryfolders\" { \"0\" { \"Path\" \"C:\\\\Steam\" \"path\" \"C:\\\\Steam\" } }",
        deep,
        "",
        "\"libraryfolders\" { \"0\" { \"path\" \"Steam\\\\Library\" } }",
    };
    for (const std::string& body : bodies) {
        // A new tree for each body keeps one case's library file from reaching the next.
        DriveTree tree;
        const GameBuild build;
        install_steam_game(tree, build, STEAM);
        tree.write(LIBRARY_FILE, body);
        const auto result = discover(tree, build, {}, {STEAM});
        EXPECT_EQ(result.issues, (Issues{{Code::steam_library_file_invalid, {Source::STEAM}, LIBRARY_FILE}})) << body;
        ASSERT_EQ(result.installs.size(), 1u) << body;
        // The root keeps the drive spelling for display and comparison, and host_root is the place
        // on the host where the files lie.
        EXPECT_EQ(result.installs[0].root(), STEAM_GAME);
        EXPECT_EQ(result.installs[0].host_root(), tree.host(STEAM_GAME));
        EXPECT_EQ(result.installs[0].sources(), (std::vector<Source>{Source::STEAM}));
        EXPECT_EQ(result.installs[0].verification().mode(), bl::VerificationMode::FAST);
    }
}

TEST(InstallDiscovery, ControlFilesMustBeStableRegularFiles) {
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
    // check the file type first could hang here instead of failing.
    const std::function<void(const DriveTree&)> changes[] = {
        [](const DriveTree& t) { ASSERT_EQ(::mkfifo(t.host(LIBRARY_FILE).c_str(), 0600), 0); },
        [](const DriveTree& t) { t.make_directory(LIBRARY_FILE); },
        [](const DriveTree& t) { t.write(LIBRARY_FILE, std::string(bl::MAX_VDF_BYTES + 1, ' ')); },
        [](const DriveTree& t) {
            // The linked text is a valid library list, so the link alone is the reason for the
            // refusal.
            t.write("C:\\Elsewhere\\libraryfolders.vdf", library_folders_vdf({STEAM}));
            t.link(LIBRARY_FILE, t.host("C:\\Elsewhere\\libraryfolders.vdf"));
        },
    };
    // A failed ASSERT inside one of these lambdas only returns from the lambda. The checks after
    // it still run.
    for (const auto& change : changes) {
        DriveTree tree;
        const GameBuild build;
        install_steam_game(tree, build, STEAM);
        // The change has to follow the install: mkfifo does not create parent folders and fails if
        // the name already exists.
        change(tree);
        const auto result = discover(tree, build, {}, {STEAM});
        EXPECT_EQ(result.issues, (Issues{{Code::steam_library_file_invalid, {Source::STEAM}, LIBRARY_FILE}}));
        EXPECT_EQ(result.installs.size(), 1u);
    }
    // A spelling whose final form differs (a doubled separator) is unsafe.
    DriveTree tree;
    const GameBuild build;
    install_steam_game(tree, build, STEAM);
    // Forward slashes and a trailing separator are accepted in other tests, but a doubled
    // separator inside the path is not. It is reported as unsafe_path, which differs from the
    // invalid_path given to texts such as "..".
    const auto result = discover(tree, build, {"C:\\Steam\\\\steamapps\\common\\Brackmoor\\game"});
    EXPECT_EQ(result.issues, (Issues{{Code::unsafe_path, {Source::MANUAL},
                                      "C:\\Steam\\\\steamapps\\common\\Brackmoor\\game"}}));
}

TEST(InstallDiscovery, VdfReaderSentences) {
    // One outer brace and fifteen more give exactly 16 levels. The "0" entry comes first so that
    // the list also has a usable library and the whole text is accepted.
    std::string deep16 = "\"libraryfolders\" { \"0\" \"C:\\\\L\"";
    for (int i = 0; i < 15; ++i) deep16 += " \"k\" {";
    deep16 += std::string(16, '}');
    // Seventeen nested objects with one pair in the innermost, so nesting is the only rule broken.
    std::string deep17 = "\"a\"";
    for (int i = 0; i < 17; ++i) deep17 += " { \"k\"";
    deep17 += " \"v\"" + std::string(17, '}');
    std::string entries;
    // The loop includes its upper limit and so writes 50,001 pairs.
    for (int i = 0; i <= 50'000; ++i) entries += "\"k" + std::to_string(i) + "\" \"v\"\n";
    std::string tokens;
    // These 75,001 pairs are 150,002 tokens. They are also more pairs than the entry bound allows,
    // so the expected token message shows that tokens are counted before entries.
    for (int i = 0; i < 75'001; ++i) tokens += "\"k" + std::to_string(i) + "\" \"v\"\n";
    // Each text must fail with the message of the first rule it meets, so a change in the order of
    // checks shows up here. A backslash as the last byte is a bad escape and not an unclosed
    // string, and a closing brace where a value belongs is a bad value and not a missing one.
    // Well-formed VDF comes later in the table and fails on what Steam's list has to contain: a
    // "libraryfolders" object, at least one library, and absolute local paths below a drive root.
    struct Case {
        std::string data;
        const char* error;
    } cases[] = {
        {"", "VDF size is invalid"},
        {std::string(bl::MAX_VDF_BYTES + 1, ' '), "VDF size is invalid"},
        {"\"a\" \"\xFF\"", "VDF encoding is invalid"},
        {"\"a\" b", "VDF contains an unsupported token"},
        {"/ \"a\" \"b\"", "VDF contains an unsupported token"},
        {"\"a\" [$WIN32] \"b\"", "VDF contains an unsupported token"},
        {"#base \"x.vdf\"", "VDF contains an unsupported token"},
        {"\"a\" \"b\\q\"", "VDF escape is invalid"},
        {"\"a\" \"b\\", "VDF escape is invalid"},
        {"\"a\" \"b", "VDF string is not closed"},
        {"\"a\" \"b\x01\"", "VDF string is invalid"},
        {"\"a\" \"b\nc\"", "VDF string is invalid"},
        {"\"a\" \"b\xE2\x80\x8F\"", "VDF string is invalid"},
        {"\"a\" \"" + std::string(4097, 'x') + "\"", "VDF string exceeds the supported bound"},
        {"}", "VDF has an unexpected closing brace"},
        {"{ }", "VDF key is invalid"},
        {"\"a\"", "VDF value is missing"},
        {"\"a\" }", "VDF value is invalid"},
        {"\"a\" { \"b\" \"c\"", "VDF object is not closed"},
        {deep17, "VDF nesting exceeds the supported bound"},
        {"\"a\" { \"k\" \"1\" \"K\" \"2\" }", "VDF contains duplicate keys"},
        {entries, "VDF entry count exceeds the supported bound"},
        {tokens, "VDF token count exceeds the supported bound"},
        {"// nothing but a comment\n", "VDF document is invalid"},
        {"\"a\" \"b\" \"c\" \"d\"", "VDF root object is invalid"},
        {"\"libraryfolders\" \"C:\\\\L\"", "VDF root object is invalid"},
        {"\"libraryfolders\" { \"0\" { \"label\" \"x\" } }", "Steam library path is missing"},
        {"\"libraryfolders\" { \"0\" { \"path\" { } } }", "Steam library path is missing"},
        {"\"libraryfolders\" { \"contentstatsid\" \"1\" }", "Steam library list has no usable entries"},
        {"\"libraryfolders\" { \"0\" \"Library\" }", "path must be an absolute non-root path"},
        {"\"libraryfolders\" { \"0\" \"\\\\\\\\server\\\\share\" }", "network and device paths are unsupported"},
        {"\"libraryfolders\" { \"0\" \"C:\\\\a\\\\..\\\\b\" }", "path traversal is unsupported"},
        {"\"libraryfolders\" { \"0\" \"C:\\\\Games.\" }", "path spelling is ambiguous"},
        {"\"libraryfolders\" { \"0\" \"C:\\\\\" }", "path must be an absolute non-root path"},
        {deep16, "<no error>"},
    };
    for (const Case& c : cases) {
        // Some inputs run to hundreds of thousands of bytes, so only the first 80 are printed on
        // failure.
        EXPECT_EQ(error_of([&] { bl::parse_steam_library_folders(c.data); }), c.error) << c.data.substr(0, 80);
    }
    std::string many = "\"libraryfolders\" {";
    // This writes 65 different libraries. ProbeBudget reads lists of 64 without this error.
    for (int i = 0; i < 65; ++i) many += " \"" + std::to_string(i) + "\" \"C:\\\\L" + std::to_string(i) + "\"";
    EXPECT_EQ(error_of([&] { bl::parse_steam_library_folders(many + " }"); }),
              "Steam library count exceeds the supported bound");

    // A byte-order mark, comments, both forms, other keys ignored, repeated keys dropped.
    const std::vector<std::string> libraries = {"C:\\Steam", "D:\\Games\\SteamLibrary"};
    EXPECT_EQ(bl::parse_steam_library_folders("\xEF\xBB\xBF// written by Steam\n" + library_folders_vdf(libraries)),
              libraries);
    EXPECT_EQ(bl::parse_steam_library_folders(library_folders_vdf_old(libraries)), libraries);
    // Repeats are found without regard to case, slash direction or a trailing separator, and the
    // first spelling is the one returned.
    EXPECT_EQ(bl::parse_steam_library_folders(library_folders_vdf({"C:\\Steam", "c:/steam/", "D:\\L"})),
              (std::vector<std::string>{"C:\\Steam", "D:\\L"}));

    // The app id is compared as exact text, so a trailing space makes it another app, and a
    // missing id gives the same message. The install directory must be a single plain name: dots
    // alone, separators and a drive prefix are refused because the name is joined below the
    // library's common folder.
    struct AppCase {
        std::string data;
        const char* error;
    } apps[] = {
        {app_manifest_acf("Brackmoor", "618404 "), "Steam app manifest identifies another app"},
        {app_manifest_acf("Brackmoor", "618405"), "Steam app manifest identifies another app"},
        {"\"AppState\" { \"installdir\" \"x\" }", "Steam app manifest identifies another app"},
        {app_manifest_acf(".."), "Steam app install directory is invalid"},
        {app_manifest_acf("."), "Steam app install directory is invalid"},
        {app_manifest_acf("a/b"), "Steam app install directory is invalid"},
        {app_manifest_acf("a\\\\b"), "Steam app install directory is invalid"},
        {app_manifest_acf("C:x"), "Steam app install directory is invalid"},
        {app_manifest_acf(""), "Steam app install directory is invalid"},
        {app_manifest_acf(std::string(129, 'a')), "Steam app install directory is invalid"},
        {"\"AppState\" { \"appid\" \"618404\" }", "Steam app install directory is invalid"},
        {"\"AppState\" { } \"x\" { }", "VDF root object is invalid"},
    };
    for (const AppCase& c : apps) EXPECT_EQ(error_of([&] { bl::parse_steam_app_manifest(c.data); }), c.error) << c.data;
    // Keys match in any case, and 128 characters is the longest directory name accepted; the table
    // above refuses 129.
    EXPECT_EQ(bl::parse_steam_app_manifest("\"appstate\" { \"AppID\" \"618404\" \"InstallDir\" \"" +
                                           std::string(128, 'a') + "\" }"),
              std::string(128, 'a'));
}

TEST(InstallDiscovery, SourcesMergeIntoOneCandidate) {
    DriveTree tree;
    const GameBuild build;
    install_steam_game(tree, build, STEAM);
    tree.write(LIBRARY_FILE, library_folders_vdf({STEAM}));

    // A manual path also found through Steam: one install, sources in first-seen order.
    auto result = discover(tree, build, {"c:/Steam/steamapps/common/Brackmoor/game/"}, {STEAM});
    EXPECT_TRUE(result.issues.empty());
    // Paths are merged before verification, so a directory found twice is examined once.
    EXPECT_EQ(result.examined_candidate_count, 1u);
    ASSERT_EQ(result.installs.size(), 1u);
    // The result carries the resolved spelling, with the upper-case drive letter and backslashes,
    // and not the text typed by hand.
    EXPECT_EQ(result.installs[0].root(), STEAM_GAME);
    EXPECT_EQ(result.installs[0].sources(), (std::vector<Source>{Source::MANUAL, Source::STEAM}));
    // Each source once, however often it names the directory.
    result = discover(tree, build, {STEAM_GAME, STEAM_GAME + "\\"}, {STEAM, STEAM},
                      {STEAM_GAME});
    // Owned roots are looked at before Steam roots although discover takes them last, hence
    // MANUAL, LAUNCHER_OWNED, STEAM.
    ASSERT_EQ(result.installs.size(), 1u);
    EXPECT_EQ(result.installs[0].sources(),
              (std::vector<Source>{Source::MANUAL, Source::LAUNCHER_OWNED, Source::STEAM}));

    // The same directory in two spellings is one candidate.
    build.install(tree, "C:\\Games\\Brackmoor\\game");
    result = discover(tree, build, {"c:/Games/Brackmoor/game/", "C:\\Games\\Brackmoor\\game"});
    // The Steam install is still in the tree but is not counted, since this run was given no Steam
    // root.
    EXPECT_EQ(result.examined_candidate_count, 1u);
    ASSERT_EQ(result.installs.size(), 1u);
    EXPECT_EQ(result.installs[0].root(), "C:\\Games\\Brackmoor\\game");

    // Texts that break the rules, shown when they can be; names not found as spelled.
    result = discover(
        tree, build,
        {"\\\\server\\share\\game", "C:\\Games\\..\\Brackmoor\\game", "C:\\Games\\Brackmoor.\\game",
         std::string("C:\\a\0b", 6), "C:\\games\\brackmoor\\game", "C:\\Games\\Brackmoor\\game\\Brackmoor.exe"});
    // The fourth text contains a NUL and cannot be shown, so its issue has no path. It is built
    // with an explicit length of 6 because a plain C string would end at "C:\a". The fifth differs
    // from the directory on disk only in case: below the drive letter, names must match exactly.
    // The last one names a file where a directory is needed.
    EXPECT_EQ(result.issues,
              (Issues{{Code::invalid_path, {Source::MANUAL}, "\\\\server\\share\\game"},
                      {Code::invalid_path, {Source::MANUAL}, "C:\\Games\\..\\Brackmoor\\game"},
                      {Code::invalid_path, {Source::MANUAL}, "C:\\Games\\Brackmoor.\\game"},
                      {Code::invalid_path, {Source::MANUAL}, std::nullopt},
                      {Code::path_unavailable, {Source::MANUAL}, "C:\\games\\brackmoor\\game"},
                      {Code::path_unavailable, {Source::MANUAL}, "C:\\Games\\Brackmoor\\game\\Brackmoor.exe"}}));
}

TEST(InstallDiscovery, DefaultRootsFromTheEnvironment) {
    DriveTree tree;
    const GameBuild build;
    MapEnvironment environ({{"PROGRAMFILES", "C:\\Program Files"},
                            {"PROGRAMFILES(X86)", "C:\\Program Files (x86)\\"},
                            {"LOCALAPPDATA", "C:\\Users\\h\\AppData\\Local"}});
    const std::vector<std::string> steam = bl::common_steam_roots(environ);
    const std::vector<std::string> owned = bl::common_launcher_owned_roots(environ);
    // For Steam the x86 folder comes first, while the owned roots start with LOCALAPPDATA and then
    // PROGRAMFILES. The trailing backslash on the x86 value must not turn into a doubled
    // separator, which discovery would refuse.
    EXPECT_EQ(steam, (std::vector<std::string>{"C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam"}));
    EXPECT_EQ(owned, (std::vector<std::string>{"C:\\Users\\h\\AppData\\Local\\BrackmoorVeltaneVessaline\\client\\game",
                                               "C:\\Program Files\\Brackmoor Veltane Vessaline\\game",
                                               "C:\\Program Files (x86)\\Brackmoor Veltane Vessaline\\game"}));
    // A variable that breaks the rules is skipped; a repeated key is dropped.
    MapEnvironment odd({{"PROGRAMFILES", "c:/program files"},
                        {"PROGRAMFILES(X86)", "C:\\Program Files"},
                        {"LOCALAPPDATA", "relative"}});
    // Both variables name the same folder apart from case and slashes, so one root remains, in the
    // spelling met first. Steam reads the x86 variable first and keeps "C:\Program Files"; the
    // owned list below reads PROGRAMFILES first and keeps "c:/program files".
    EXPECT_EQ(bl::common_steam_roots(odd), (std::vector<std::string>{"C:\\Program Files\\Steam"}));
    EXPECT_EQ(bl::common_launcher_owned_roots(odd),
              (std::vector<std::string>{"c:/program files\\Brackmoor Veltane Vessaline\\game"}));

    // On an empty drive the defaults find nothing and report nothing.
    auto result = bl::discover_game_installs(tree.drives(), {}, std::nullopt, std::nullopt, environ, build.manifest());
    EXPECT_TRUE(result.installs.empty());
    EXPECT_TRUE(result.issues.empty());
    // The same roots given explicitly are reported missing.
    result = bl::discover_game_installs(tree.drives(), {}, steam, owned, environ, build.manifest());
    // Three owned roots and two Steam roots make five issues, the owned ones first, so index 4 is
    // the last Steam root.
    ASSERT_EQ(result.issues.size(), 5u);
    for (const auto& issue : result.issues) EXPECT_EQ(issue.code, Code::path_unavailable);
    EXPECT_EQ(result.issues[0].sources, (std::vector<Source>{Source::LAUNCHER_OWNED}));
    EXPECT_EQ(result.issues[4].path, "C:\\Program Files\\Steam");

    // A library listed but absent is reported even from a default Steam root.
    install_steam_game(tree, build, "C:\\Program Files (x86)\\Steam");
    tree.write("C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
               library_folders_vdf({"C:\\Program Files (x86)\\Steam", "D:\\Unplugged"}));
    build.install(tree, "C:\\Program Files\\Brackmoor Veltane Vessaline\\game");
    result = bl::discover_game_installs(tree.drives(), {}, std::nullopt, std::nullopt, environ, build.manifest());
    // The other Steam root and two of the owned roots are absent as well, but they are only
    // defaults and stay silent. A library that a Steam file names is expected to exist.
    EXPECT_EQ(result.issues, (Issues{{Code::path_unavailable, {Source::STEAM}, "D:\\Unplugged"}}));
    ASSERT_EQ(result.installs.size(), 2u);
    EXPECT_EQ(result.installs[0].sources(), (std::vector<Source>{Source::LAUNCHER_OWNED}));
    EXPECT_EQ(result.installs[1].root(), "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Brackmoor\\game");
}

TEST(InstallDiscovery, LibrariesAndAppManifests) {
    DriveTree tree;
    const GameBuild build;
    // This root and D:\Empty have no app manifest. That only means the game is not installed
    // there, so neither gives an issue.
    tree.make_directory(STEAM);
    tree.make_directory("D:\\Empty");
    const std::string game = install_steam_game(tree, build, "D:\\SteamLibrary", "Brackmoor Veltane");
    tree.write("D:\\Bad\\steamapps\\appmanifest_618404.acf", app_manifest_acf("Brackmoor", "618404 "));
    // D:\Missing is listed after D:\Bad, yet its issue comes first below: all the libraries of the
    // file are probed before any app manifest is read. The last two entries repeat a library and
    // the root itself and add nothing.
    tree.write(LIBRARY_FILE, library_folders_vdf_old({"D:\\Empty", "D:\\Bad", "D:\\Missing", "D:\\SteamLibrary",
                                                      "d:/steamlibrary", "C:\\Steam"}));
    const auto result = discover(tree, build, {}, {STEAM});
    EXPECT_EQ(
        result.issues,
        (Issues{{Code::path_unavailable, {Source::STEAM}, "D:\\Missing"},
                {Code::steam_app_manifest_invalid, {Source::STEAM}, "D:\\Bad\\steamapps\\appmanifest_618404.acf"}}));
    ASSERT_EQ(result.installs.size(), 1u);
    EXPECT_EQ(result.installs[0].root(), game);

    // Another build in the directory: verification fails with its resolved root.
    GameBuild other = build;
    // Only the copy changes, and with it the manifest made from it. The files on the drive are
    // still those of the first build.
    other.files[0].content = "MZ another game executable\n";
    auto failed = bl::discover_game_installs(tree.drives(), {"d:/SteamLibrary/steamapps/common/Brackmoor Veltane/game"},
                                             std::vector<std::string>{}, std::vector<std::string>{}, MapEnvironment(),
                                             other.manifest());
    EXPECT_TRUE(failed.installs.empty());
    EXPECT_EQ(failed.issues, (Issues{{Code::fast_verification_failed, {Source::MANUAL}, game}}));
    // FAST reads only the fast records: a change elsewhere passes.
    other = build;
    other.files[1].content = "another world\n";
    failed = bl::discover_game_installs(tree.drives(), {game}, std::vector<std::string>{}, std::vector<std::string>{},
                                        MapEnvironment(), other.manifest());
    // FULL mode would refuse this directory, so being discovered does not prove that each file of
    // the install is intact.
    EXPECT_EQ(failed.installs.size(), 1u);
}

TEST(InstallDiscovery, ProbeBudget) {
    DriveTree tree;
    const GameBuild build;
    std::vector<std::string> libraries;
    // All three lists name these same 64 libraries. The test depends on repeated probes being
    // charged again, since a budget for distinct directories would not run out here.
    for (int i = 0; i < 64; ++i) {
        libraries.push_back("D:\\Lib" + std::to_string(i));
        tree.make_directory(libraries.back());
    }
    // The only game sits in the first library, which is reached before the budget ends under both
    // roots.
    install_steam_game(tree, build, "D:\\Lib0");
    for (const char* root : {"C:\\SteamA", "C:\\SteamB", "C:\\SteamC"}) {
        tree.write(std::string(root) + "\\steamapps\\libraryfolders.vdf", library_folders_vdf(libraries));
    }
    // A: 1 + 64 probes. B: 1 + 62, then its file runs out; its earlier libraries are still scanned.
    auto result = discover(tree, build, {}, {"C:\\SteamA", "C:\\SteamB"});
    // After A's 65 probes, B's root and 62 of its libraries bring the total to 128. Running out
    // inside a library list spoils that file only.
    EXPECT_EQ(
        result.issues,
        (Issues{{Code::steam_library_file_invalid, {Source::STEAM}, "C:\\SteamB\\steamapps\\libraryfolders.vdf"}}));
    ASSERT_EQ(result.installs.size(), 1u);
    EXPECT_EQ(result.installs[0].sources(), (std::vector<Source>{Source::STEAM}));
    // C's own root is the 129th probe: the run ends.
    EXPECT_EQ(error_of([&] {
                  discover(tree, build, {}, {"C:\\SteamA", "C:\\SteamB", "C:\\SteamC"});
              }),
              "Steam library probe count exceeds the supported bound");
}

TEST(InstallDiscovery, BoundsOfARun) {
    DriveTree tree;
    const GameBuild build;
    // 130 issues: 128 kept, 2 counted.
    std::vector<std::string> bad(64, "relative");
    // Equal bad texts are not merged: 64 manual, 64 owned and 2 Steam entries give 130 issues.
    auto result = discover(tree, build, bad, {"x", "y"}, bad);
    EXPECT_EQ(result.issues.size(), 128u);
    EXPECT_EQ(result.omitted_issue_count, 2u);
    // The last issue kept is an owned one, so the two left out are those of the Steam roots, which
    // come last.
    EXPECT_EQ(result.issues[127].sources, (std::vector<Source>{Source::LAUNCHER_OWNED}));

    // The list now has 65 entries, one more than the run above accepted, and is tried in each of
    // the three positions.
    bad.push_back("relative");
    EXPECT_EQ(error_of([&] { discover(tree, build, bad); }), "manual_paths exceeds the supported bound");
    EXPECT_EQ(error_of([&] { discover(tree, build, {}, bad); }), "steam_roots exceeds the supported bound");
    EXPECT_EQ(error_of([&] { discover(tree, build, {}, {}, bad); }),
              "launcher_owned_roots exceeds the supported bound");

    std::vector<std::string> manual;
    std::vector<std::string> owned;
    // The directories must exist, since a path that is unavailable would not become a candidate.
    // Two lists of 64 different directories give exactly 128.
    for (int i = 0; i < 64; ++i) {
        manual.push_back("C:\\M\\" + std::to_string(i));
        owned.push_back("C:\\O\\" + std::to_string(i));
        tree.make_directory(manual.back());
        tree.make_directory(owned.back());
    }
    result = discover(tree, build, manual, {}, owned);
    EXPECT_EQ(result.examined_candidate_count, 128u);
    EXPECT_EQ(result.issues.size(), 128u);  // every one fails verification
    install_steam_game(tree, build, STEAM);
    // The Steam install would be candidate 129. Here the run throws and does not merely count what
    // was left out, as it does with issues.
    EXPECT_EQ(error_of([&] { discover(tree, build, manual, {STEAM}, owned); }),
              "install candidate count exceeds the supported bound");
}

// The constructor checks the report itself, so a DiscoveredInstall cannot be made from a full or
// failed check. short_count has no issues and is not cancelled, but only 0 of its 1 selected files
// were checked, and that alone keeps it from passing.
TEST(InstallDiscovery, DiscoveredInstallNeedsAMatchingFastReport) {
    const bl::InstallVerificationReport full("b", bl::VerificationMode::FULL, 1, 1, 1, 0, 0, {}, 0, false);
    const bl::InstallVerificationReport short_count("b", bl::VerificationMode::FAST, 1, 1, 0, 0, 0, {}, 0, false);
    EXPECT_EQ(error_of([&] { bl::DiscoveredInstall("C:\\g", "/g", {Source::MANUAL}, full); }),
              "a discovered install must use fast verification");
    EXPECT_EQ(error_of([&] { bl::DiscoveredInstall("C:\\g", "/g", {Source::MANUAL}, short_count); }),
              "a discovered install must pass fast verification");
}

}  // namespace
