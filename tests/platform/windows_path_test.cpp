/*
 * Pins down how Windows path text is judged, compared and mapped to host directories. The text
 * checks sort a path into accepted or one kind of fault, and path_key gives spellings of one path
 * a common form. DriveMapper turns drive paths into host paths under a root and back again,
 * throwing in one direction and returning nothing in the other when a path does not fit. The root
 * itself comes from an environment variable and is accepted only if it is a real directory.
 */
#include <gtest/gtest.h>

#include "platform/windows_path.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bp = brackmoor::platform;

// A drive letter alone is not enough: "C:" and "C:Users\x" depend on the drive's current
// directory, "\Users\x" on the current drive, and "\\server" names no share.
TEST(WindowsPath, AbsoluteOnlyWithDriveRootOrShare) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:\\Users\\x", true},   {"c:/Users/x", true},     {"\\\\server\\share\\x", true},
        {"C:", false},            {"C:Users\\x", false},    {"\\Users\\x", false},
        {"/home/x", false},       {"Users\\x", false},      {"", false},
        {"\\\\server", false},    {"1:\\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bp::is_absolute_windows_path(c.path), c.absolute) << c.path;
}

TEST(DriveMapper, MapsCheckedDrivePathsUnderTheRoot) {
    bp::DriveMapper drives(std::filesystem::path("/drives"));
    // The drive letter is written in upper case, so "c:" and "C:" reach the same directory on a
    // host whose file names are case-sensitive.
    EXPECT_EQ(drives.to_host("c:\\Users\\x\\AppData\\Local"), "/drives/C/Users/x/AppData/Local");
    EXPECT_EQ(drives.to_host("D:/a/./b"), "/drives/D/a/b");
    for (const char* bad : {"\\\\server\\share\\x", "C:\\a\\..\\..\\etc", "C:\\a:stream", "C:relative", "x\\y",
                            "/etc/passwd"}) {
        EXPECT_THROW(drives.to_host(bad), bp::DriveMappingError) << bad;
    }
    // The explicit length of 6 keeps the NUL and the "b" after it; without it the string would end
    // at "C:\a", which is a good path.
    EXPECT_THROW(drives.to_host(std::string("C:\\a\0b", 6)), bp::DriveMappingError);
    EXPECT_THROW(bp::DriveMapper(std::nullopt).to_host("C:\\x"), bp::DriveMappingError);
}

TEST(WindowsPathText, AbsolutePathTextRules) {
    using Fault = bp::PathTextFault;
    // The text is a std::string because one row holds a NUL in the middle, which a plain C string
    // would cut off. An empty fault means the text is accepted.
    struct Case {
        std::string text;
        std::optional<Fault> fault;
    } cases[] = {
        {"C:\\Games\\Brackmoor\\game", std::nullopt},
        {"c:/games/brackmoor/game/", std::nullopt},
        {"C:\\Program Files (x86)\\Steam", std::nullopt},
        {"C:\\a\\\\b", std::nullopt},
        {"", Fault::invalid},
        {"C:\\" + std::string(4094, 'a'), Fault::invalid},
        {std::string("C:\\a\0b", 6), Fault::invalid},
        {"C:\\a\tb", Fault::invalid},
        {"C:\\a\xC2\xA0", Fault::invalid},
        {"C:\\\xFF", Fault::invalid},
        {"\\\\server\\share\\game", Fault::network_or_device},
        {"\\\\?\\C:\\game", Fault::network_or_device},
        {"//./C:/game", Fault::network_or_device},
        {"C:\\Games\\..\\Brackmoor", Fault::traversal},
        {"C:\\Games\\.\\Brackmoor", Fault::traversal},
        {"C:\\Games\\Brackmoor.\\game", Fault::ambiguous},
        {"C:\\Games\\Brackmoor \\game", Fault::ambiguous},
        {"C:games", Fault::ambiguous},
        {"C:\\file.txt:stream", Fault::ambiguous},
        {"1:\\x", Fault::ambiguous},
        {"C:\\", Fault::not_absolute},
        {"C:", Fault::not_absolute},
        {"C://", Fault::not_absolute},
        {"\\Games", Fault::not_absolute},
        {"Games\\x", Fault::not_absolute},
    };
    for (const Case& c : cases) EXPECT_EQ(bp::check_absolute_path_text(c.text), c.fault) << c.text;
    // The upper edge of the length: 3 + 4093 = 4096 bytes pass, while the row above with 3 + 4094
    // = 4097 is invalid.
    EXPECT_EQ(bp::check_absolute_path_text("C:\\" + std::string(4093, 'a')), std::nullopt);
}

