/*
 * Runs launcher UI pack selection against a signed TUF repository served by a test server, and
 * checks what comes back and what is left on disk. A test changes the repository, calls select,
 * then compares the returned pack, the target cache, the active and staging metadata banks, the
 * requests made and the sentences reported. Tests that edit repo directly must call sync before
 * the next select, while publish_pack is followed by select at once. A refused online candidate
 * still yields the last good pack, but an unusable lock or cache directory yields nothing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "remote_web_payload_fixture.hpp"

namespace {

using namespace brackmoor::testing;
namespace json = brackmoor::json;

class WebUiPackSelection : public RepositoryFixture {};

TEST_F(WebUiPackSelection, FreshTree) {
    const std::string pack = web_pack_bytes(1);
    // The returned digest is what pack_name turns into the cached file's name, so later checks on
    // the target directory depend on it.
    const std::string digest = publish_pack(pack, 5);

    auto given = select();
    ASSERT_TRUE(given) << (sentences.empty() ? "" : sentences.back());
    EXPECT_EQ(given->path(), targets / pack_name(digest));
    EXPECT_EQ(given->sha256(), brackmoor::crypto::sha256_hex(pack, brackmoor::crypto::HexCase::upper));
    EXPECT_EQ(given->length(), static_cast<std::int64_t>(pack.size()));
    EXPECT_EQ(given->ui_version(), 5);
    EXPECT_EQ(read_file(given->path()), pack);
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(digest)});
    // The first selection fills only the active bank. Staging keeps just its empty root_history
    // directory until a second selection copies the metadata over.
    EXPECT_EQ(names_in(bank), (std::vector<std::string>{"root.json", "root_history", "snapshot.json", "targets.json",
                                                        "timestamp.json"}));
    EXPECT_TRUE(names_in(staging / "root_history").empty());
    EXPECT_EQ(names_in(staging), std::vector<std::string>{"root_history"});
    EXPECT_EQ(read_file(bank / "root.json"), repo.bootstrap_root());

    // Unchanged repository: the same pack, one file, the staging bank now a
    // refreshed copy of the first. Only the next root and the timestamp are
    // asked for: the equal timestamp is discarded and the cached snapshot and
    // targets still match.
    server.clear_requests();
    auto again = select();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *given);
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(digest)});
    EXPECT_EQ(snapshot_tree(staging), snapshot_tree(bank));
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) asked.push_back(r.target);
    // The root comes first because a newer root can replace the keys that the timestamp is checked
    // with. The bootstrap root is on hand, so the request is for number 2.
    EXPECT_EQ(asked, (std::vector<std::string>{"/launcher-ui/tuf/metadata/2.root.json",
                                               "/launcher-ui/tuf/metadata/timestamp.json"}));
}

TEST_F(WebUiPackSelection, HigherUiVersionPrunesOld) {
    const std::string first = publish_pack(web_pack_bytes(1), 5);
    ASSERT_TRUE(select());
    const std::string second = publish_pack(web_pack_bytes(2), 6);

    auto given = select();
    ASSERT_TRUE(given);
    EXPECT_EQ(given->ui_version(), 6);
    EXPECT_EQ(given->path(), targets / pack_name(second));
    // Moving to UI version 6 does not delete the version 5 file at once. Two packs stay in the
    // cache, and the next selection removes the one no longer chosen.
    EXPECT_EQ(names_in(targets).size(), 2u);

    auto next = select();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *given);
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(second)});
}

TEST_F(WebUiPackSelection, RefusedOnlineCandidates) {
    const std::string good_pack = web_pack_bytes(1);
    const std::string good = publish_pack(good_pack, 5);
    // Baseline for the whole table: whatever a case publishes, selection must keep returning
    // exactly this pack.
    const auto known = select();
    ASSERT_TRUE(known);

    const std::string other = web_pack_bytes(2);
    // Starts from a well-formed target and replaces one entry of its custom object, so a refusal
    // can only come from that entry. The target must already have a custom object, since at does
    // not create one.
    auto custom_with = [&](const std::string& pack, std::int64_t ui, const char* key, json::Value value) {
        json::Object target = TufRepository::pack_target(pack, ui);
        target.at("custom").as_object().insert_or_assign(key, std::move(value));
        return target;
    };
    struct Case {
        const char* label;
        // Run inside the loop, not while the table is built, because each publication must build
        // on the good state restored just before it.
        std::function<void()> publish;
        const char* sentence;
    };
    const std::string name(rwp::TARGET_NAME);
    // The first three rows pin how digest and UI version move together, from a known pack at
    // version 5. A new digest at 5 is refused because it must advance, the old digest at 7 because
    // it must not change, and a new digest at 4 because it goes backwards.
    const std::vector<Case> cases = {
        {"another digest, same UI version",
         [&] { repo.put_pack(other); repo.publish(json::Object{{name, TufRepository::pack_target(other, 5)}}); },
         "changed TUF target did not advance launcher UI version"},
        {"same pack re-signed with another UI version",
         [&] { repo.publish(json::Object{{name, TufRepository::pack_target(good_pack, 7)}}); },
         "unchanged TUF target changed launcher UI version"},
        {"lower UI version",
         [&] { repo.put_pack(other); repo.publish(json::Object{{name, TufRepository::pack_target(other, 4)}}); },
         "online TUF metadata did not dominate active metadata"},
        {"bridge protocol min 2",
         [&] {
             // UI version 6 is a proper advance over 5, so only the protocol range of 2 to 3 is
             // left to cause the refusal.
             repo.put_pack(other);
             repo.publish(json::Object{
                 {name, custom_with(other, 6, "bridgeProtocol", json::Object{{"max", 3}, {"min", 2}})}});
         },
         "TUF launcher target protocol is incompatible"},
        {"core compatibility max 8",
         [&] {
             repo.put_pack(other);
             repo.publish(json::Object{
                 {name, custom_with(other, 6, "coreCompatibility", json::Object{{"max", 8}, {"min", 1}})}});
         },
         "TUF launcher target protocol is incompatible"},
        {"a second target",
         [&] {
             // Both entries are valid on their own. The refusal comes from the role listing more
             // than the one expected target.
             repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)},
                                       {"extra.pack", TufRepository::pack_target(other, 6)}});
         },
         "TUF launcher targets role exceeds its fixed authority"},
        {"oversize download",
         [&] {
             const std::string digest = repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)}});
             // The metadata still describes the original bytes, so the served file is one byte
             // longer than its signed length.
             repo.files["targets/" + digest + "." + name] = other + "x";
         },
         "TUF launcher target could not be cached"},
        {"wrong digest download",
         [&] {
             const std::string digest = repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)}});
             std::string changed = other;
             // Flipping the lowest bit of the last byte keeps the length right, so this download
             // can fail only on its digest.
             changed.back() ^= 1;
             repo.files["targets/" + digest + "." + name] = changed;
         },
         "TUF launcher target could not be cached"},
    };
    for (const Case& c : cases) {
        // Each case starts from the good repository state, one version up.
        repo.publish(json::Object{{name, TufRepository::pack_target(good_pack, 5)}});
        sync();
        // Accepting the good state first puts the cache on current metadata, so a leftover from
        // the previous case cannot be what gets the next candidate refused.
        ASSERT_TRUE(select()) << c.label;
        c.publish();
        sync();
        auto given = select();
        ASSERT_TRUE(given) << c.label;
        EXPECT_EQ(*given, *known) << c.label;
        EXPECT_TRUE(saw(c.sentence)) << c.label << ": " << ::testing::PrintToString(sentences);
        // The refused pack must leave no file behind, neither a finished one nor a partial
        // download.
        EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(good)}) << c.label;
        // Staging must end as a copy of the active bank, with none of the refused metadata left in
        // it.
        EXPECT_EQ(snapshot_tree(staging), snapshot_tree(bank)) << c.label;
    }
}

TEST_F(WebUiPackSelection, RollbackRefused) {
    const std::string pack = web_pack_bytes(1);
    const std::string name(rwp::TARGET_NAME);
    publish_pack(pack, 5);
    // Publishing the same target again raises the three versions from 1 to 2, which gives the
    // cases below a lower number to roll back to.
    repo.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}});  // versions 2, 2, 2
    sync();
    const auto known = select();
    ASSERT_TRUE(known);
    ASSERT_TRUE(select());  // both banks now hold versions 2

    struct Case {
        const char* label;
        TufRepository::Versions versions;
    };
    // The versions stand in the order timestamp, snapshot, targets. With 2 cached for each, a row
    // such as 3, 1, 3 advances two roles and rolls back only the snapshot.
    for (const Case& c : {Case{"timestamp", {1, 3, 3}}, Case{"snapshot", {3, 1, 3}}, Case{"targets", {3, 3, 1}}}) {
        // Works on a copy, so the versions forced in one case do not carry over into the next.
        TufRepository rolled = repo;
        rolled.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}}, c.versions);
        server.clear_files();
        for (const auto& [path, bytes] : rolled.files) server.set_file(std::string(rwp::REPOSITORY_PREFIX) + path, bytes);
        const auto active_before = snapshot_tree(bank);

        auto given = select();
        ASSERT_TRUE(given) << c.label;
        EXPECT_EQ(*given, *known) << c.label;
        EXPECT_TRUE(saw("TUF metadata version was rolled back or does not match"))
            << c.label << ": " << ::testing::PrintToString(sentences);
        EXPECT_EQ(snapshot_tree(bank), active_before) << c.label;
        // The roles that did advance to 3 are dropped along with the one rolled back: a candidate
        // is taken whole or not at all.
        EXPECT_EQ(snapshot_tree(staging), active_before) << c.label;
    }
}

TEST_F(WebUiPackSelection, OfflineUntilTimestampExpires) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    const auto known = select();
    ASSERT_TRUE(known);
    server.stop();

    // After 23 hours the cached timestamp is still valid, so the failed request is reported but
    // the cached pack is returned. Two more hours make 25, past its expiry.
    clock.advance(std::chrono::hours(23));
    auto offline = select();
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, *known);
    EXPECT_TRUE(saw("TUF HTTPS request failed")) << ::testing::PrintToString(sentences);

    clock.advance(std::chrono::hours(2));
    // The expired timestamp cannot prove the cached snapshot, and offline
    // nothing may be fetched.
    EXPECT_FALSE(select());
    EXPECT_TRUE(saw("cached metadata is not remotely available")) << ::testing::PrintToString(sentences);
    // Refusing to use the pack does not delete it, so the file is still in the cache.
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(digest)});
}

TEST_F(WebUiPackSelection, LockHeldByAnotherProcess) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    const fs::path lock_path = update_dir / "update.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        // If the lock cannot be taken the child exits without writing. The parent has closed its
        // own write end, so its read then returns 0 and the test fails instead of hanging.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "1", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child holds the lock. Without this wait, select could run first and
    // succeed.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"another launcher update is active"});
    EXPECT_TRUE(names_in(targets).empty());
    EXPECT_EQ(names_in(bank), std::vector<std::string>{"root_history"});
    // The lock is tried before any network use, so a losing launcher sends no request and writes
    // no metadata.
    EXPECT_TRUE(server.requests().empty());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel drops the flock when the dead child's descriptor closes, and waitpid has
    // confirmed that death, so no stale lock remains although the file does.
    auto given = select();
    ASSERT_TRUE(given);
    EXPECT_EQ(given->path(), targets / pack_name(digest));

    // A stray file in the target cache: nothing until it is removed.
    write_bytes(targets / "stray.txt", "x");
    EXPECT_FALSE(select());
    EXPECT_TRUE(saw("TUF target cache contains an extra entry"));
    // The second refusal shows that selection does not clear an unknown file by itself.
    EXPECT_FALSE(select());
    fs::remove(targets / "stray.txt");
    EXPECT_TRUE(select());
}

TEST_F(WebUiPackSelection, LeftoverDownloadIsRemovedAndUnsafeLockRefused) {
    publish_pack(web_pack_bytes(1), 5);
    ASSERT_TRUE(select());
    // Unlike an unknown file, a name of this temporary download form is cleaned up and does not
    // block selection.
    write_bytes(targets / ".launcher-ui.abc_1234.download", "partial");
    ASSERT_TRUE(select());
    EXPECT_FALSE(fs::exists(targets / ".launcher-ui.abc_1234.download"));

    // A lock file of two bytes, or with a second link, is not a lock.
    write_bytes(update_dir / "update.lock", "ab");
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update lock is unsafe"});
    // Back to a single byte, so that the hard link is the only thing left to refuse.
    write_bytes(update_dir / "update.lock", "a");
    fs::create_hard_link(update_dir / "update.lock", tmp / "second-link");
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update lock is unsafe"});
}

TEST_F(WebUiPackSelection, LinkedCacheDirectoryRefused) {
    publish_pack(web_pack_bytes(1), 5);
    // The link leads to the same intact files, so the refusal is about the directory being a
    // symlink and not about its content.
    fs::rename(targets, update_dir / "real-targets");
    fs::create_directory_symlink(update_dir / "real-targets", targets);
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update cache is indirect"});
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
