/*
 * Tests which launcher UI pack is chosen from a TUF repository, and what stays on disk when a
 * choice is refused. The fixture tests edit repo in memory, push it to the test server with sync()
 * where they changed it by hand, run select(), and compare the returned pack, the logged sentences
 * and the directory trees. Two metadata directories, bank and staging, take turns as the trusted
 * copy and the one being refreshed, so several tests call select() twice to bring both to the same
 * state. The WebUiPackChoice tests need no server: they pass hand-made candidates and target
 * records to the checking functions and compare the exception text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "launcher/shell/tuf/metadata.hpp"
#include "remote_web_payload_fixture.hpp"

namespace {

using namespace brackmoor::testing;
namespace json = brackmoor::json;

class WebUiPackSelection : public RepositoryFixture {};

// The first refresh fills bank and leaves staging with nothing but an empty root_history
// directory. The name lists are compared whole, so a leftover temporary file in either place would
// fail the test too.
TEST_F(WebUiPackSelection, FreshTree) {
    const std::string pack = web_pack_bytes(1);
    const std::string digest = publish_pack(pack, 5);

    auto given = select();
    ASSERT_TRUE(given) << (sentences.empty() ? "" : sentences.back());
    EXPECT_EQ(given->path(), targets / pack_name(digest));
    // The returned digest is upper-case hex, while the digest in a validated target record is
    // lower case (see TargetRecordTable), so the two cannot be compared as plain strings.
    EXPECT_EQ(given->sha256(), brackmoor::crypto::sha256_hex(pack, brackmoor::crypto::HexCase::upper));
    EXPECT_EQ(given->length(), static_cast<std::int64_t>(pack.size()));
    EXPECT_EQ(given->ui_version(), 5);
    EXPECT_EQ(read_file(given->path()), pack);
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(digest)});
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
    // The walk through the roots asks for the version after the one it holds, here 2. No root 2
    // has been published, so it ends there and goes on to the timestamp.
    EXPECT_EQ(asked, (std::vector<std::string>{"/launcher-ui/tuf/metadata/2.root.json",
                                               "/launcher-ui/tuf/metadata/timestamp.json"}));
}

// An old pack outlives its replacement by one call. After the second select() one metadata
// directory still describes version 5, so both packs stay; the third call refreshes that one as
// well, and the pack of version 5 is then pruned.
TEST_F(WebUiPackSelection, HigherUiVersionPrunesOld) {
    const std::string first = publish_pack(web_pack_bytes(1), 5);
    ASSERT_TRUE(select());
    const std::string second = publish_pack(web_pack_bytes(2), 6);

    auto given = select();
    ASSERT_TRUE(given);
    EXPECT_EQ(given->ui_version(), 6);
    EXPECT_EQ(given->path(), targets / pack_name(second));
    EXPECT_EQ(names_in(targets).size(), 2u);

    auto next = select();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, *given);
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(second)});
}

// A refused update must cost nothing: the pack already trusted is still returned, the reason is
// logged, no file of the refused pack remains, and staging ends up as a copy of bank.
TEST_F(WebUiPackSelection, RefusedOnlineCandidates) {
    const std::string good_pack = web_pack_bytes(1);
    const std::string good = publish_pack(good_pack, 5);
    const auto known = select();
    ASSERT_TRUE(known);

    const std::string other = web_pack_bytes(2);
    // Builds a target record that is valid except for one replaced custom key, so a refusal can be
    // put down to that key alone.
    auto custom_with = [&](const std::string& pack, std::int64_t ui, const char* key, json::Value value) {
        json::Object target = TufRepository::pack_target(pack, ui);
        target.at("custom").as_object().insert_or_assign(key, std::move(value));
        return target;
    };
    struct Case {
        const char* label;
        std::function<void()> publish;
        const char* sentence;
    };
    const std::string name(rwp::TARGET_NAME);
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
             repo.put_pack(other);
             repo.publish(json::Object{
                 {name, custom_with(other, 6, "bridgeProtocol", json::Object{{"max", 3}, {"min", 2}})}});
         },
         "TUF launcher target protocol is incompatible"},
        {"core compatibility max 8",
         [&] {
             // The core range has to include 9: 1 to 8 is refused here, while TargetRecordTable
             // accepts 1 to 9 and refuses 10 to 12.
             repo.put_pack(other);
             repo.publish(json::Object{
                 {name, custom_with(other, 6, "coreCompatibility", json::Object{{"max", 8}, {"min", 1}})}});
         },
         "TUF launcher target protocol is incompatible"},
        {"a second target",
         [&] {
             repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)},
                                       {"extra.pack", TufRepository::pack_target(other, 6)}});
         },
         "TUF launcher targets role exceeds its fixed authority"},
        {"oversize download",
         [&] {
             const std::string digest = repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)}});
             // Put in after publish(), so the signed length and digest still describe the
             // unaltered pack and the served file is one byte too long.
             repo.files["targets/" + digest + "." + name] = other + "x";
         },
         "TUF launcher target could not be cached"},
        {"wrong digest download",
         [&] {
             const std::string digest = repo.put_pack(other);
             repo.publish(json::Object{{name, TufRepository::pack_target(other, 6)}});
             std::string changed = other;
             // Flipping one bit keeps the length equal to the signed one, so the digest check has
             // to catch this.
             changed.back() ^= 1;
             repo.files["targets/" + digest + "." + name] = changed;
         },
         "TUF launcher target could not be cached"},
    };
    for (const Case& c : cases) {
        // Each case starts from the good repository state, one version up.
        repo.publish(json::Object{{name, TufRepository::pack_target(good_pack, 5)}});
        sync();
        ASSERT_TRUE(select()) << c.label;
        // The good state was selected just before, so the refusal is judged against fresh trusted
        // metadata and not against what an earlier case left behind.
        c.publish();
        sync();
        auto given = select();
        ASSERT_TRUE(given) << c.label;
        EXPECT_EQ(*given, *known) << c.label;
        EXPECT_TRUE(saw(c.sentence)) << c.label << ": " << ::testing::PrintToString(sentences);
        EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(good)}) << c.label;
        EXPECT_EQ(snapshot_tree(staging), snapshot_tree(bank)) << c.label;
    }
}

// Lowers one role's version at a time below the trusted 2 and raises the other two to 3. A check
// that looked at just one role, or at the highest version, would miss some of these cases.
TEST_F(WebUiPackSelection, RollbackRefused) {
    const std::string pack = web_pack_bytes(1);
    const std::string name(rwp::TARGET_NAME);
    publish_pack(pack, 5);
    repo.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}});  // versions 2, 2, 2
    sync();
    const auto known = select();
    ASSERT_TRUE(known);
    ASSERT_TRUE(select());  // both banks now hold versions 2

    struct Case {
        const char* label;
        TufRepository::Versions versions;
    };
    for (const Case& c : {Case{"timestamp", {1, 3, 3}}, Case{"snapshot", {3, 1, 3}}, Case{"targets", {3, 3, 1}}}) {
        // Works on a copy, so the version counters and files of repo itself stay as they were for
        // the next case.
        TufRepository rolled = repo;
        rolled.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}}, c.versions);
        server.clear_files();
        for (const auto& [path, bytes] : rolled.files) server.set_file(std::string(rwp::REPOSITORY_PREFIX) + path, bytes);
        // Both directories held the same state before the loop, so this one snapshot serves to
        // check both of them afterwards.
        const auto active_before = snapshot_tree(bank);

        auto given = select();
        ASSERT_TRUE(given) << c.label;
        EXPECT_EQ(*given, *known) << c.label;
        EXPECT_TRUE(saw("TUF metadata version was rolled back or does not match"))
            << c.label << ": " << ::testing::PrintToString(sentences);
        EXPECT_EQ(snapshot_tree(bank), active_before) << c.label;
        EXPECT_EQ(snapshot_tree(staging), active_before) << c.label;
    }
}

// Correct signatures are not enough for a new root: its role thresholds have to fit the expected
// profile as well. A refused root must not be stored, or the launcher would stay tied to it after
// the repository is repaired.
TEST_F(WebUiPackSelection, AWithdrawnBadRootIsRecovered) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    // A root 2 that every root key signs correctly but that lowers the
    // targets threshold below the deployment profile.
    json::Value part = root_signed_part(repo.keys, 2, clock.now() + std::chrono::hours(24 * 365));
    part.as_object().at("roles").at("targets").as_object().insert_or_assign("threshold", 1);
    repo.files["metadata/2.root.json"] =
        sign_envelope(part, {&repo.keys.root[0], &repo.keys.root[1], &repo.keys.root[2]});
    sync();
    // The second launch gives the same sentence as the first, which shows that the first attempt
    // left nothing behind that changes the outcome.
    for (int launch = 0; launch < 2; ++launch) {
        EXPECT_FALSE(select()) << launch;
        EXPECT_TRUE(saw("TUF role threshold profile is invalid")) << ::testing::PrintToString(sentences);
    }
    EXPECT_FALSE(fs::exists(bank / "root_history/2.root.json"));
    EXPECT_FALSE(fs::exists(staging / "root_history/2.root.json"));

    // Withdrawn, a good root 2 in its place: the pack is selected again.
    repo.rotate_root();
    sync();
    auto given = select();
    ASSERT_TRUE(given) << ::testing::PrintToString(sentences);
    EXPECT_EQ(given->path(), targets / pack_name(digest));
}

// A refresh that fails partway on a new tree is undone as a whole. Keeping root 2 without the rest
// would leave a half-filled directory for the next launch, so both trees must be empty again.
TEST_F(WebUiPackSelection, AFailedFirstRefreshLeavesTheBankAsItWas) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    // A good root 2, then a root 3 signed by one root key only: the refresh
    // fails after it has trusted and stored root 2.
    repo.rotate_root();
    // One signature is below the root threshold, so root 3 is refused although its content is well
    // formed.
    repo.files["metadata/3.root.json"] =
        sign_envelope(root_signed_part(repo.keys, 3, clock.now() + std::chrono::hours(24 * 365)), {&repo.keys.root[0]});
    sync();
    for (int launch = 0; launch < 2; ++launch) {
        EXPECT_FALSE(select()) << launch;
        EXPECT_TRUE(saw("TUF metadata is not signed by its threshold of keys")) << ::testing::PrintToString(sentences);
        EXPECT_TRUE(snapshot_tree(bank).empty()) << launch;
        EXPECT_TRUE(snapshot_tree(staging).empty()) << launch;
    }

    repo.files.erase("metadata/3.root.json");
    sync();
    auto given = select();
    ASSERT_TRUE(given) << ::testing::PrintToString(sentences);
    EXPECT_EQ(given->path(), targets / pack_name(digest));
}

TEST_F(WebUiPackSelection, ClearingABankKeepsItsNewestRoot) {
    // After a day offline neither bank proves a pack. The next refresh must
    // not start again from the compiled-in root: whoever still holds the
    // root keys rotated out since could then sign a root 2 of their own.
    const std::string name(rwp::TARGET_NAME);
    const std::string pack = web_pack_bytes(1);
    // Removes files but keeps the directories, because the iterator throws on a directory that
    // does not exist. Paths are gathered first so that nothing is deleted while the iteration is
    // running.
    const auto empty = [](const fs::path& dir) {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        for (const fs::path& f : files) fs::remove(f);
    };
    for (const bool both_banks_rotated : {true, false}) {
        SCOPED_TRACE(both_banks_rotated ? "both banks reached root 2" : "only the staging bank reached root 2");
        for (const fs::path& dir : {bank, staging, targets}) empty(dir);
        repo = TufRepository(clock.now());
        publish_pack(pack, 5);
        ASSERT_TRUE(select()) << ::testing::PrintToString(sentences);
        // Copied before the key change below. The copy can therefore sign a root 2 that follows
        // from root 1, but not one that follows from the real root 2.
        const TufRepository retired = repo;  // still holds the root keys of version 1
        repo.rotate_root_keys(RootKeys::generate());
        repo.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}});
        sync();
        ASSERT_TRUE(select()) << ::testing::PrintToString(sentences);
        // The first select() fills bank with root 1 and the second brings staging to root 2. A
        // third call brings bank to root 2 as well; without it bank still ends at root 1, and the
        // refresh has to go on from the newer root in staging.
        if (both_banks_rotated) {
            ASSERT_TRUE(select());
        }

        // 26 hours is past the life of the timestamp, so neither directory can prove a pack and
        // the refresh below cannot fall back on cached metadata.
        clock.advance(std::chrono::hours(26));
        TufRepository forged = retired;
        // A repository carries its own time, so it has to be moved along with the clock before it
        // signs anything new. The same is done for repo further down.
        forged.now = clock.now();
        forged.rotate_root();
        const std::string other = web_pack_bytes(2);
        forged.put_pack(other);
        // UI version 9 is above the trusted 5, so the version rules would not stop this pack; the
        // signature check has to.
        forged.publish(json::Object{{name, TufRepository::pack_target(other, 9)}});
        server.clear_files();
        for (const auto& [path, bytes] : forged.files) server.set_file(std::string(rwp::REPOSITORY_PREFIX) + path, bytes);
        EXPECT_FALSE(select());
        EXPECT_TRUE(saw("TUF metadata is not signed by its threshold of keys")) << ::testing::PrintToString(sentences);
        // The refreshed bank is the one that reached root 2, and it holds
        // just its roots again.
        const fs::path refreshed = both_banks_rotated ? bank : staging;
        // Timestamp, snapshot and targets are gone, while root.json and the history still reach
        // version 2. That is the lowest point from which a later refresh may start.
        EXPECT_EQ(snapshot_tree(refreshed), (std::map<std::string, std::string>{
                                                {"root.json", repo.root_bytes(2)},
                                                {"root_history/1.root.json", repo.root_bytes(1)},
                                                {"root_history/2.root.json", repo.root_bytes(2)}}));

        // The real repository again: the refresh goes on from the kept root.
        repo.now = clock.now();
        repo.publish(json::Object{{name, TufRepository::pack_target(pack, 5)}});
        sync();
        auto given = select();
        ASSERT_TRUE(given) << ::testing::PrintToString(sentences);
        EXPECT_EQ(given->ui_version(), 5);
    }
}

// Cached metadata stands in for the server until its timestamp expires. The test steps to 23
// hours, where the pack is still given, and then to 25, where it is refused, so the expiry lies
// between the two.
TEST_F(WebUiPackSelection, OfflineUntilTimestampExpires) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    const auto known = select();
    ASSERT_TRUE(known);
    server.stop();

    clock.advance(std::chrono::hours(23));
    auto offline = select();
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, *known);
    // The failed request is logged even though a pack is returned: a sentence in the log does not
    // by itself mean that the selection failed.
    EXPECT_TRUE(saw("TUF HTTPS request failed")) << ::testing::PrintToString(sentences);

    clock.advance(std::chrono::hours(2));
    // The expired timestamp cannot prove the cached snapshot, and offline
    // nothing may be fetched.
    EXPECT_FALSE(select());
    EXPECT_TRUE(saw("cached metadata is not remotely available")) << ::testing::PrintToString(sentences);
    // The pack file itself stays in the cache. What has run out is the proof for it, so a later
    // online refresh can use the file again.
    EXPECT_EQ(names_in(targets), std::vector<std::string>{pack_name(digest)});
}

// The lock is taken before anything else happens: while another process holds it, there is no
// request, no metadata is written, and a single sentence is logged.
TEST_F(WebUiPackSelection, LockHeldByAnotherProcess) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    const fs::path lock_path = update_dir / "update.lock";
    // The pipe tells the parent when the child really holds the lock. Without it select() could
    // run first and succeed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file itself because flock() locks belong to the open file
        // description; a descriptor inherited over fork() would share the parent's lock. It leaves
        // through _exit() so that the test framework's exit handlers do not run twice.
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "1", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its write end by now. If the child exits early, read() returns 0 and
    // the assertion fails instead of waiting forever.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_FALSE(select());
    // Compares the whole list, so a second message would fail the test too.
    EXPECT_EQ(sentences, std::vector<std::string>{"another launcher update is active"});
    EXPECT_TRUE(names_in(targets).empty());
    EXPECT_EQ(names_in(bank), std::vector<std::string>{"root_history"});
    EXPECT_TRUE(server.requests().empty());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel drops the lock when the killed child's descriptors are closed, and waitpid()
    // makes sure that this has happened before the retry.
    auto given = select();
    ASSERT_TRUE(given);
    EXPECT_EQ(given->path(), targets / pack_name(digest));

    // A stray file in the target cache: nothing until it is removed.
    write_bytes(targets / "stray.txt", "x");
    EXPECT_FALSE(select());
    EXPECT_TRUE(saw("TUF target cache contains an extra entry"));
    // Asked again to show that the extra file is not cleaned up by the failed call; somebody has
    // to remove it.
    EXPECT_FALSE(select());
    fs::remove(targets / "stray.txt");
    EXPECT_TRUE(select());
}

TEST_F(WebUiPackSelection, LeftoverDownloadIsRemovedAndUnsafeLockRefused) {
    publish_pack(web_pack_bytes(1), 5);
    ASSERT_TRUE(select());
    write_bytes(targets / ".launcher-ui.abc_1234.download", "partial");
    ASSERT_TRUE(select());
    EXPECT_FALSE(fs::exists(targets / ".launcher-ui.abc_1234.download"));

    // A lock file of two bytes, or with a second link, is not a lock.
    write_bytes(update_dir / "update.lock", "ab");
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update lock is unsafe"});
    // Back to one byte, so the size is no longer a reason to refuse and the second link is what
    // gets tested.
    write_bytes(update_dir / "update.lock", "a");
    fs::create_hard_link(update_dir / "update.lock", tmp / "second-link");
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update lock is unsafe"});
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. If the code
// opened these files without guarding against that, the test would hang rather than fail.
TEST_F(WebUiPackSelection, FifosAreRefusedWithoutBlocking) {
    const std::string digest = publish_pack(web_pack_bytes(1), 5);
    ASSERT_TRUE(select());
    ASSERT_TRUE(select());  // both banks hold the same state

    // A FIFO in place of a bank file: that bank is left alone, the other serves.
    fs::remove(staging / "timestamp.json");
    ASSERT_EQ(::mkfifo((staging / "timestamp.json").c_str(), 0600), 0);
    auto given = select();
    ASSERT_TRUE(given);
    EXPECT_EQ(given->path(), targets / pack_name(digest));
    EXPECT_TRUE(saw("trusted update file is unavailable")) << ::testing::PrintToString(sentences);
    // The entry is neither replaced nor removed, so the directory stays out of use while the other
    // one serves.
    EXPECT_EQ(fs::status(staging / "timestamp.json").type(), fs::file_type::fifo);

    // A FIFO named like a download in the target cache stops every call.
    ASSERT_EQ(::mkfifo((targets / ".launcher-ui.abcdefgh.download").c_str(), 0600), 0);
    // The name matches a leftover download, but the cleanup covers regular files; anything else
    // under that name refuses the selection.
    EXPECT_FALSE(select());
    EXPECT_TRUE(saw("TUF target cache contains an unsafe file"));
}

// The cache directory behind the link is a good one, so the indirection itself is the reason for
// the refusal. The empty request list shows that the check comes before any network access.
TEST_F(WebUiPackSelection, LinkedCacheDirectoryRefused) {
    publish_pack(web_pack_bytes(1), 5);
    fs::rename(targets, update_dir / "real-targets");
    fs::create_directory_symlink(update_dir / "real-targets", targets);
    EXPECT_FALSE(select());
    EXPECT_EQ(sentences, std::vector<std::string>{"launcher update cache is indirect"});
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

using namespace brackmoor::testing;
namespace detail = brackmoor::launcher::remote_web_payload::detail;

// Returns the exception text, or a fixed marker when nothing is thrown, so that a table can hold
// expected successes and failures in one column. The result of the action is dropped.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Builds a candidate from single characters, each repeated 64 times to the length of a SHA-256
// digest in hex. digest tells packs apart, and fingerprint tells apart metadata that describes the
// same pack.
detail::VerifiedPayload candidate(char digest, std::int64_t ui, rwp::TrustedVersions versions, const char* bank,
                                  char fingerprint = 'f') {
    return detail::VerifiedPayload{rwp::RemoteWebPayload("/t/" + std::string(1, digest), std::string(64, digest), 10, ui),
                                   versions, bank, {std::string(64, fingerprint), std::string(64, fingerprint),
                                                    std::string(64, fingerprint), std::string(64, fingerprint)}};
}

// Covers the two decisions on their own: which of the stored candidates is active, and whether an
// online candidate may replace it. The rules throw on a contradiction and do not pick a side.
TEST(WebUiPackChoice, ActiveCandidateAndOnlineValidation) {
    const auto a = candidate('a', 5, {1, 2, 2, 2}, "/m");
    EXPECT_FALSE(detail::choose_active_candidate({}));
    EXPECT_EQ(detail::choose_active_candidate({a})->metadata_dir, "/m");
    // Equal versions: equal identities, the first bank; else equivocation.
    EXPECT_EQ(detail::choose_active_candidate({a, candidate('a', 5, {1, 2, 2, 2}, "/s")})->metadata_dir, "/m");
    EXPECT_EQ(error_of([&] { detail::choose_active_candidate({a, candidate('b', 5, {1, 2, 2, 2}, "/s")}); }),
              "TUF metadata banks equivocate at one version");
    EXPECT_EQ(error_of([&] { detail::choose_active_candidate({a, candidate('a', 5, {1, 2, 2, 2}, "/s", 'e')}); }),
              "TUF metadata banks equivocate at one version");
    // The higher UI version wins; then the dominating versions.
    EXPECT_EQ(detail::choose_active_candidate({a, candidate('b', 6, {1, 1, 1, 1}, "/s")})->metadata_dir, "/s");
    EXPECT_EQ(detail::choose_active_candidate({a, candidate('a', 5, {1, 3, 3, 2}, "/s")})->metadata_dir, "/s");
    // Against 1, 2, 2, 2 this one is ahead in the second place (3 to 2) and behind in the third (1
    // to 2), so neither dominates and there is no order between them.
    EXPECT_EQ(error_of([&] { detail::choose_active_candidate({a, candidate('a', 5, {1, 3, 1, 2}, "/s")}); }),
              "TUF metadata banks are incomparable");
    EXPECT_EQ(error_of([&] { detail::choose_active_candidate({a, a, a}); }), "TUF metadata bank count is invalid");

    struct Case {
        detail::VerifiedPayload online;
        const char* sentence;
    };
    // Measured against the active 1, 2, 2, 2 with fingerprint f. A different fingerprint is fine
    // once the versions have moved to 3 but is equivocation while they are equal, and the UI
    // version has to rise exactly when the pack digest changes.
    for (const Case& c : {
             Case{candidate('a', 5, {1, 3, 3, 3}, "/s", 'e'), "<no error>"},
             Case{candidate('b', 6, {1, 3, 3, 3}, "/s", 'e'), "<no error>"},
             Case{candidate('a', 5, {1, 2, 2, 2}, "/s"), "<no error>"},
             Case{candidate('a', 5, {1, 1, 3, 3}, "/s", 'e'), "online TUF metadata did not dominate active metadata"},
             Case{candidate('b', 4, {1, 3, 3, 3}, "/s", 'e'), "online TUF metadata did not dominate active metadata"},
             Case{candidate('a', 5, {1, 2, 2, 2}, "/s", 'e'), "online TUF metadata equivocates at the active version"},
             Case{candidate('a', 6, {1, 3, 3, 3}, "/s", 'e'), "unchanged TUF target changed launcher UI version"},
             Case{candidate('b', 5, {1, 3, 3, 3}, "/s", 'e'), "changed TUF target did not advance launcher UI version"},
         }) {
        EXPECT_EQ(error_of([&] { detail::validate_online_candidate(c.online, a); }), c.sentence)
            << c.online.payload.sha256() << " " << c.online.payload.ui_version();
    }
}

// Edits one valid record in one place per case, so each sentence can be traced to a single field.
TEST(WebUiPackChoice, TargetRecordTable) {
    const std::string pack = "pack bytes";
    auto target = [&](const std::function<void(json::Object&)>& edit) {
        json::Object entry = TufRepository::pack_target(pack, 5);
        edit(entry);
        // The record goes through the real parser so that validation sees the form it gets in use.
        // The envelope has no signatures, since parsing alone does not check them.
        const std::string bytes = sign_envelope(
            json::Object{{"_type", "targets"},
                         {"expires", "2030-01-01T00:00:00Z"},
                         {"spec_version", "1.0.31"},
                         {"targets", json::Object{{std::string(rwp::TARGET_NAME), entry}}},
                         {"version", 1}},
            {});
        // The auto return type copies the entry out; a reference would point into the parse
        // result, which is gone at the end of this statement.
        return brackmoor::launcher::tuf::parse_targets(bytes).signed_part.targets.begin()->second;
    };
    auto custom = [](const char* key, json::Value v) {
        // Captures key and value by copy, because the returned function runs long after custom()
        // has returned.
        return [key, v](json::Object& e) { e.at("custom").as_object().insert_or_assign(key, v); };
    };
    struct Case {
        const char* label;
        std::function<void(json::Object&)> edit;
        const char* sentence;
    };
    // The limits are tested just past the edge: 536870913 is 2^29 + 1, and 2147483648 is one more
    // than the largest signed 32-bit value. The boolean case makes sure that true is not read as
    // 1.
    const std::vector<Case> cases = {
        {"valid", [](json::Object&) {}, "<no error>"},
        {"length above the pack limit", [](json::Object& e) { e.insert_or_assign("length", 536870913); },
         "TUF launcher target is invalid"},
        {"a second hash", [](json::Object& e) { e.at("hashes").as_object().insert_or_assign("sha512", "00"); },
         "TUF launcher target is invalid"},
        {"upper-case digest",
         [](json::Object& e) { e.at("hashes").as_object().insert_or_assign("sha256", std::string(64, 'A')); },
         "TUF launcher target is invalid"},
        {"another field", [](json::Object& e) { e.insert_or_assign("note", 1); }, "TUF launcher target is invalid"},
        {"a seventh custom key", custom("channel", "stable"), "TUF launcher target custom data is invalid"},
        {"custom not an object", [](json::Object& e) { e.insert_or_assign("custom", 1); },
         "TUF launcher target custom data is invalid"},
        {"another schema", custom("schema", "brackmoor-launcher-ui/v2"), "TUF launcher target is incompatible"},
        {"another entry point", custom("entrypoint", "/index.html"), "TUF launcher target is incompatible"},
        {"a boolean UI version", custom("uiVersion", true), "TUF launcher target is incompatible"},
        {"UI version 2^31", custom("uiVersion", 2147483648LL), "TUF launcher target is incompatible"},
        {"bridge range with a third key",
         custom("bridgeProtocol", json::Object{{"min", 1}, {"max", 1}, {"step", 1}}),
         "TUF launcher target protocol is incompatible"},
        {"core range 1 to 9", custom("coreCompatibility", json::Object{{"min", 1}, {"max", 9}}),
         "<no error>"},
        {"core range min above 9", custom("coreCompatibility", json::Object{{"min", 10}, {"max", 12}}),
         "TUF launcher target protocol is incompatible"},
    };
    for (const Case& c : cases) {
        // target() runs inside error_of() too, so a record turned down by the parser would show up
        // as a wrong sentence and not end the test.
        EXPECT_EQ(error_of([&] { rwp::validate_target_info(target(c.edit)); }), c.sentence) << c.label;
    }
    const auto valid = rwp::validate_target_info(target([](json::Object&) {}));
    EXPECT_EQ(valid.digest, brackmoor::crypto::sha256_hex(pack, brackmoor::crypto::HexCase::lower));
    EXPECT_EQ(valid.length, static_cast<std::int64_t>(pack.size()));
    EXPECT_EQ(valid.ui_version, 5);
}

class WebUiPackBundled : public RepositoryFixture {};

// A pack shipped with the launcher is used in place when the signed metadata names the same bytes:
// the returned path is the shipped file and the target cache stays empty.
TEST_F(WebUiPackBundled, SignedBundledPackIsGivenWithoutDownload) {
    const std::string pack = web_pack_bytes(1);
    publish_pack(pack, 5);
    const fs::path shipped = tmp / "shipped.pack";
    write_bytes(shipped, pack);
    auto o = options();
    o.bundled_payload = rwp::BundledPayload{shipped, brackmoor::crypto::sha256_hex(pack, brackmoor::crypto::HexCase::upper),
                                            static_cast<std::int64_t>(pack.size())};
    auto given = rwp::select_remote_web_payload(state_root, o);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->path(), shipped);
    EXPECT_TRUE(names_in(targets).empty());

    std::string changed = pack;
    // Changes one bit in the middle and keeps the length, so the altered file can be told apart by
    // its content alone.
    changed[changed.size() / 2] ^= 1;
    write_bytes(shipped, changed);
    // This test calls the selector directly and not through select(), so the sentences of the
    // first call have to be cleared by hand.
    sentences.clear();
    EXPECT_FALSE(rwp::select_remote_web_payload(state_root, o));
    EXPECT_TRUE(saw("launcher-bundled signed target changed")) << ::testing::PrintToString(sentences);
}

}  // namespace