TEST(WindowsPathText, PathKeyFoldsSeparatorsTrailingSlashesAndCase) {
    EXPECT_EQ(bp::path_key("c:/Games/Brackmoor/game/"), "c:\\games\\brackmoor\\game");
    EXPECT_EQ(bp::path_key("C:\\Games\\Brackmoor\\game\\\\"), bp::path_key("c:/games/brackmoor/game"));
    // The sharp s folds to "ss", so lowering letters one by one would not be enough. The literal
    // is split because the "e" would otherwise be read as one more hex digit of the escape.
    EXPECT_EQ(bp::path_key("C:\\Stra\xC3\x9F" "e"), bp::path_key("c:\\STRASSE"));
    // A short (8.3) name keys differently from the long name it stands for.
    EXPECT_NE(bp::path_key("C:\\PROGRA~2\\Steam"), bp::path_key("C:\\Program Files (x86)\\Steam"));
    // Doubled separators inside stay: a spelling that differs from the final form.
    EXPECT_NE(bp::path_key("C:\\a\\\\b"), bp::path_key("C:\\a\\b"));
}

TEST(DriveMapper, MapsHostPathsBackToDrivePaths) {
    bp::DriveMapper drives(std::filesystem::path("/drives"));
    EXPECT_EQ(drives.to_windows("/drives/C/Users/x"), "C:\\Users\\x");
    // A bare drive directory maps to the drive's root, with its backslash; "D:" alone would be a
    // relative path.
    EXPECT_EQ(drives.to_windows("/drives/D"), "D:\\");
    EXPECT_EQ(drives.to_windows("/drives/C/a/./b/"), "C:\\a\\b");
    for (const char* text : {"C:\\Users\\x\\AppData", "d:/a/b"}) {
        const auto back = drives.to_windows(drives.to_host(text));
        ASSERT_TRUE(back) << text;
        // Compared as host paths because the spelling may change on the way: "d:/a/b" comes back
        // as "D:\a\b".
        EXPECT_EQ(drives.to_host(*back), drives.to_host(text));
    }
    // Backslash and colon are ordinary characters in a host file name but not in a Windows one:
    // "a\b" would turn into two components and lead back to another file. Lower-case "c" is
    // refused since to_host writes only upper-case drive directories.
    for (const char* outside : {"/elsewhere/C/x", "/drives", "/drives/c/x", "/drives/CD/x", "/drives/C/a\\b",
                                "/drives/C/a:b", "relative/C/x", "/drives/C/../../etc"}) {
        EXPECT_EQ(drives.to_windows(outside), std::nullopt) << outside;
    }
    EXPECT_EQ(bp::DriveMapper(std::nullopt).to_windows("/drives/C/x"), std::nullopt);
}

TEST(WindowsPath, TheDriveRootIsARealDirectoryOfTheUser) {
    brackmoor::testing::TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directory(tmp.path() / "drive");
    std::ofstream(tmp.path() / "file") << "x";
    // The link leads to the same directory that the last row accepts, so its refusal is due to
    // being a link and not to its target.
    fs::create_directory_symlink(tmp.path() / "drive", tmp.path() / "link");
    const struct {
        std::optional<std::string> value;
        std::optional<fs::path> root;
    } rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"relative/drive", std::nullopt},
        {(tmp.path() / "missing").string(), std::nullopt},
        {(tmp.path() / "file").string(), std::nullopt},
        {(tmp.path() / "link").string(), std::nullopt},
        {(tmp.path() / "drive").string(), tmp.path() / "drive"},
    };
    for (const auto& row : rows) {
        bp::MapEnvironment env;
        // An unset variable and an empty one are separate rows, so the variable is set only when
        // the row has a value.
        if (row.value) env.set(std::string(bp::DRIVE_ROOT_VARIABLE), *row.value);
        EXPECT_EQ(bp::configured_drive_root(env), row.root) << row.value.value_or("(unset)");
    }
}
