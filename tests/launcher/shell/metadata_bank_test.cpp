/*
 * Checks how the launcher keeps its TUF metadata banks, folders that hold root.json,
 * timestamp.json, snapshot.json, targets.json and a root_history of numbered roots. The tests fill
 * a bank through a selection or by writing files, hand it to the functions in detail, and compare
 * the exact refusal sentence and the files left behind. The fixture's repo issues the signed
 * documents, while bank and staging are the two folders that seeding copies between. A test that
 * needs a filled bank calls fill_bank before it tampers with anything. Time comes from the
 * fixture's clock, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "launcher/shell/tuf/errors.hpp"
#include "remote_web_payload_fixture.hpp"

namespace {

using namespace brackmoor::testing;
namespace json = brackmoor::json;
namespace detail = brackmoor::launcher::remote_web_payload::detail;

// Turns the outcome of an action into one string, so that success and refusal can be compared in
// the same way. An exception that does not derive from std::exception is not caught here and fails
// the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

class MetadataBank : public RepositoryFixture {
protected:
    // Fills `metadata` through one online selection.
    void fill_bank() {
        publish_pack(web_pack_bytes(1), 5);
        // A fatal failure here returns from fill_bank alone and the calling test goes on, so the
        // sentences are printed to show why the selection failed.
        ASSERT_TRUE(select()) << ::testing::PrintToString(sentences);
    }
};

TEST_F(MetadataBank, InventoryTable) {
    // Three rotations on top of the first root give four versions, read below as r1 to r4.
    repo.rotate_root();
    repo.rotate_root();
    repo.rotate_root();
    TempDir dir;
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;
        const char* sentence;
    };
    const std::string r1 = repo.root_bytes(1), r2 = repo.root_bytes(2), r3 = repo.root_bytes(3),
                      r4 = repo.root_bytes(4);
    // The baseline passes with one-letter documents, which shows that the inventory check does not
    // need the timestamp, snapshot and targets files to be valid metadata. root.json has to equal
    // the newest root in the history, here r2.
    const std::map<std::string, std::string> full = {{"root.json", r2},          {"timestamp.json", "t"},
                                                     {"snapshot.json", "s"},      {"targets.json", "g"},
                                                     {"root_history/1.root.json", r1}, {"root_history/2.root.json", r2}};
    // Copies the baseline, then applies the replacements and last the removals, so a row differs
    // from a passing bank only by what it names.
    auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> removed = {}) {
        auto files = full;
        for (auto& [k, v] : changes) files[k] = v;
        for (const auto& k : removed) files.erase(k);
        return files;
    };
    // Rows that change the history also move root.json where needed, so that one rule at a time is
    // broken. With versions 1, 2 and 4 root.json becomes r4, which leaves the gap at 3 as the only
    // fault; with version 1 alone it goes back to r1 and the bank passes.
    const std::vector<Case> cases = {
        {"complete, history 1 and 2", full, "<no error>"},
        {"history 1 only", with({{"root.json", r1}}, {"root_history/2.root.json"}), "<no error>"},
        {"history 1, 2 and 4", with({{"root.json", r4}, {"root_history/4.root.json", r4}}),
         "TUF root history is not sequential"},
        {"02.root.json", with({{"root_history/02.root.json", r2}}), "TUF root history contains an extra file"},
        {"2.root.json.bak", with({{"root_history/2.root.json.bak", r2}}), "TUF root history contains an extra file"},
        {"a version-3 root in 2.root.json", with({{"root_history/2.root.json", r3}}),
         "TUF root history version is inconsistent"},
        {"a stale root.json", with({{"root.json", r1}}), "TUF compatibility root is not the current root"},
        {"a leftover temporary file", with({{".metadata.0123456789abcdef.tmp", "x"}}),
         "TUF metadata bank contains an extra entry"},
        {"no timestamp", with({}, {"timestamp.json"}), "TUF metadata bank is incomplete"},
        {"an empty file", with({{"targets.json", ""}}), "trusted update file is unavailable"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own folder, bank0, bank1 and so on, so files of one row cannot change
        // the result of the next.
        const fs::path b = dir / ("bank" + std::to_string(n++));
        fs::create_directories(b / "root_history");
        for (const auto& [name, bytes] : c.files) write_bytes(b / name, bytes);
        EXPECT_EQ(error_of([&] { detail::metadata_bank_contents(b, true); }), c.sentence) << c.label;
        // Nothing is removed from a refused bank.
        std::size_t count = 0;
        // Folders are skipped in the count, since root_history is not among the files of a case.
        // The complete bank must still count 6.
        for (const auto& e : fs::recursive_directory_iterator(b)) count += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(count, c.files.size()) << c.label;
    }

    const fs::path empty = dir / "empty";
    fs::create_directories(empty / "root_history");
    // The second argument decides about a bank with no files: false accepts it and gives an empty
    // map, true demands the full set.
    EXPECT_TRUE(detail::metadata_bank_contents(empty, false).empty());
    EXPECT_EQ(error_of([&] { detail::metadata_bank_contents(empty, true); }), "TUF metadata bank is incomplete");

    const fs::path linked = dir / "linked";
    fs::create_directories(linked);
    // The link leads to the same empty history folder that was accepted just above, so the link
    // itself is the only possible reason for the refusal.
    fs::create_directory_symlink(empty / "root_history", linked / "root_history");
    EXPECT_EQ(error_of([&] { detail::metadata_bank_contents(linked, false); }), "launcher update cache is indirect");
}

TEST_F(MetadataBank, LeftoverTempFileKeepsTheBankOutOfUse) {
    fill_bank();
    ASSERT_TRUE(select());  // staging now a copy
    write_bytes(staging / ".metadata.0123456789abcdef.tmp", "x");
    const auto before = snapshot_tree(staging);
    // Earlier selections did talk to the server. Clearing the record makes the check at the end
    // cover the last selection alone.
    server.clear_requests();
    ASSERT_TRUE(select());
    EXPECT_TRUE(saw("TUF metadata bank contains an extra entry"));
    EXPECT_EQ(snapshot_tree(staging), before);
    EXPECT_TRUE(server.requests().empty());  // the other bank is active: no online refresh
}

TEST_F(MetadataBank, SeedingCopiesEveryFileExactlyHistoryFirst) {
    // The rotation has to come before the bank is filled, so that its history holds two roots and
    // the copy order has something to show.
    repo.rotate_root();
    fill_bank();
    const auto source = snapshot_tree(bank);
    ASSERT_EQ(source.count("root_history/2.root.json"), 1u);
    // Gives staging a timestamp that differs from the source, so equality after seeding proves
    // that it was replaced.
    write_bytes(staging / "timestamp.json", "old");
    detail::clear_and_seed_metadata_bank(staging, &bank, repo.bootstrap_root());
    EXPECT_EQ(snapshot_tree(staging), source);
    const auto mtime = [&](const char* name) { return fs::last_write_time(staging / name); };
    // Modification times stand in for the order of writing. Equal times are allowed because two
    // quick writes can fall on the same clock tick. Taken together, the history comes first and
    // root.json comes after both the history and targets.json.
    EXPECT_LE(mtime("root_history/1.root.json"), mtime("timestamp.json"));
    EXPECT_LE(mtime("root_history/2.root.json"), mtime("root.json"));
    EXPECT_LE(mtime("targets.json"), mtime("root.json"));

    // Clearing without a source keeps the folders and the roots that chain
    // from the compiled-in root, with root.json, and nothing else.
    detail::clear_and_seed_metadata_bank(staging, nullptr, repo.bootstrap_root());
    const std::map<std::string, std::string> roots = {{"root.json", repo.root_bytes(2)},
                                                      {"root_history/1.root.json", repo.root_bytes(1)},
                                                      {"root_history/2.root.json", repo.root_bytes(2)}};
    EXPECT_EQ(snapshot_tree(staging), roots);
    // The result is the version number of the last root in the chain, or no value when the history
    // does not start from the given root, as the other lineage shows below.
    EXPECT_EQ(detail::newest_trusted_root(staging, repo.bootstrap_root()), 2);

    // A history that does not chain from this build's compiled-in root (a
    // root of another lineage at version 1) is not kept.
    TufRepository other(clock.now());
    other.rotate_root();
    EXPECT_EQ(detail::newest_trusted_root(staging, other.bootstrap_root()), std::nullopt);
    detail::clear_and_seed_metadata_bank(staging, nullptr, other.bootstrap_root());
    EXPECT_TRUE(snapshot_tree(staging).empty());
    // The tree snapshot is empty although this folder exists, so folders do not show up in it and
    // need a check of their own.
    EXPECT_TRUE(fs::is_directory(staging / "root_history"));

    // A root 2 that verifies on its own but not as a rotation of root 1
    // (signed by other keys) ends the kept run at root 1.
    for (const auto& [name, bytes] : roots) write_bytes(staging / name, bytes);
    // Version 2 is the right next number and the signatures fit the keys named inside the
    // document. Only the missing approval by the keys of root 1 can give it away.
    const std::string foreign2 = sign_envelope(root_signed_part(other.keys, 2, clock.now() + std::chrono::hours(48)),
                                               {&other.keys.root[0], &other.keys.root[1]});
    write_bytes(staging / "root_history/2.root.json", foreign2);
    write_bytes(staging / "root.json", foreign2);
    detail::clear_and_seed_metadata_bank(staging, nullptr, repo.bootstrap_root());
    // root.json goes as well, because it held the rejected version 2. History root 1 is all that
    // remains.
    EXPECT_EQ(snapshot_tree(staging),
              (std::map<std::string, std::string>{{"root_history/1.root.json", repo.root_bytes(1)}}));

    // Clearing a bank that is also the source would destroy the files to be copied, so equal paths
    // are refused.
    EXPECT_EQ(error_of([&] { detail::clear_and_seed_metadata_bank(bank, &bank, repo.bootstrap_root()); }),
              "TUF metadata banks are not distinct");
}

TEST_F(MetadataBank, RestorePutsBackExactlyWhatTheBankHeld) {
    repo.rotate_root();
    fill_bank();
    const auto held = detail::metadata_bank_contents(bank, false);
    // What a failed refresh could leave: a newer root in the history with a
    // stale root.json (the bank fails the inventory rule) and a new timestamp.
    repo.rotate_root();
    // Root 3 enters the history while root.json still holds root 2, so the inventory check must
    // fail before the restore.
    write_bytes(bank / "root_history/3.root.json", repo.root_bytes(3));
    write_bytes(bank / "timestamp.json", "newer");
    EXPECT_EQ(error_of([&] { detail::metadata_bank_contents(bank, false); }),
              "TUF compatibility root is not the current root");
    // The restore has to work on a bank that the inventory check refuses. It must delete
    // 3.root.json, which held does not list, as well as put the old timestamp back.
    detail::restore_metadata_bank(bank, held);
    EXPECT_EQ(detail::metadata_bank_contents(bank, false), held);

    // A foreign entry is never removed: the restore refuses and leaves it.
    write_bytes(bank / "notes.txt", "x");
    const auto before = snapshot_tree(bank);
    // The empty map asks for every metadata file to go. The unchanged tree afterwards shows that
    // the foreign entry is found before the first deletion.
    EXPECT_EQ(error_of([&] { detail::restore_metadata_bank(bank, {}); }), "TUF metadata bank contains an extra entry");
    EXPECT_EQ(snapshot_tree(bank), before);
}

TEST_F(MetadataBank, OfflineAssessment) {
    fill_bank();
    // Builds a new fetcher and updater over the bank on each call, so an assessment sees the files
    // as they are now and nothing loaded by an earlier one.
    auto assess = [&]() {
        rwp::CachedMetadataFetcher fetcher(bank);
        auto updater = rwp::default_cached_updater_factory(bank, targets, repo.bootstrap_root(), fetcher, clock);
        const auto before = snapshot_tree(bank);
        const std::string outcome = error_of([&] {
            detail::select_with_updater(*updater, bank, targets, nullptr, std::nullopt);
        });
        EXPECT_EQ(snapshot_tree(bank), before);  // nothing written, whatever the outcome
        return outcome;
    };
    EXPECT_EQ(assess(), "<no error>");

    // The fetcher never serves a target, nor a snapshot or targets document.
    rwp::CachedMetadataFetcher fetcher(bank);
    EXPECT_EQ(error_of([&] {
                  fetcher.download_bytes(rwp::TARGET_BASE_URL + std::string(64, 'a') + ".launcher-web-payload.v1.pack", 10);
              }),
              "TUF URL escaped the frozen repository layout");
    // This URL fits the repository layout, unlike the target above, so the refusal comes from the
    // kind of document and has another sentence.
    EXPECT_EQ(error_of([&] { fetcher.download_bytes(rwp::METADATA_BASE_URL + "1.snapshot.json", 65536); }),
              "cached metadata is not remotely available");
    // A root version that the bank lacks is reported as unavailable, which is distinct from a kind
    // of document that is never served.
    EXPECT_EQ(error_of([&] { fetcher.download_bytes(rwp::METADATA_BASE_URL + "7.root.json", 65536); }),
              "cached metadata is unavailable");

    // A snapshot that does not match the timestamp needs a fetch.
    const std::string snapshot = read_file(bank / "snapshot.json");
    repo.publish(json::Object{{std::string(rwp::TARGET_NAME),
                               TufRepository::pack_target(web_pack_bytes(1), 5)}});
    // Only the snapshot moves to version 2 while the bank's timestamp still describes version 1.
    // The updater therefore asks for a matching snapshot, and the cached fetcher refuses.
    write_bytes(bank / "snapshot.json", repo.files.at("metadata/2.snapshot.json"));
    EXPECT_EQ(assess(), "cached metadata is not remotely available");
    write_bytes(bank / "snapshot.json", snapshot);

    // An expired timestamp fails.
    clock.advance(std::chrono::hours(25));
    // Failure is all that is required here; the sentence is left open.
    EXPECT_NE(assess(), "<no error>");

    // A bank without the compiled-in root fails before any updater.
    EXPECT_EQ(error_of([&] { detail::validate_bank_bootstrap(bank, repo.bootstrap_root()); }), "<no error>");
    repo.rotate_root();
    // The root offered here also has version 1, but it is built and signed anew after a rotation
    // and a 25-hour clock step. A matching version number is therefore not enough to pass.
    EXPECT_EQ(error_of([&] {
                  detail::validate_bank_bootstrap(bank, sign_envelope(root_signed_part(repo.keys, 1, clock.now() +
                                                                                                   std::chrono::hours(48)),
                                                                      {&repo.keys.root[0], &repo.keys.root[1]}));
              }),
              "TUF metadata bank does not contain the frozen bootstrap root");
}

TEST_F(MetadataBank, ReadOnlyUpdaterRefusesToPersist) {
    fill_bank();
    // A bank whose timestamp is older than the repository's: the read-only
    // updater must store the newer one, and refuses.
    publish_pack(web_pack_bytes(1), 5);
    // This fetcher goes to the test server, unlike the cached one, so the updater can really find
    // a newer timestamp.
    rwp::StrictHttpsFetcher online(6.0, opener());
    rwp::ReadOnlyRegularRootUpdater updater(bank, targets, repo.bootstrap_root(), online, clock);
    EXPECT_EQ(error_of([&] { updater.refresh(); }), "read-only TUF assessment attempted to persist metadata");

    // Its current-root check only reads: a root.json older than the trusted
    // root is stale.
    repo.rotate_root();
    sync();
    // The history gains root 2 but root.json keeps root 1, which is the disagreement the check
    // must notice.
    write_bytes(bank / "root_history/2.root.json", repo.root_bytes(2));
    rwp::ReadOnlyRegularRootUpdater rotated(bank, targets, repo.bootstrap_root(), online, clock);
    // The bank's timestamp is still the older one, so getting this sentence and not the one about
    // persisting shows that the root check comes first.
    EXPECT_EQ(error_of([&] { rotated.refresh(); }), "read-only TUF compatibility root is stale");
}

}  // namespace
