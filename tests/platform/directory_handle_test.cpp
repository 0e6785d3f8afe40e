/*
 * Opens directories by handle and checks that a child is created or reopened under its parent
 * handle without passing through links. The results are compared with what lstat reports for the
 * same path. Refusals arrive as DirectoryHandleError, whose kind is the same, indirect, for a
 * symbolic link and for a plain file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/directory_handle.hpp"
#include "support/temp_dir.hpp"

namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

TEST(DirectoryHandle, ChildIsCreatedWithTheModeAndReportsItsPath) {
    brackmoor::testing::TempDir tmp;
    bp::DirectoryHandle root = bp::open_directory_no_follow(tmp.path());
    EXPECT_EQ(bp::directory_final_path(root), tmp.path().string());
    bp::DirectoryHandle child = bp::open_or_create_child_directory(root, "state", 0700);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "state").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so 0700 must be the complete
    // mode.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(bp::directory_final_path(child), (tmp / "state").string());
    bp::DirectoryIdentity id = bp::directory_identity(child);
    EXPECT_EQ(id.inode, st.st_ino);
    // Opening again finds the same directory without creating anything.
    EXPECT_EQ(bp::directory_identity(bp::open_or_create_child_directory(root, "state", 0700)), id);
}

TEST(DirectoryHandle, LinksAndFilesAreIndirect) {
    brackmoor::testing::TempDir tmp;
    fs::create_directory(tmp / "target");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    std::ofstream(tmp / "file") << "x";
    bp::DirectoryHandle root = bp::open_directory_no_follow(tmp.path());
    for (const char* name : {"link", "file"}) {
        try {
            bp::open_or_create_child_directory(root, name, 0700);
            // Reaching this line means the open succeeded, which must fail the test since no
            // exception carried a kind to check.
            ADD_FAILURE() << name;
        } catch (const bp::DirectoryHandleError& e) {
            EXPECT_EQ(e.kind(), bp::DirectoryErrorKind::indirect) << name;
        }
    }
    try {
        bp::open_directory_no_follow(tmp / "link");
        ADD_FAILURE();
    } catch (const bp::DirectoryHandleError& e) {
        EXPECT_EQ(e.kind(), bp::DirectoryErrorKind::indirect);
    }
    // The name must be a real child: ".." would step out of root.
    EXPECT_THROW(bp::open_or_create_child_directory(root, "..", 0700), bp::DirectoryHandleError);
    EXPECT_TRUE(fs::is_empty(tmp / "target"));
}
