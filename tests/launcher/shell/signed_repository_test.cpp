/*
 * Checks a TUF client, and the launcher's stricter rules on top of it, against generated keys, a
 * repository built by the fixture and a test HTTPS server. Many cases change one property of a
 * document before signing it, so the refusal comes from the rule under test and not from a broken
 * signature. Tests then run either an updater on a fresh temporary bank or the whole payload
 * selection, and compare exact error sentences along with what was stored or requested. Plain
 * tests at the end cover expiry dates, canonical JSON and streamed file creation.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "common/base64.hpp"
#include "common/json/writer.hpp"
#include "launcher/shell/tuf/errors.hpp"
#include "remote_web_payload_fixture.hpp"

namespace {

using namespace brackmoor::testing;
namespace json = brackmoor::json;
namespace tuf = brackmoor::launcher::tuf;
namespace crypto = brackmoor::crypto;

// Turns an outcome into text, so success and failure can be compared in one expectation. Only
// exceptions derived from std::exception are caught; others reach the test framework.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The result points into `keys`, so that vector must outlive it and must not reallocate meanwhile.
std::vector<const TestKey*> all(const std::vector<TestKey>& keys) {
    std::vector<const TestKey*> out;
    for (const TestKey& k : keys) out.push_back(&k);
    return out;
}

class SignedRepository : public RepositoryFixture {
protected:
    // A root built from `keys` and changed by `edit`, signed by all root keys.
    std::string root_with(const std::function<void(json::Object&)>& edit) {
        // The edit runs before signing, so the signatures match the changed document. The signers
        // stay the repository's root keys even if the edit alters the root role.
        json::Value part = root_signed_part(repo.keys, 1, clock.now() + std::chrono::hours(24 * 365));
        edit(part.as_object());
        return sign_envelope(part, all(repo.keys.root));
    }

    // Replaces the role's key ids and adds the keys to the shared table, but leaves the role's
    // former keys there and its threshold alone. A caller that wants no leftover key must erase
    // it. Passing the same key twice lists its id twice, while the table keeps one entry.
    void set_role_keys(json::Object& root, const char* role, std::vector<const TestKey*> keys) {
        json::Array ids;
        for (const TestKey* k : keys) {
            ids.push_back(k->keyid());
            root.at("keys").as_object().insert_or_assign(k->keyid(), k->key_json());
        }
        root.at("roles").at(role).as_object().insert_or_assign("keyids", std::move(ids));
    }
};

TEST_F(SignedRepository, RootProfileTable) {
    const TestKey extra = TestKey::ed25519();
    const TestKey rsa = TestKey::rsa_2048();
    const TestKey ecdsa = TestKey::ecdsa_p256();
    const auto& k = repo.keys;
    struct Case {
        const char* label;
        std::function<void(json::Object&)> edit;
        const char* sentence;
    };
    // Each case edits its own freshly built root. Where an edit breaks two rules, the sentence
    // also fixes which one is reported first: moving the timestamp role to the snapshot key leaves
    // the old timestamp key unreferenced, yet the expected refusal is about disjoint roles, not
    // extra keys.
    const std::vector<Case> cases = {
        {"root threshold 1", [](json::Object& r) { r.at("roles").at("root").as_object().insert_or_assign("threshold", 1); },
         "TUF role threshold profile is invalid"},
        {"two targets keys",
         [&](json::Object& r) {
             // The third key is also erased from the table, so the shortened role is not
             // accompanied by an unreferenced key.
             set_role_keys(r, "targets", {&k.targets[0], &k.targets[1]});
             r.at("keys").as_object().erase(k.targets[2].keyid());
         },
         "TUF role threshold profile is invalid"},
        {"a fifth role",
         [&](json::Object& r) {
             // Reuses a key id already in the table, so no key is added. The id is now shared by
             // two roles as well, but the unexpected role is what gets reported.
             r.at("roles").as_object().insert_or_assign(
                 "mirrors", json::Object{{"keyids", json::Array{k.timestamp[0].keyid()}}, {"threshold", 1}});
         },
         "TUF root deployment profile is invalid"},
        {"a key id in two roles", [&](json::Object& r) { set_role_keys(r, "timestamp", {&k.snapshot[0]}); },
         "TUF role keys must be pairwise disjoint"},
        {"a ninth key", [&](json::Object& r) { r.at("keys").as_object().insert_or_assign(extra.keyid(), extra.key_json()); },
         "TUF root contains unauthorized extra keys"},
        {"a key id that is not its hash",
         [&](json::Object& r) {
             // 64 hex digits have the form of a SHA-256 id, and the role refers to the same wrong
             // id, so form and references still agree. What fails is that the id is not derived
             // from the key.
             const std::string wrong(64, 'a');
             r.at("keys").as_object().erase(k.timestamp[0].keyid());
             r.at("keys").as_object().insert_or_assign(wrong, k.timestamp[0].key_json());
             r.at("roles").at("timestamp").as_object().insert_or_assign("keyids", json::Array{wrong});
         },
         "TUF key profile is unsupported"},
        {"an RSA key",
         [&](json::Object& r) {
             // Swapping one key for another keeps the table the same size, which leaves the key
             // type as the difference.
             r.at("keys").as_object().erase(k.timestamp[0].keyid());
             set_role_keys(r, "timestamp", {&rsa});
         },
         "TUF key profile is unsupported"},
        {"an ECDSA key",
         [&](json::Object& r) {
             r.at("keys").as_object().erase(k.snapshot[0].keyid());
             set_role_keys(r, "snapshot", {&ecdsa});
         },
         "TUF key profile is unsupported"},
        {"consistent snapshots off", [](json::Object& r) { r.insert_or_assign("consistent_snapshot", false); },
         "TUF root deployment profile is invalid"},
        {"a non-standard root field", [](json::Object& r) { r.insert_or_assign("mirror", "x"); },
         "TUF root deployment profile is invalid"},
        {"a timestamp document", [](json::Object& r) { r.insert_or_assign("_type", "timestamp"); },
         "TUF root metadata is invalid"},
        {"no timestamp role", [](json::Object& r) { r.at("roles").as_object().erase("timestamp"); },
         "TUF root deployment profile is invalid"},
        {"a key id listed twice in a role",
         [&](json::Object& r) { set_role_keys(r, "targets", {&k.targets[0], &k.targets[0], &k.targets[1]}); },
         "TUF role threshold profile is invalid"},
        {"snapshot threshold 0",
         [](json::Object& r) { r.at("roles").at("snapshot").as_object().insert_or_assign("threshold", 0); },
         "TUF role threshold profile is invalid"},
        {"a non-hex Ed25519 public value",
         [&](json::Object& r) {
             // The text keeps the 64 characters of a 32-byte value in hex, so its length is right
             // and its digits are not.
             r.at("keys").at(k.timestamp[0].keyid()).at("keyval").as_object().insert_or_assign("public",
                                                                                               std::string(64, 'z'));
         },
         "TUF key profile is unsupported"},
    };
    // The unedited root passes and yields its version, 1. Without this baseline a refusal below
    // could come from the template instead of the edit.
    EXPECT_EQ(rwp::validate_root_profile(root_with([](json::Object&) {})), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { rwp::validate_root_profile(root_with(c.edit)); }), c.sentence) << c.label;
    }
    EXPECT_EQ(error_of([] { rwp::validate_root_profile(""); }), "TUF root metadata is invalid");
    std::string fraction = repo.bootstrap_root();
    // The replaced text, "version":1 with its quotes, is 11 characters long, and its opening quote
    // keeps "spec_version" from matching. 1.0 equals 1 as a number but is refused, so the version
    // must be written as an integer. The change breaks the signatures too, yet the sentence is
    // about the metadata's form.
    fraction.replace(fraction.rfind("\"version\":1"), 11, "\"version\":1.0");
    EXPECT_EQ(error_of([&] { rwp::validate_root_profile(fraction); }), "TUF root metadata is invalid");
    // One byte more than 65,536, the bound that the padded targets test below also works against.
    EXPECT_EQ(error_of([] { rwp::validate_root_profile(std::string(65537, ' ')); }), "TUF root metadata is invalid");
}

// The root profile above refuses RSA and ECDSA keys, while the general parser accepts them and
// verifies with them. The restriction therefore belongs to the deployment rules, not to tuf::Key.
TEST_F(SignedRepository, KeysOfEveryTypeVerifyThroughTheClient) {
    const TestKey rsa = TestKey::rsa_2048();
    const TestKey ecdsa = TestKey::ecdsa_p256();
    const TestKey ed = TestKey::ed25519();
    for (const TestKey* key : {&rsa, &ecdsa, &ed}) {
        json::Value part = root_signed_part(repo.keys, 1, clock.now() + std::chrono::hours(24));
        part.as_object().at("keys").as_object().insert_or_assign(key->keyid(), key->key_json());
        // The former timestamp key stays in the table unreferenced. parse_root accepts that,
        // although the deployment profile would report an extra key.
        part.as_object().at("roles").at("timestamp").as_object().insert_or_assign("keyids", json::Array{key->keyid()});
        const auto root = tuf::parse_root(sign_envelope(part, all(repo.keys.root)));
        const std::string message = "signed bytes";
        const tuf::Key& parsed = root.signed_part.keys.at(key->keyid());
        EXPECT_TRUE(parsed.verify(message, key->sign_hex(message))) << key->keyid();
        EXPECT_FALSE(parsed.verify(message + "!", key->sign_hex(message))) << key->keyid();
        // For the RSA and ECDSA keys this is a signature from another scheme; for the Ed25519 key
        // it is a well-formed signature of its own over different text. All must give false and
        // not throw.
        EXPECT_FALSE(parsed.verify(message, ed.sign_hex("other"))) << key->keyid();
    }
}

TEST_F(SignedRepository, RootBelowOwnThreshold) {
    const std::string single = sign_envelope(root_signed_part(repo.keys, 1, clock.now() + std::chrono::hours(24 * 365)),
                                             {&repo.keys.root[0]});
    EXPECT_EQ(error_of([&] { rwp::validate_root_profile(single); }),
              "TUF root does not meet its own signature threshold");

    publish_pack(web_pack_bytes(1), 5);
    auto o = options();
    // The lambda holds `single` by reference, so the options must not be used after it goes out of
    // scope. A pack was published first, so the refusal below cannot be blamed on a missing
    // update.
    o.bootstrap_root_provider = [&] { return single; };
    // The same sentence now arrives through the reporting list instead of an exception. The empty
    // update directory and request log show that the bootstrap root is checked before anything is
    // written or fetched.
    EXPECT_FALSE(rwp::select_remote_web_payload(state_root, o));
    EXPECT_EQ(sentences, std::vector<std::string>{"TUF root does not meet its own signature threshold"});
    EXPECT_TRUE(snapshot_tree(update_dir).empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignedRepository, ExpiryHorizons) {
    struct Case {
        const char* label;
        std::chrono::hours timestamp;
        std::chrono::hours targets;
        bool passes;
    };
    const std::string pack = web_pack_bytes(1);
    // The pairs bracket the policy: 24 hours passes and 26 fails for the timestamp, 90 days passes
    // and 96 fails for the targets. Each failing case exceeds one limit and keeps the other value
    // acceptable.
    for (const Case& c : {Case{"timestamp 24 h", std::chrono::hours(24), std::chrono::hours(24 * 90), true},
                          Case{"timestamp 26 h", std::chrono::hours(26), std::chrono::hours(24 * 90), false},
                          Case{"targets 96 days", std::chrono::hours(24), std::chrono::hours(24 * 96), false}}) {
        // A new bank per case keeps metadata stored by the previous round from influencing this
        // one.
        TempDir dir;
        fs::create_directories(dir / "bank/root_history");
        repo.timestamp_lifetime = c.timestamp;
        repo.targets_lifetime = c.targets;
        publish_pack(pack, 5);
        rwp::StrictHttpsFetcher fetcher(6.0, opener());
        rwp::RegularRootUpdater updater(dir / "bank", dir.path(), repo.bootstrap_root(), fetcher, clock);
        // Runs outside error_of on purpose of the check: refresh has to succeed even for the
        // overlong lifetimes. The horizon is a separate step that a caller must run after refresh.
        updater.refresh();
        const std::string outcome = error_of([&] { updater.validate_final_expiry_horizons(); });
        EXPECT_EQ(outcome, c.passes ? "<no error>" : "TUF trusted metadata expiry exceeds policy") << c.label;
        // The versions, in the order root, timestamp, snapshot, targets, are the same whether or
        // not the horizon check passed; a refusal does not undo what refresh has trusted.
        EXPECT_EQ(updater.trusted_versions(), (rwp::TrustedVersions{1, repo.timestamp_version, repo.snapshot_version,
                                                                    repo.targets_version}));
    }
}

TEST_F(SignedRepository, SignedLengthNeverLiftsTheMetadataBound) {
    // A correctly signed targets document beyond the 65,536-byte bound: its
    // signed length in the snapshot must not raise the download bound.
    const std::string pack = web_pack_bytes(1);
    repo.put_pack(pack);
    // The padding alone is 70,000 bytes, already past 65,536 whatever the rest of the document
    // adds.
    repo.publish(json::Object{{std::string(rwp::TARGET_NAME), TufRepository::pack_target(pack, 5)}}, {},
                 json::Object{{"padding", std::string(70'000, 'p')}});
    sync();
    TempDir dir;
    fs::create_directories(dir / "bank/root_history");
    rwp::StrictHttpsFetcher fetcher(6.0, opener());
    rwp::RegularRootUpdater updater(dir / "bank", dir.path(), repo.bootstrap_root(), fetcher, clock);
    EXPECT_EQ(error_of([&] { updater.refresh(); }), "TUF download exceeded its length bound");
    // A download that hits the bound must leave no targets file in the bank.
    EXPECT_FALSE(fs::exists(dir / "bank/targets.json"));
}

// Exposes the current-root hook.
class HookUpdater : public rwp::RegularRootUpdater {
public:
    using RegularRootUpdater::RegularRootUpdater;
    using RegularRootUpdater::update_root_copy;
};

// Two rotations give three roots, so a hook that trusts version 2 can meet an older, an equal and
// a newer document. The steps share one bank, and each builds on the files left by the one before.
TEST_F(SignedRepository, CurrentRootCopyHook) {
    repo.rotate_root();
    repo.rotate_root();
    const std::string v1 = repo.root_bytes(1), v2 = repo.root_bytes(2), v3 = repo.root_bytes(3);
    rwp::StrictHttpsFetcher fetcher(6.0, opener());
    TempDir dir;
    const fs::path b = dir / "bank";
    fs::create_directories(b / "root_history");
    write_bytes(b / "root_history/2.root.json", v2);
    HookUpdater hook(b, dir.path(), v2, fetcher, clock);  // trusts version 2

    // A newer copy stays only when the history holds the same document.
    write_bytes(b / "root.json", v3);
    write_bytes(b / "root_history/3.root.json", v3);
    // root.json holds version 3 while version 2 is trusted. It is left as it is because
    // 3.root.json has the same bytes.
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "<no error>");
    EXPECT_EQ(read_file(b / "root.json"), v3);
    fs::remove(b / "root_history/3.root.json");
    // root.json has not changed since the accepted call; losing its history entry is enough to
    // have it refused.
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "TUF compatibility root is not in root history");

    // An older copy is replaced by the trusted version's history entry.
    write_bytes(b / "root.json", v1);
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "<no error>");
    EXPECT_EQ(read_file(b / "root.json"), v2);
    // The exact listing also shows that the replacement leaves no temporary file behind.
    EXPECT_EQ(names_in(b), (std::vector<std::string>{"root.json", "root_history"}));

    // A hard-linked or symbolic copy is refused and left alone.
    fs::create_hard_link(b / "root.json", dir / "elsewhere");
    // The bytes are still those of version 2, so the refusal rests on the second hard link and not
    // on content.
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "TUF compatibility root is indirect");
    // Dropping the extra name brings the link count back to one before the symbolic link is tried.
    fs::remove(dir / "elsewhere");
    fs::remove(b / "root.json");
    // The link leads to the correct history entry, so following it would find the expected bytes.
    // It must be refused as a link all the same.
    fs::create_symlink(b / "root_history/2.root.json", b / "root.json");
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "TUF compatibility root is indirect");
    EXPECT_TRUE(fs::is_symlink(b / "root.json"));

    // The history entry itself must be the trusted version.
    fs::remove(b / "root.json");
    // The file name says 2 but the document inside is version 1. With root.json gone, this entry
    // is the source for a new copy, and its content has to agree with the trusted version.
    write_bytes(b / "root_history/2.root.json", v1);
    EXPECT_EQ(error_of([&] { hook.update_root_copy(); }), "TUF current root profile is invalid");
}

TEST_F(SignedRepository, RootRotationFollowsHistoryAndServer) {
    const std::string pack = web_pack_bytes(1);
    publish_pack(pack, 5);
    // The first selection must succeed, because it leaves the state with root 1 that the later
    // rotation starts from.
    ASSERT_TRUE(select());
    repo.rotate_root();
    repo.rotate_root();
    publish_pack(pack, 5);
    auto given = select();
    // Prints the reported sentences, which name the reason if the selection gives nothing.
    ASSERT_TRUE(given) << ::testing::PrintToString(sentences);
    // The staging bank refreshed online and now holds roots 1 to 3.
    EXPECT_EQ(names_in(staging / "root_history"),
              (std::vector<std::string>{"1.root.json", "2.root.json", "3.root.json"}));
    EXPECT_EQ(read_file(staging / "root.json"), repo.root_bytes(3));
    // The rotation shows up in staging alone: after the selection, `bank` still has root 1.
    EXPECT_EQ(read_file(bank / "root.json"), repo.root_bytes(1));
}

TEST_F(SignedRepository, ARotatedRootOutsideTheProfileIsNeverTrustedOrStored) {
    // Signed by every root key, but with a root threshold of 1.
    json::Value part = root_signed_part(repo.keys, 2, clock.now() + std::chrono::hours(24 * 300));
    // Version 2 directly follows the bootstrap root and keeps the same keys, so numbering and
    // signatures are in order and the threshold is the one thing left to refuse.
    part.as_object().at("roles").at("root").as_object().insert_or_assign("threshold", 1);
    // Placed on the server directly, so the repository object does not know of this root and still
    // offers version 1 as its bootstrap.
    server.set_file("/launcher-ui/tuf/metadata/2.root.json", sign_envelope(part, all(repo.keys.root)));
    TempDir dir;
    fs::create_directories(dir / "bank/root_history");
    rwp::StrictHttpsFetcher fetcher(6.0, opener());
    rwp::RegularRootUpdater updater(dir / "bank", dir.path(), repo.bootstrap_root(), fetcher, clock);
    EXPECT_EQ(error_of([&] { updater.refresh(); }), "TUF role threshold profile is invalid");
    // Passing signature checks is not enough to replace the trusted root. The history likewise
    // keeps its first entry and gains no 2.root.json.
    EXPECT_EQ(updater.trusted_root().common.version, 1);
    EXPECT_EQ(names_in(dir / "bank/root_history"), std::vector<std::string>{"1.root.json"});
}

// In TUF a new root must satisfy the threshold of the root it replaces as well as its own. The
// first attempts miss one side at a time, then the version order is broken, and finally the limit
// on rotations per refresh is reached.
TEST_F(SignedRepository, RootRotationNeedsBothThresholdsAndStopsAfter32) {
    publish_pack(web_pack_bytes(1), 5);
    const RootKeys old_keys = repo.keys;
    RootKeys new_keys = RootKeys::generate();
    auto rotated_root = [&](std::vector<const TestKey*> signers) {
        return sign_envelope(root_signed_part(new_keys, 2, clock.now() + std::chrono::hours(24 * 300)), signers);
    };
    // Each attempt starts from an empty bank and the bootstrap root, so a refused candidate cannot
    // affect the next one.
    auto refresh_error = [&](const std::string& root2) {
        server.set_file("/launcher-ui/tuf/metadata/2.root.json", root2);
        TempDir dir;
        fs::create_directories(dir / "bank/root_history");
        rwp::StrictHttpsFetcher fetcher(6.0, opener());
        rwp::RegularRootUpdater updater(dir / "bank", dir.path(), repo.bootstrap_root(), fetcher, clock);
        return error_of([&] { updater.refresh(); });
    };
    // Signed by the new keys only, or by one old key: refused.
    EXPECT_EQ(refresh_error(rotated_root({&new_keys.root[0], &new_keys.root[1]})),
              "TUF metadata is not signed by its threshold of keys");
    // The two new signatures meet the new root's side; a single old one still falls short of the
    // old side.
    EXPECT_EQ(refresh_error(rotated_root({&old_keys.root[0], &new_keys.root[0], &new_keys.root[1]})),
              "TUF metadata is not signed by its threshold of keys");
    // Signed by two old keys only: the new root does not meet its own threshold.
    EXPECT_EQ(refresh_error(rotated_root({&old_keys.root[0], &old_keys.root[1]})),
              "TUF metadata is not signed by its threshold of keys");
    // A version that skips one: refused as a rollback.
    EXPECT_EQ(refresh_error(sign_envelope(root_signed_part(old_keys, 3, clock.now() + std::chrono::hours(24)),
                                          all(old_keys.root))),
              "TUF metadata version was rolled back or does not match");

    // 34 published roots: one refresh trusts at most 32 rotations.
    server.remove_file("/launcher-ui/tuf/metadata/2.root.json");
    // The refused candidates went to the server only, so the repository is still at root 1 and 33
    // rotations end at root 34.
    for (int i = 0; i < 33; ++i) repo.rotate_root();
    sync();
    TempDir dir;
    fs::create_directories(dir / "bank/root_history");
    rwp::StrictHttpsFetcher fetcher(6.0, opener());
    rwp::RegularRootUpdater updater(dir / "bank", dir.path(), repo.bootstrap_root(), fetcher, clock);
    EXPECT_EQ(error_of([&] { updater.refresh(); }), "<no error>");
    // 1 + 32 = 33, so root 34 stays untrusted. Reaching the limit ends the rotation quietly and
    // does not fail the refresh.
    EXPECT_EQ(updater.trusted_root().common.version, 33);
    EXPECT_EQ(read_file(dir / "bank/root.json"), repo.root_bytes(33));
}

TEST_F(SignedRepository, FetcherRules) {
    const std::string base = rwp::METADATA_BASE_URL;
    const std::string host(rwp::WEB_UI_REPOSITORY.host());
    rwp::StrictHttpsFetcher fetcher(6.0, opener());
    server.set_file("/launcher-ui/tuf/metadata/timestamp.json", "{}");

    // Proxy settings of the environment are never used.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // Nothing is expected to answer at the proxy address, so getting the body shows that the
    // request went straight to the test server. The variables are unset right after, as they would
    // otherwise affect the whole process.
    EXPECT_EQ(fetcher.download_bytes(base + "timestamp.json", 100), "{}");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    // Stops the test if the log is empty, since the next lines index its first entry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].user_agent, "BrackmoorVeltaneVessaline/9 TUF/7.0.0");
    EXPECT_EQ(server.requests()[0].accept, "application/octet-stream, application/json");

    // A redirect is an HTTP error carrying its status; a missing file its 404.
    server.set_redirect("/launcher-ui/tuf/metadata/2.root.json", 302, "https://" + host + "/launcher-ui/tuf/metadata/3.root.json");
    try {
        // The redirect points to the same host and to a path within the layout, so the refusal
        // concerns redirects as such and not their destination.
        fetcher.download_bytes(base + "2.root.json", 100);
        ADD_FAILURE() << "redirect followed";
    } catch (const tuf::DownloadHttpError& e) {
        EXPECT_EQ(e.status_code(), 302);
        EXPECT_STREQ(e.what(), "TUF server returned an HTTP error");
    }
    try {
        fetcher.download_bytes(base + "9.root.json", 100);
        ADD_FAILURE() << "missing file served";
    } catch (const tuf::DownloadHttpError& e) {
        // The status must survive as a number: in TUF a missing next root is the ordinary end of
        // rotation and has to be told apart from other failures.
        EXPECT_EQ(e.status_code(), 404);
    }
    // The body "{}" has two bytes, one more than allowed here.
    EXPECT_EQ(error_of([&] { fetcher.download_bytes(base + "timestamp.json", 1); }),
              "TUF download exceeded its length bound");

    // Clearing the log lets the check after the loop prove that these URLs are refused before any
    // request is sent.
    server.clear_requests();
    const std::string origin(rwp::repository_origin());
    // The sentences separate three failures: a URL that cannot be parsed, one outside the pinned
    // origin, and one whose path is not in the layout. Equivalent spellings do not help: :443 is
    // the HTTPS default and %74 is just "t", yet both are refused. Within the layout, a version
    // may not have a leading zero and a digest may not use upper case.
    const std::vector<std::pair<std::string, const char*>> refused = {
        {"https://" + host + ":443/launcher-ui/tuf/metadata/timestamp.json", "TUF URL escaped the pinned HTTPS origin"},
        {"https://" + host + ":x/launcher-ui/tuf/metadata/timestamp.json", "TUF URL is invalid"},
        {base + "timestamp.json?x=1", "TUF URL escaped the pinned HTTPS origin"},
        {base + "timestamp.json#f", "TUF URL escaped the pinned HTTPS origin"},
        {base + "%74imestamp.json", "TUF URL escaped the pinned HTTPS origin"},
        {"https://user@" + host + "/launcher-ui/tuf/metadata/timestamp.json", "TUF URL escaped the pinned HTTPS origin"},
        {"http://" + host + "/launcher-ui/tuf/metadata/timestamp.json", "TUF URL escaped the pinned HTTPS origin"},
        {"https://other.test/launcher-ui/tuf/metadata/timestamp.json", "TUF URL escaped the pinned HTTPS origin"},
        {origin + "/launcher-ui/tuf/metadata/../metadata/timestamp.json", "TUF URL escaped the frozen repository layout"},
        {base + "01.root.json", "TUF URL escaped the frozen repository layout"},
        {base + "1.mirrors.json", "TUF URL escaped the frozen repository layout"},
        {origin + "/launcher-native/tuf/metadata/timestamp.json", "TUF URL escaped the frozen repository layout"},
        {rwp::TARGET_BASE_URL + std::string(64, 'A') + ".launcher-web-payload.v1.pack",
         "TUF URL escaped the frozen repository layout"},
        {base + std::string("time\xC3\xA9.json"), "TUF URL is invalid"},
    };
    for (const auto& [url, sentence] : refused) {
        EXPECT_EQ(error_of([&] { fetcher.download_bytes(url, 100); }), sentence) << url;
    }
    EXPECT_TRUE(server.requests().empty());

    // These values lie outside the accepted range, while 0.5 and 6.0 are accepted elsewhere in
    // this test.
    EXPECT_EQ(error_of([] { rwp::StrictHttpsFetcher(0.05); }), "TUF timeout is invalid");
    EXPECT_EQ(error_of([] { rwp::StrictHttpsFetcher(6.5); }), "TUF timeout is invalid");

    // A server that goes silent is given up after the timeout: the answer,
    // held until the client leaves, never arrives.
    server.set_file("/launcher-ui/tuf/metadata/5.root.json", "{}");
    server.set_stall("/launcher-ui/tuf/metadata/5.root.json", 600);
    rwp::StrictHttpsFetcher impatient(0.5, opener());
    // Half a second keeps the test short. A timeout gives the same sentence as the certificate
    // refusal below, so callers cannot tell the two apart by text.
    EXPECT_EQ(error_of([&] { impatient.download_bytes(base + "5.root.json", 100); }), "TUF HTTPS request failed");

    // Without the test CA the system store refuses the server.
    rwp::StrictHttpsFetcher untrusted(6.0, rwp::HttpsOpener{std::nullopt, {server.connect_to()}});
    // The opener still routes to the test server; it lacks just the CA, which makes certificate
    // checking the cause.
    EXPECT_EQ(error_of([&] { untrusted.download_bytes(base + "timestamp.json", 100); }), "TUF HTTPS request failed");
}

TEST_F(SignedRepository, RuntimeVersionsAndFrozenRoot) {
    EXPECT_EQ(error_of([] { rwp::verify_tuf_runtime_versions(); }), "<no error>");
    std::vector<std::string> asked;
    // Answers truthfully for everything except OpenSSL and notes each question, so the order of
    // the checks can be compared afterwards.
    auto differing = [&](std::string_view name) {
        asked.emplace_back(name);
        return name == rwp::OPENSSL_COMPONENT ? std::string("0.9.8") : rwp::installed_component_version(name);
    };
    EXPECT_EQ(error_of([&] { rwp::verify_tuf_runtime_versions(differing); }), "TUF runtime dependency version differs");
    // The client is asked about first and passes, then OpenSSL, whose altered version causes the
    // refusal.
    EXPECT_EQ(asked, (std::vector<std::string>{"brackmoor-tuf-client", "openssl"}));
    // An exception from the lookup is replaced by a fixed sentence; its own text does not reach
    // the caller.
    auto failing = [](std::string_view) -> std::string { throw std::runtime_error("no such component"); };
    EXPECT_EQ(error_of([&] { rwp::verify_tuf_runtime_versions(failing); }), "TUF runtime dependency is unavailable");

    const std::string root = repo.bootstrap_root();
    const std::string b64 = brackmoor::base64::encode(root);
    const std::string sha = crypto::sha256_hex(root, crypto::HexCase::upper);
    const auto len = static_cast<std::int64_t>(root.size());
    using Record = rwp::TufRootRecord;
    // The record is correct, so the refusal depends on the first argument alone.
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(false, Record{b64, sha, len}); }),
              "TUF root is unavailable in source mode");
    EXPECT_EQ(error_of([] { rwp::load_frozen_tuf_root(true, std::nullopt); }), "TUF root module is invalid");
    EXPECT_EQ(rwp::load_frozen_tuf_root(true, Record{b64, sha, len}), root);
    const std::string lower = crypto::sha256_hex(root, crypto::HexCase::lower);
    // The digest is right but in lower case. It counts as a malformed pin, not as a mismatch,
    // because the pin must be written in upper case.
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(true, Record{b64, lower, len}); }), "TUF root pin is invalid");
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(true, Record{b64, sha, 0}); }), "TUF root pin is invalid");
    // A positive length has an acceptable form, so this and the next record get past the form
    // check and fail when compared with the decoded root. A length of 0 above did not get that
    // far.
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(true, Record{b64, sha, len + 1}); }),
              "TUF root pin does not match");
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(true, Record{b64, std::string(64, 'A'), len}); }),
              "TUF root pin does not match");
    // "!" is outside the base64 alphabet, so decoding itself fails and has its own sentence.
    EXPECT_EQ(error_of([&] { rwp::load_frozen_tuf_root(true, Record{b64 + "!", sha, len}); }),
              "TUF root could not be loaded");
    // A build without a packaged root record selects nothing and writes nothing.
    const char* expected =
        rwp::packaged_build() ? "TUF root module is invalid" : "TUF root is unavailable in source mode";
    EXPECT_EQ(error_of([] { rwp::load_frozen_tuf_root(); }), expected);
    auto o = options();
    // The provider throws inside the selection, which must turn that into one reported sentence
    // and an empty result, not let it escape.
    o.bootstrap_root_provider = [] { return rwp::load_frozen_tuf_root(); };
    EXPECT_FALSE(rwp::select_remote_web_payload(state_root, o));
    EXPECT_EQ(sentences, std::vector<std::string>{expected});
    EXPECT_TRUE(snapshot_tree(update_dir).empty());
}

TEST(TufExpiry, DatesBeyondTheClockSaturateInsteadOfWrapping) {
    const auto now = std::chrono::system_clock::now();
    const auto far_future = tuf::parse_expiry("9999-12-31T23:59:59Z");
    ASSERT_TRUE(far_future);
    // With a nanosecond clock in 64 bits the latest time is in 2262, so a date in 9999 has to be
    // clamped. A margin of 200 years still holds at that limit.
    EXPECT_GT(*far_future, now + std::chrono::hours(24 * 365 * 200));
    // Would wrap to about now + 1 day were it computed in nanoseconds.
    const auto wraps_near_now = tuf::parse_expiry("2611-09-01T00:00:00Z");
    ASSERT_TRUE(wraps_near_now);
    // Wrapping would subtract 2^64 nanoseconds, about 584 years, and bring 2611 back to the 2020s.
    // Metadata would then seem to expire soon, so the date must stay far ahead.
    EXPECT_GT(*wraps_near_now, now + std::chrono::hours(24 * 365 * 200));
    const auto far_past = tuf::parse_expiry("0001-01-01T00:00:00Z");
    ASSERT_TRUE(far_past);
    // The same clamping at the lower end, where a nanosecond clock reaches back to 1677. A wrapped
    // value could make a long expired date look current.
    EXPECT_LT(*far_past, now - std::chrono::hours(24 * 365 * 200));
    const auto edge = tuf::parse_expiry("2262-04-11T23:47:16Z");
    ASSERT_TRUE(edge);
    // This is the last whole second that 64-bit nanoseconds can hold. It must come back unchanged,
    // so clamping may not begin too early.
    EXPECT_EQ(tuf::format_expiry(*edge), "2262-04-11T23:47:16Z");
    EXPECT_EQ(tuf::format_expiry(*tuf::parse_expiry("2030-01-02T03:04:05Z")), "2030-01-02T03:04:05Z");
}

TEST(TufCanonicalJson, SortedCompactAndOnlyQuoteAndBackslashEscaped) {
    // The members are given as b, a, é and must come out as a, b, é.
    const json::Value v = json::Object{{"b", json::Array{1, -2, true, nullptr}},
                                       {"a", std::string("q\"s\\ \x01\n\xC3\xA9\x7F")},
                                       {"\xC3\xA9", json::Object{}}};
    // The control byte, the newline and 0x7F stay raw, unlike in ordinary JSON. Signatures are
    // made over these exact bytes, so one extra escape would make them fail.
    EXPECT_EQ(json::to_tuf_canonical_json(v),
              std::string("{\"a\":\"q\\\"s\\\\ \x01\n\xC3\xA9\x7F\",\"b\":[1,-2,true,null],\"\xC3\xA9\":{}}"));
    // A fraction has no canonical form here and is an error, not something to be rounded.
    EXPECT_THROW(json::to_tuf_canonical_json(json::Object{{"x", 1.5}}), json::WriteError);
    // 0xFF cannot occur in UTF-8, so the writer refuses the string and does not pass the byte on.
    EXPECT_THROW(json::to_tuf_canonical_json(json::Value(std::string("\xFF"))), json::WriteError);
}

}  // namespace

namespace {

// The staging file of a download is the streamed create-new write.
TEST(StreamedCreateNew, WritesPiecesAndRemovesTheFileWhenTheProducerFails) {
    brackmoor::testing::TempDir dir;
    namespace files = brackmoor::files;
    const auto target = dir / "staged";
    // The producer receives a writer and may call it repeatedly. The empty piece adds nothing and
    // does not end the stream: 3 + 0 + 3 gives the size of 6.
    const auto id = files::create_new_streamed(target, [](const files::ChunkWriter& write) {
        write("abc");
        write("");
        write("def");
    });
    EXPECT_EQ(id.size, 6);
    EXPECT_EQ(brackmoor::testing::read_file(target), "abcdef");
    // The target already exists, so creation must fail. The read that follows shows that the
    // cleanup for failed writes does not touch a file this call did not create.
    EXPECT_THROW(files::create_new_streamed(target, [](const files::ChunkWriter& write) { write("x"); }),
                 files::FileError);
    EXPECT_EQ(brackmoor::testing::read_file(target), "abcdef");

    const auto failing = dir / "failing";
    // The producer's own exception must come through with its type, not as a FileError. The
    // partial file is removed first, since a leftover would block a later create-new on the same
    // path.
    EXPECT_THROW(files::create_new_streamed(failing,
                                            [](const files::ChunkWriter& write) {
                                                write("partial");
                                                throw std::runtime_error("producer stopped");
                                            }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(failing));
}

}  // namespace
