/*
 * Checks how the launcher finds, creates and locks its private state directories below
 * LocalAppData. Most tests go through resolve_launcher_state_root_and_lease, which reads the
 * environment, maps the Windows path onto a fake drive, rejects overlaps with protected folders,
 * and returns the root with a lease of open directory handles. There a refusal shows only the
 * generic start-up message. The last test calls create_locked_launcher_state_tree directly, where
 * the exception names the cause, and counts process descriptors to show that refused attempts
 * leave nothing open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "launcher/shell/web_launcher/public_errors.hpp"
#include "launcher/shell/web_launcher/state_tree.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

namespace bl = brackmoor::launcher;
namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* LOCAL_TEXT = "C:\\Users\\hunter\\AppData\\Local";

// A fake drive C: with a user's LocalAppData, an installed launcher and a game.
class StateTree : public ::testing::Test {
protected:
    StateTree()
        : drives(tmp / "drive"),
          local(tmp / "drive/C/Users/hunter/AppData/Local"),
          resource(tmp / "drive/C/Program Files/Vessaline/_internal"),
          game(tmp / "drive/C/Steam/steamapps/common/Brackmoor") {
        for (const fs::path& p : {local, resource, game}) fs::create_directories(p);
        env.set("LOCALAPPDATA", LOCAL_TEXT);
    }

    std::pair<fs::path, bl::LockedDirectoryTree> resolve(const fs::path& res, const std::optional<fs::path>& g,
                                                          const std::vector<fs::path>& protected_dirs = {}) {
        return bl::detail::resolve_launcher_state_root_and_lease(env, drives, res, g, protected_dirs);
    }

    // Accepts only a WebLauncherError with the generic text, so a cause that leaked into the
    // user's message would fail here. Any other exception type is not caught and fails the whole
    // test.
    void expect_generic_refusal(const fs::path& res, const std::optional<fs::path>& g,
                                const std::vector<fs::path>& protected_dirs, const std::string& label) {
        try {
            resolve(res, g, protected_dirs);
            ADD_FAILURE() << label;
        } catch (const bl::WebLauncherError& e) {
            EXPECT_EQ(std::string(e.what()), bl::GENERIC_STARTUP_ERROR) << label;
        }
    }

    // Rebuilds the expected paths from the parent numbers in the table. Number 0 means
    // LocalAppData and entry i becomes number i + 1, so a parent must be listed before its
    // children or at() throws. LocalAppData is dropped at the end, after which index i is table
    // entry i again.
    std::vector<fs::path> tree_paths() const {
        std::vector<fs::path> paths{local};
        for (const bl::StateTreeEntry& e : bl::LAUNCHER_STATE_TREE) paths.push_back(paths.at(e.parent) / std::string(e.name));
        paths.erase(paths.begin());
        return paths;
    }

    // Must stay the first member: members are initialised in declaration order, and the
    // constructor derives drives and the three paths from it.
    brackmoor::testing::TempDir tmp;
    bp::MapEnvironment env;
    bp::DriveMapper drives;
    fs::path local, resource, game;
};

// Uses lstat so that a symbolic link is reported as a link and not as the directory it points to.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

TEST_F(StateTree, IsCreatedCompletePrivateAndReopenedUnchanged) {
    auto [root, lease] = resolve(resource, game);
    EXPECT_EQ(root, local / "BrackmoorVeltaneVessaline/launcher-web");
    EXPECT_EQ(lease.state_root(), root);
    // One handle more than the seventeen directories created, because LocalAppData itself is
    // locked too.
    EXPECT_EQ(lease.handle_count(), 18u);
    // Kept in table order for the second resolve below; a directory that was deleted and made
    // again would be expected to show another inode.
    std::vector<ino_t> inodes;
    for (const fs::path& p : tree_paths()) {
        struct stat st = stat_of(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        inodes.push_back(st.st_ino);
    }
    // Exactly the seventeen directories and nothing else.
    std::vector<fs::path> present;
    for (const auto& entry : fs::recursive_directory_iterator(local)) present.push_back(entry.path());
    std::vector<fs::path> expected = tree_paths();
    std::sort(present.begin(), present.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected);
    EXPECT_EQ(expected.size(), 17u);
    EXPECT_EQ(tree_paths()[8], local / "BrackmoorVeltaneVessaline/launcher-web/ui-update/metadata-staging/root_history");
    lease.close();
    // Closing a lease a second time must do nothing.
    lease.close();
    EXPECT_TRUE(lease.closed());

    // A file already in the tree must survive the next start, which has to reuse the directories
    // as they are.
    std::ofstream(root / "launcher-store.json") << "{}";
    EXPECT_EQ(bl::resolve_launcher_state_root(env, drives, resource, game), root);
    std::vector<ino_t> again;
    for (const fs::path& p : tree_paths()) again.push_back(stat_of(p).st_ino);
    EXPECT_EQ(again, inodes);
    EXPECT_TRUE(fs::exists(root / "launcher-store.json"));
}

TEST_F(StateTree, ExistingFoldersAreMadePrivateAndAForeignOneIsRefused) {
    const fs::path product = local / "BrackmoorVeltaneVessaline";
    const fs::path targets = product / "launcher-web/ui-update/targets";
    fs::create_directories(targets);
    ASSERT_EQ(::chmod(product.c_str(), 0755), 0);
    // The extra leading 2 is the set-group-ID bit. The checks below mask with 07777 instead of
    // 0777 so that this bit would show if it were left behind.
    ASSERT_EQ(::chmod(targets.c_str(), 02777), 0);
    ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
    {
        auto [root, lease] = resolve(resource, game);
        for (const fs::path& p : tree_paths()) EXPECT_EQ(stat_of(p).st_mode & 07777, 0700u) << p;
        EXPECT_EQ(stat_of(local).st_mode & 07777, 0755u) << "LocalAppData itself is the user's own";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown(targets.c_str(), 4242, 4242), 0);
    // The earlier resolve left this folder at 0700. Setting 0755 makes a wrongful tightening
    // visible, since the mode would then read 0700 again.
    ASSERT_EQ(::chmod(targets.c_str(), 0755), 0);
    expect_generic_refusal(resource, game, {}, "ui-update/targets of another user");
    EXPECT_EQ(stat_of(targets).st_mode & 07777, 0755u) << "another user's folder is left alone";
    EXPECT_EQ(stat_of(targets).st_uid, 4242u);
}

TEST_F(StateTree, BadLocalAppDataIsRefusedBeforeAnythingIsCreated) {
    fs::create_directory_symlink(local, local.parent_path() / "LocalLink");
    fs::create_directory_symlink(tmp / "drive/C/Users/hunter", tmp / "drive/C/Users/alias");
    std::ofstream(local.parent_path() / "LocalFile") << "x";
    // Covers, in order: unset, empty, no drive, drive-relative, a host path, a link as last
    // component, a link in the middle, a file, a missing folder, a network share and an embedded
    // NUL. The last value needs the explicit length, because a plain C string would stop at the
    // NUL and leave C:\Users\hunter, a folder that exists.
    const std::vector<std::optional<std::string>> values = {
        std::nullopt,
        "",
        "Users\\hunter\\AppData\\Local",
        "C:Users\\hunter\\AppData\\Local",
        (tmp / "drive/C/Users/hunter/AppData/Local").string(),
        "C:\\Users\\hunter\\AppData\\LocalLink",
        "C:\\Users\\alias\\AppData\\Local",
        "C:\\Users\\hunter\\AppData\\LocalFile",
        "C:\\Users\\hunter\\AppData\\Missing",
        "\\\\server\\share\\Local",
        std::string("C:\\Users\\hunter\0\\AppData\\Local", 31),
    };
    for (const auto& value : values) {
        if (value) {
            env.set("LOCALAPPDATA", *value);
        } else {
            env.unset("LOCALAPPDATA");
        }
        expect_generic_refusal(resource, game, {}, value.value_or("<unset>"));
    }
    EXPECT_TRUE(fs::is_empty(local));
    // LocalAppData has to exist beforehand; the launcher does not make it.
    EXPECT_FALSE(fs::exists(local.parent_path() / "Missing"));
}

TEST_F(StateTree, ALinkInsideTheTreeIsRefusedAndNothingIsCreatedThroughIt) {
    // The product folder turned into a link into the game directory.
    fs::create_directory_symlink(game, local / "BrackmoorVeltaneVessaline");
    expect_generic_refusal(resource, game, {}, "linked product folder");
    EXPECT_TRUE(fs::is_empty(game));

    // A link, or a file, further down the tree.
    fs::remove(local / "BrackmoorVeltaneVessaline");
    fs::path elsewhere = tmp / "elsewhere";
    fs::create_directory(elsewhere);
    // The first two levels are real directories, so the refusal must come from the link at the
    // third level.
    fs::create_directories(local / "BrackmoorVeltaneVessaline/launcher-web");
    fs::create_directory_symlink(elsewhere, local / "BrackmoorVeltaneVessaline/launcher-web/ui-update");
    expect_generic_refusal(resource, game, {}, "linked ui-update");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Removes the link itself and not its target, freeing the name for a plain file.
    fs::remove(local / "BrackmoorVeltaneVessaline/launcher-web/ui-update");
    std::ofstream(local / "BrackmoorVeltaneVessaline/launcher-web/ui-update") << "x";
    expect_generic_refusal(resource, game, {}, "file in place of ui-update");
}

// The whole of LocalAppData is compared, not just the product folder: a game in Local/Games/Other
// is refused although the state directories would never touch it. Overlap counts in both
// directions, so a game root of C:\Users, which contains LocalAppData, is refused as well.
TEST_F(StateTree, StateNeverOverlapsTheResourceRootOrAGameRoot) {
    const fs::path app_data = local.parent_path();
    fs::create_directories(local / "Games/Other");
    fs::create_directories(app_data / "LocalLow/Brackmoor");
    fs::create_directories(tmp / "drive/C/Users/hunter/AppData/LocalX");
    std::ofstream(tmp / "not-a-dir") << "x";
    struct Case {
        const char* label;
        fs::path resource;
        std::optional<fs::path> game;
        std::vector<fs::path> protected_dirs;
        bool accepted;
    } cases[] = {
        {"separate roots", resource, game, {app_data / "LocalLow/Brackmoor"}, true},
        {"no game directory", resource, std::nullopt, {}, true},
        {"sibling sharing a prefix", tmp / "drive/C/Users/hunter/AppData/LocalX", game, {}, true},
        {"resource root is LocalAppData", local, game, {}, false},
        {"resource root below LocalAppData", local / "Games/Other", game, {}, false},
        {"LocalAppData below the resource root", app_data, game, {}, false},
        {"game below LocalAppData", resource, local / "Games/Other", {}, false},
        {"game contains LocalAppData", resource, tmp / "drive/C/Users", {}, false},
        {"protected game below LocalAppData", resource, game, {local / "Games"}, false},
        {"missing resource root", tmp / "missing", game, {}, false},
        {"game directory is a file", resource, tmp / "not-a-dir", {}, false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            auto [root, lease] = resolve(c.resource, c.game, c.protected_dirs);
            EXPECT_EQ(root, local / "BrackmoorVeltaneVessaline/launcher-web") << c.label;
            // The accepted cases come first and do create the tree. Without this clean-up the
            // first refused case would find the product folder left over and fail its check that
            // nothing was created.
            lease.close();
            fs::remove_all(local / "BrackmoorVeltaneVessaline");
        } else {
            expect_generic_refusal(c.resource, c.game, c.protected_dirs, c.label);
            EXPECT_FALSE(fs::exists(local / "BrackmoorVeltaneVessaline")) << c.label;
        }
    }
}

TEST(StatePathSeparation, ComparesWholeComponents) {
    const fs::path res = "/i/app/_internal";
    EXPECT_TRUE(bl::detail::state_path_is_separate("/u/Local", res, fs::path("/g/game"), {"/g/other"}));
    // `_internalX` begins with the same characters as `_internal` but is another component, so a
    // plain string prefix test would wrongly refuse it.
    EXPECT_TRUE(bl::detail::state_path_is_separate("/i/app/_internalX", res, std::nullopt, {}));
    EXPECT_FALSE(bl::detail::state_path_is_separate("/i/app/_internal/", res, std::nullopt, {}));
    EXPECT_FALSE(bl::detail::state_path_is_separate("/i/app/_internal/x", res, std::nullopt, {}));
    EXPECT_FALSE(bl::detail::state_path_is_separate("/i", res, std::nullopt, {}));
    // Dot-dot segments are resolved before comparing: /u/Local/../Local is /u/Local, the same
    // path.
    EXPECT_FALSE(bl::detail::state_path_is_separate("/u/Local", res, fs::path("/u/Local/../Local"), {}));
    // Each protected directory counts, not just the first: /g is harmless here, /u contains the
    // state path.
    EXPECT_FALSE(bl::detail::state_path_is_separate("/u/Local/x", res, std::nullopt, {"/g", "/u"}));
}

TEST(StateTreeNames, ComponentRule) {
    // The longest name has 64 characters, an x and 63 digits, and is accepted; the one with 65 in
    // the next list is refused.
    for (const char* ok : {"a", "launcher-web", "root_history", "A.b-c_9", "x123456789012345678901234567890123456789012345678901234567890123"}) {
        EXPECT_TRUE(bl::is_state_component_name(ok)) << ok;
    }
    for (const char* bad : {"", ".", "..", ".hidden", "-x", "a/b", "a b", "x1234567890123456789012345678901234567890123456789012345678901234"}) {
        EXPECT_FALSE(bl::is_state_component_name(bad)) << bad;
    }
    EXPECT_THROW(bl::create_locked_launcher_state_tree("relative", [](const fs::path&) {}), bl::SecureDirectoryError);
}

namespace {

// The iterator holds a descriptor of its own while it counts. Every call includes it, so only
// differences between two counts are meaningful.
std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Returns the refusal's text, or "accepted" when the tree was created; the lease is then dropped
// at once.
std::string tree_refusal(const fs::path& local, const std::function<void(const fs::path&)>& validate) {
    try {
        bl::create_locked_launcher_state_tree(local, validate);
        return "accepted";
    } catch (const bl::SecureDirectoryError& e) {
        return e.what();
    }
}

}  // namespace

TEST(LockedStateTree, RefusalsNameTheirCauseAndLeaveNoHandleOpen) {
    brackmoor::testing::TempDir tmp;
    const fs::path local = tmp / "Local";
    fs::create_directories(local);
    fs::create_directories(tmp / "game");
    const std::size_t before = open_descriptor_count();
    auto accept_all = [](const fs::path&) {};

    fs::create_directory_symlink(tmp / "game", local / "BrackmoorVeltaneVessaline");
    EXPECT_EQ(tree_refusal(local, accept_all), "directory handle is indirect");
    EXPECT_TRUE(fs::is_empty(tmp / "game"));
    fs::remove(local / "BrackmoorVeltaneVessaline");

    EXPECT_EQ(tree_refusal(tmp / "missing", accept_all), "LocalAppData directory could not be locked");
    fs::create_directory_symlink(local, tmp / "LocalLink");
    EXPECT_EQ(tree_refusal(tmp / "LocalLink", accept_all), "directory handle is indirect");
    // The trailing slash makes the system follow the link, so a directory is opened and not the
    // link. The refusal then comes from comparing where the handle really leads, hence the other
    // message.
    EXPECT_EQ(tree_refusal(tmp / "LocalLink/", accept_all), "directory handle target changed");

    // The overlap check stops creation at the first path it refuses.
    const fs::path stop = local / "BrackmoorVeltaneVessaline/launcher-web/native-update";
    // The callback sees each path before it is created, so throwing at native-update leaves that
    // directory absent while the ones made earlier remain.
    EXPECT_EQ(tree_refusal(local,
                           [&](const fs::path& p) {
                               if (p == stop) throw bl::SecureDirectoryError("launcher state overlaps a protected tree");
                           }),
              "launcher state overlaps a protected tree");
    EXPECT_TRUE(fs::exists(stop.parent_path() / "ui-update/targets"));
    EXPECT_FALSE(fs::exists(stop));
    // Covers all five refusals above, including the last one, which had already locked part of the
    // tree.
    EXPECT_EQ(open_descriptor_count(), before);

    bl::LockedDirectoryTree lease = bl::create_locked_launcher_state_tree(local, accept_all);
    EXPECT_EQ(open_descriptor_count(), before + 18);
    // Ownership of the handles moves along: closing the new object alone must bring the count
    // back.
    bl::LockedDirectoryTree moved = std::move(lease);
    moved.close();
    EXPECT_EQ(open_descriptor_count(), before);
}
