#include <gtest/gtest.h>

#include "platform/windows_path.hpp"

namespace bp = brackmoor::platform;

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

TEST(WindowsPath, HandlePathsMatchTheEnvironmentValue) {
    // The final path of a handle comes back extended and perhaps in another case.
    EXPECT_TRUE(bp::windows_paths_equal(bp::strip_extended_prefix("\\\\?\\C:\\USERS\\Hunter\\AppData\\Local"),
                                        "c:\\Users\\hunter\\AppData\\Local\\"));
    EXPECT_EQ(bp::strip_extended_prefix("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
    EXPECT_EQ(bp::strip_extended_prefix("C:\\x"), "C:\\x");
    EXPECT_EQ(bp::strip_extended_prefix("\\\\?\\unc\\srv\\share"), "\\\\srv\\share");
    // A character that straddles the length of the UNC prefix is only text.
    EXPECT_EQ(bp::strip_extended_prefix("\\\\?\\C:\\\xC3\xA9t\xC3\xA9"), "C:\\\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(bp::normalise_windows_path("C:/a//b/./c/../d"), "C:\\a\\b\\d");
    EXPECT_EQ(bp::normalise_windows_path("C:\\..\\a"), "C:\\a");
    EXPECT_FALSE(bp::windows_paths_equal("C:\\a\\b", "C:\\a\\bc"));
}

TEST(WindowsPath, SeparationIsByWholeComponentsAndCaseInsensitive) {
    struct Case {
        const char* path;
        const char* root;
        bool separate;
    } cases[] = {
        {"C:\\Users\\x\\AppData\\Local", "C:\\Games\\Brackmoor", true},
        {"C:\\Games\\BrackmoorX", "C:\\Games\\Brackmoor", true},
        {"C:\\Games\\Brackmoor", "c:\\games\\BRACKMOOR\\", false},
        {"C:\\Games\\Brackmoor\\state", "C:\\Games\\Brackmoor", false},
        {"C:\\Games", "C:\\Games\\Brackmoor", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bp::windows_paths_separate(c.path, c.root), c.separate) << c.path;
}

TEST(DriveMapper, MapsCheckedDrivePathsUnderTheRoot) {
    bp::DriveMapper drives(std::filesystem::path("/drives"));
    EXPECT_EQ(drives.to_host("c:\\Users\\x\\AppData\\Local"), "/drives/C/Users/x/AppData/Local");
    EXPECT_EQ(drives.to_host("D:/a/./b"), "/drives/D/a/b");
    for (const char* bad : {"\\\\server\\share\\x", "C:\\a\\..\\..\\etc", "C:\\a:stream", "C:relative", "x\\y",
                            "/etc/passwd"}) {
        EXPECT_THROW(drives.to_host(bad), bp::DriveMappingError) << bad;
    }
    EXPECT_THROW(drives.to_host(std::string("C:\\a\0b", 6)), bp::DriveMappingError);
    EXPECT_THROW(bp::DriveMapper(std::nullopt).to_host("C:\\x"), bp::DriveMappingError);
}
