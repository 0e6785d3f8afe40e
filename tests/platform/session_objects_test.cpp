/*
 * Covers the per-user runtime directory and the named mutexes kept for a session.
 * user_runtime_directory takes the environment's choice or makes a fallback, session_object_stem
 * turns a "Local\" name into a file stem, and FlockNamedMutex uses such a stem for its lock file.
 * Each create returns a claim that says whether the name was already held, and release gives it
 * up. InProcessNamedMutex is tested for the same claims without a directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/environment.hpp"
#include "platform/session_objects.hpp"
#include "support/temp_dir.hpp"

namespace bp = brackmoor::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* NAME = "Local\\Brackmoor.Test.v1";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // Includes the special bits above 0777, so a comparison with 0700 or 0600 is exact.
    return st.st_mode & 07777;
}

}  // namespace

TEST(RuntimeDirectory, TakesOnlyAPrivateRealDirectory) {
    brackmoor::testing::TempDir tmp;
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms(0755));
    fs::create_directory_symlink(tmp.path(), tmp / "link");
    bp::MapEnvironment env({{"XDG_RUNTIME_DIR", tmp.path().string()}});
    EXPECT_EQ(bp::user_runtime_directory(env, tmp / "unused"), tmp.path());
    // One fault each: mode 0755, a link to a good directory, a path that is not absolute, and
    // nothing there. A bad value throws instead of falling back to the second argument.
    for (fs::path bad : {tmp / "open", tmp / "link", fs::path("relative/dir"), tmp / "missing"}) {
        env.set("XDG_RUNTIME_DIR", bad.string());
        EXPECT_THROW(bp::user_runtime_directory(env, tmp / "unused"), bp::SessionObjectError) << bad;
    }
}

TEST(RuntimeDirectory, FallbackIsCreatedPrivateAndCheckedWhenReused) {
    brackmoor::testing::TempDir tmp;
    bp::MapEnvironment env;
    // An empty value counts as not set; the call with an empty environment further down yields the
    // same directory.
    env.set("XDG_RUNTIME_DIR", "");
    fs::path dir = bp::user_runtime_directory(env, tmp.path());
    EXPECT_EQ(dir, tmp / ("brackmoor-veltane-" + std::to_string(::geteuid())));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(bp::user_runtime_directory(bp::MapEnvironment{}, tmp.path()), dir);
    // A directory that already exists is checked again on each use, so loosened permissions are
    // refused and not repaired.
    fs::permissions(dir, fs::perms(0755));
    EXPECT_THROW(bp::user_runtime_directory(env, tmp.path()), bp::SessionObjectError);
}

TEST(SessionObjects, OnlyPlainSessionLocalNamesHaveAStem) {
    EXPECT_EQ(bp::session_object_stem("Local\\A.b_c-1"), "A.b_c-1");
    // A stem becomes a file name, so separators, "..", a leading dot and an empty rest are refused
    // along with other prefixes.
    for (const char* bad : {"Global\\A", "A", "Local\\", "Local\\..", "Local\\a/b", "Local\\a\\b", "Local\\.hidden"}) {
        EXPECT_THROW(bp::session_object_stem(bad), bp::SessionObjectError) << bad;
    }
}

TEST(FlockNamedMutex, OneHolderAtATimeAndReleaseFreesTheName) {
    brackmoor::testing::TempDir tmp;
    bp::FlockNamedMutex names(tmp.path());
    bp::MutexClaim first = names.create(NAME);
    EXPECT_FALSE(first.already_exists);
    EXPECT_EQ(mode_of(tmp / "Brackmoor.Test.v1.lock"), 0600u);
    // Both claims come from one process, so the lock has to tell separate claims apart, not just
    // separate processes.
    bp::MutexClaim second = names.create(NAME);
    EXPECT_TRUE(second.already_exists);
    // Giving up a claim that never held the lock must not free the name: the next create still
    // finds it taken.
    second.release();
    EXPECT_TRUE(names.create(NAME).already_exists);
    first.release();
    // A second release does nothing, and the name can be claimed anew afterwards.
    first.release();
    bp::MutexClaim third = names.create(NAME);
    EXPECT_FALSE(third.already_exists);
    third.release();
}

TEST(FlockNamedMutex, RefusesALinkInPlaceOfTheLockFile) {
    brackmoor::testing::TempDir tmp;
    fs::create_symlink(tmp / "elsewhere", tmp / "Brackmoor.Test.v1.lock");
    EXPECT_THROW(bp::FlockNamedMutex(tmp.path()).create(NAME), bp::SessionObjectError);
    // The link dangles, so opening the lock file through it with creation allowed would have made
    // this target.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(InProcessNamedMutex, NameLivesUntilTheLastHandleCloses) {
    bp::InProcessNamedMutex names;
    bp::MutexClaim a = names.create(NAME);
    bp::MutexClaim b = names.create(NAME);
    EXPECT_FALSE(a.already_exists);
    EXPECT_TRUE(b.already_exists);
    a.release();
    a.release();
    // The repeated release of a must count once. Counted twice, it would use up b's share and free
    // the name too early.
    EXPECT_TRUE(names.held(NAME));
    b.release();
    EXPECT_FALSE(names.held(NAME));
}
