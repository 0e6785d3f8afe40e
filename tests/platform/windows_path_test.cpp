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
