/*
 * Drives the encrypted credential sidecar kept beside the launcher store and checks both what a
 * call returns and what it leaves on disk. Most tests store a record under a manual clock that
 * starts at T0, change the clock, the file or the path, then load again. Loading is not read-only:
 * an expired, foreign or malformed record is removed, and the file goes with its last record. A
 * linked path, an unreadable file or a refused key leaves the file in place instead. Steps within
 * a test share one file and one clock, so their order matters.
 */
#include "launcher/accounts/compat_credential_vault.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "compat_session_values.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = brackmoor::json;
using brackmoor::ManualClock;
using brackmoor::launcher::CompatCredentialVaultError;
using brackmoor::launcher::EncryptedCompatCredentialVault;
using brackmoor::platform::InProcessCredentialProtector;
using brackmoor::testing::read_all;
using brackmoor::testing::TempDir;
using brackmoor::testing::write_all;

namespace {

using namespace brackmoor::testing::compat_session;

// It has the same form as ID, 32 lower-case hex digits, so a load with it gets past the identity
// check and reaches the binding mismatch.
const std::string OTHER_ID = "fedcba9876543210fedcba9876543210";

// Fixes the expected exception type, so the tests below compare only the message text.
std::string message_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<CompatCredentialVaultError>(action);
}

// Declaration order matters: the directory, clock and protector must exist before the vault built
// from them, and the vault is destroyed before the directory. The vault follows this clock, so
// advancing it ages records already stored.
struct Fixture {
    TempDir dir;
    ManualClock clock;
    std::shared_ptr<InProcessCredentialProtector> protector = std::make_shared<InProcessCredentialProtector>();
    fs::path store = dir / "launcher-store.json";
    EncryptedCompatCredentialVault vault{store, protector, clock};
};

// Records on disk are bound to values derived from the store path, user name and account id. A
// change in that derivation would leave existing records unreadable, so the results are compared
// with literals.
TEST(CompatCredentialVault, BindingEntropyIsPinned) {
    EncryptedCompatCredentialVault vault("/store/launcher-store.json", nullptr);
    EXPECT_EQ(vault.path_fingerprint(), "88563207293E780561F13379CDF824C63A6C3417EEE3B0E16F3E2F27A503DB76");
    EXPECT_EQ(brackmoor::crypto::hex_encode(vault.binding_entropy("alice", ID), brackmoor::crypto::HexCase::lower),
              "ca85a99bb7ef4067e34ad1f5c0c79b0cb78412085912c8b3283eff3f6085ee32");
    // The suffix is appended to the whole file name; the .json extension is kept, not replaced.
    EXPECT_EQ(vault.sidecar_path(), fs::path("/store/launcher-store.json.compat-credentials.v1"));
}

TEST(CompatCredentialVault, DisabledWritesNothing) {
    TempDir dir;
    // A null protector turns the vault off: store and load report false instead of throwing, and
    // delete_record does nothing.
    EncryptedCompatCredentialVault vault(dir / "launcher-store.json", nullptr);
    EXPECT_FALSE(vault.enabled());
    EXPECT_FALSE(vault.store("Alice", ID, BEARER, T0));
    EXPECT_FALSE(vault.load("Alice", ID));
    vault.delete_record("Alice");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CompatCredentialVault, AccessAndRefreshLifetimes) {
    Fixture f;
    ASSERT_TRUE(f.vault.store("Alice", ID, BEARER, T0));
    // Stored as "Alice" and read as "ALICE": names that differ only in letter case reach the same
    // record.
    const auto loaded = f.vault.load("ALICE", ID);
    ASSERT_TRUE(loaded);
    // The whole object is compared, so a record stored without a refresh credential must not gain
    // empty refresh fields.
    EXPECT_EQ(*loaded, json::parse(R"({"account_id":")" + ID + R"(","session_token":")" + BEARER +
                                   R"(","token_issued":)" + std::to_string(T0) + "}"));
    struct stat st {};
    ASSERT_EQ(::stat(f.vault.sidecar_path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file is the sorted compact UTF-8 form.
    const std::string bytes = read_all(f.vault.sidecar_path());
    // Python parses the file and writes it out again with sorted keys and no spaces. Equal bytes
    // show that the vault wrote that form itself, independently of the project's own JSON writer.
    const auto python = brackmoor::testing::run_python(
        "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "sys.stdout.write(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\n')\n",
        bytes);
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(bytes, python[0]);
    EXPECT_EQ(bytes.find(BEARER), std::string::npos);

    // The bearer lives 86,400 seconds, end excluded: at age 86,399 it still loads, and one second
    // later, at exactly 86,400, it is gone.
    f.clock.advance(std::chrono::seconds(86'399));
    EXPECT_TRUE(f.vault.load("alice", ID));
    f.clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(f.vault.load("alice", ID));
    EXPECT_FALSE(fs::exists(f.vault.sidecar_path())) << "its only record expired";

    // With a refresh credential the record outlives the access bearer.
    const std::int64_t now = T0 + 86'400;
    // The clock has advanced 86,399 + 1 seconds by now, so it reads the same as the local now and
    // both tokens are fresh.
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, now, REFRESH, now));
    // 90,000 seconds is past the bearer's 86,400 but within the refresh credential's life, so the
    // load returns the refresh pair and leaves out the session token fields.
    f.clock.advance(std::chrono::seconds(90'000));
    const auto refresh_only = f.vault.load("alice", ID);
    ASSERT_TRUE(refresh_only);
    EXPECT_EQ(*refresh_only, json::parse(R"({"account_id":")" + ID + R"(","refresh_token":")" + REFRESH +
                                         R"(","refresh_issued":)" + std::to_string(now) + "}"));
}

TEST(CompatCredentialVault, StaleOrFutureBearersAreNotStored) {
    Fixture f;
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, T0));
    // The clock still reads T0, so this bearer is exactly 86,400 seconds old and already expired.
    // That is a false return, not an error, but it still drops what was stored for alice.
    EXPECT_FALSE(f.vault.store("alice", ID, BEARER, T0 - 86'400));
    EXPECT_FALSE(fs::exists(f.vault.sidecar_path())) << "the earlier record went with it";
    // An issue time may run ahead of the clock by up to 300 seconds. At 301 the store returns
    // false and also removes the record written just before, which is why the load finds nothing.
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, T0 + 300));
    EXPECT_FALSE(f.vault.store("alice", ID, BEARER, T0 + 301));
    EXPECT_FALSE(f.vault.load("alice", ID));

    // Malformed input throws, unlike a stale bearer, which only returns false. Here the account id
    // has the right length but upper-case hex digits.
    EXPECT_EQ(message_of([&] { f.vault.store("alice", "ABCDEF0123456789ABCDEF0123456789", BEARER, T0); }),
              "credential identity is invalid");
    EXPECT_EQ(message_of([&] { f.vault.store(std::string(129, 'a'), ID, BEARER, T0); }),
              "credential identity is invalid");
    EXPECT_EQ(message_of([&] { f.vault.store("a\tb", ID, BEARER, T0); }), "credential identity is invalid");
    // One character shorter than BEARER, which has 43.
    EXPECT_EQ(message_of([&] { f.vault.store("alice", ID, std::string(42, 'a'), T0); }),
              "credential payload is invalid");
    // The same 301 seconds ahead that gave false for a bearer throws when it is the refresh
    // credential's issue time.
    EXPECT_EQ(message_of([&] { f.vault.store("alice", ID, BEARER, T0, REFRESH, T0 + 301); }),
              "credential payload is invalid");
    EXPECT_EQ(message_of([&] { f.vault.store("alice", ID, BEARER, 0); }), "credential payload is invalid");
}

TEST(CompatCredentialVault, ForeignBindingRemovesTheRecord) {
    Fixture f;
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, T0));
    ASSERT_TRUE(f.vault.store("bob", ID, BEARER, T0));
    // The mismatch returns nothing and deletes alice's record, so the right id fails afterwards
    // too. Bob's record in the same file is untouched.
    EXPECT_FALSE(f.vault.load("alice", OTHER_ID));
    EXPECT_FALSE(f.vault.load("alice", ID)) << "removed by the mismatch";
    EXPECT_TRUE(f.vault.load("bob", ID));

    // The store moved: the path fingerprint differs.
    fs::create_directory(f.dir / "moved");
    fs::rename(f.vault.sidecar_path(), f.dir / "moved" / "launcher-store.json.compat-credentials.v1");
    // Protector and clock are the ones that sealed the record, so the new path alone makes it
    // foreign. Bob's was the last record, so the file goes too.
    EncryptedCompatCredentialVault moved(f.dir / "moved" / "launcher-store.json", f.protector, f.clock);
    EXPECT_FALSE(moved.load("bob", ID));
    EXPECT_FALSE(fs::exists(moved.sidecar_path()));
}

// Another program widened the key file's mode for a while: the key is
// refused, and the hunter's record waits for it rather than going.
TEST(CompatCredentialVault, AKeyThatCannotBeUsedForNowKeepsTheRecord) {
    TempDir dir;
    ManualClock clock;
    const fs::path key = dir / std::string(brackmoor::platform::CREDENTIAL_KEY_FILE_NAME);
    EncryptedCompatCredentialVault vault(dir / "launcher-store.json",
                                         std::make_shared<brackmoor::platform::KeyFileCredentialProtector>(key), clock);
    ASSERT_TRUE(vault.store("alice", ID, BEARER, T0, REFRESH, T0));
    // The test does not create the key file itself; it must exist once store has returned, because
    // fs::permissions throws on a missing path.
    fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
    // An exception rather than an empty result lets the caller tell a key that is unusable for now
    // from an account with no record.
    EXPECT_THROW((void)vault.load("alice", ID), brackmoor::launcher::CompatCredentialVaultUnavailableError);
    fs::permissions(key, fs::perms::others_read, fs::perm_options::remove);
    const auto loaded = vault.load("alice", ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("refresh_token").as_string(), REFRESH);
}

// A sidecar its owner cannot read (mode 000; root is held to it too) may
// hold live device credentials: it is never healed by removal or replaced,
// nothing is decided on it, and it reads again once its mode is given back.
TEST(CompatCredentialVault, AnUnreadableSidecarIsKeptAsItIs) {
    Fixture f;
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, T0, REFRESH, T0));
    EXPECT_EQ(f.vault.holds_device_record(), std::optional<bool>(true));
    const std::string bytes = read_all(f.vault.sidecar_path());
    fs::permissions(f.vault.sidecar_path(), fs::perms::none);
    EXPECT_THROW((void)f.vault.load("alice", ID), brackmoor::launcher::CompatCredentialVaultUnavailableError);
    // Bob has no record here, yet his store is refused as well: writing it would replace a file
    // whose other records cannot be read and carried over.
    EXPECT_THROW((void)f.vault.store("bob", ID, BEARER, T0), brackmoor::launcher::CompatCredentialVaultUnavailableError);
    EXPECT_THROW(f.vault.delete_record("alice"), brackmoor::launcher::CompatCredentialVaultUnavailableError);
    // The answer has three states: with the file unreadable it is unknown, which must not be taken
    // for false.
    EXPECT_EQ(f.vault.holds_device_record(), std::nullopt);
    EXPECT_FALSE(f.vault.readable_now());
    EXPECT_EQ(read_all(f.vault.sidecar_path()), bytes);
    // Without an option fs::permissions replaces the whole mode, so this gives back exactly 0600.
    fs::permissions(f.vault.sidecar_path(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(f.vault.readable_now());
    const auto loaded = f.vault.load("alice", ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("refresh_token").as_string(), REFRESH);
}

TEST(CompatCredentialVault, BadSidecarsHealOnNextAccess) {
    const std::string record = R"({"blob":"AAAA","issued":)" + std::to_string(T0) + R"(,"expires":)" +
                               std::to_string(T0 + 86'400) + "}";
    std::string many = R"({"schema":1,"records":{)";
    // 64 upper-case hex digits and the terminating null need 65 bytes; i = 10 gives 63 zeros and
    // then A. A record of this shape is accepted under an upper-case key further down, so the
    // count of 1025 is what makes this document bad.
    for (int i = 0; i < 1025; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064X", i);
        many += std::string(i ? "," : "") + "\"" + key + "\":" + record;
    }
    many += "}}";
    // Each document must be refused as a whole: a repeated key, a number beyond the range of a
    // double, a boolean that must not pass for 1, missing records, and too many of them.
    const std::string bad_documents[] = {
        R"({"schema":1,"records":{},"records":{}})",
        R"({"schema":1,"records":{"x":1e999}})",
        R"({"schema":true,"records":{}})",
        R"({"schema":1})",
        many,
    };
    for (const std::string& bad : bad_documents) {
        Fixture f;
        write_all(f.vault.sidecar_path(), bad);
        EXPECT_FALSE(f.vault.load("alice", ID));
        EXPECT_FALSE(fs::exists(f.vault.sidecar_path())) << bad.substr(0, 60);
    }

    // One bad record among good ones: rewritten without it.
    Fixture f;
    ASSERT_TRUE(f.vault.store("alice", ID, BEARER, T0));
    json::Value document = json::parse(read_all(f.vault.sidecar_path()));
    document.at("records").as_object().insert_or_assign(std::string(64, 'B'), json::parse(record).as_object());
    // The same record as under the B key, but this key is in lower case, which is enough to drop
    // it.
    document.at("records").as_object().insert_or_assign(std::string(64, 'c'), json::parse(record).as_object());
    // Here the key is well formed, so the record's content is what gets it dropped. Of four
    // records, alice's and the B one remain.
    document.at("records").as_object().insert_or_assign(
        std::string(64, 'D'), json::parse(R"({"blob":"AAA=","issued":5,"expires":6})").as_object());
    write_all(f.vault.sidecar_path(), json::write(document, {}));
    EXPECT_TRUE(f.vault.load("alice", ID));
    const json::Value healed = json::parse(read_all(f.vault.sidecar_path()));
    EXPECT_EQ(healed.at("records").as_object().size(), 2u) << "the well-formed foreign record stays";
}

TEST(CompatCredentialVault, LinkedSidecarOrAncestorStays) {
    {
        Fixture f;
        write_all(f.dir / "elsewhere", "{}");
        fs::create_symlink(f.dir / "elsewhere", f.vault.sidecar_path());
        EXPECT_EQ(message_of([&] { f.vault.store("alice", ID, BEARER, T0); }), "credential sidecar path is unsafe");
        // Load finds nothing but leaves the link where it is, unlike a malformed file, which it
        // would delete. The target's unchanged bytes show that nothing was written through the
        // link.
        EXPECT_FALSE(f.vault.load("alice", ID));
        EXPECT_TRUE(fs::is_symlink(f.vault.sidecar_path()));
        EXPECT_EQ(read_all(f.dir / "elsewhere"), "{}");
        // No record written now would be kept: told apart from bytes that
        // are no sidecar, which the next access heals.
        EXPECT_FALSE(f.vault.readable_now());
        fs::remove(f.vault.sidecar_path());
        fs::create_directory(f.vault.sidecar_path());
        EXPECT_FALSE(f.vault.readable_now());
        fs::remove(f.vault.sidecar_path());
        write_all(f.vault.sidecar_path(), "no sidecar");
        EXPECT_TRUE(f.vault.readable_now());
    }
    {
        TempDir dir;
        ManualClock clock;
        fs::create_directory(dir / "real");
        fs::create_directory_symlink(dir / "real", dir / "state");
        EncryptedCompatCredentialVault vault(dir / "state" / "launcher-store.json",
                                             std::make_shared<InProcessCredentialProtector>(), clock);
        // Made before the link resolved: the vault holds the real path, so
        // the link placed into the chain afterwards is what it must refuse.
        fs::remove(dir / "state");
        fs::create_directory(dir / "real2");
        EncryptedCompatCredentialVault later(dir / "chain" / "launcher-store.json",
                                             std::make_shared<InProcessCredentialProtector>(), clock);
        fs::create_directory_symlink(dir / "real2", dir / "chain");
        EXPECT_EQ(message_of([&] { later.store("alice", ID, BEARER, T0); }), "credential sidecar path is unsafe");
        EXPECT_FALSE(later.load("alice", ID));
        EXPECT_FALSE(later.readable_now());
        // Neither the refused store nor the load left anything behind the link.
        EXPECT_TRUE(fs::is_empty(dir / "real2"));
    }
}

// A link at the store's own name is not followed, as the store never
// follows it: the sidecar stays in the folder, bound to the folder's name,
// and what the link names, outside, is never touched. Once the link gives
// way to the file, the records written meanwhile still read.
TEST(CompatCredentialVault, ALinkAtTheStorePathIsNotFollowed) {
    TempDir dir;
    ManualClock clock;
    const auto protector = std::make_shared<InProcessCredentialProtector>();
    fs::create_directory(dir / "folder");
    fs::create_directory(dir / "outside");
    write_all(dir / "outside" / "store.json", "{}");
    // Only the folder is resolved, so links in the temporary directory's own path cannot upset the
    // comparison below. The file name is added afterwards and stays unresolved.
    const fs::path store = fs::canonical(dir / "folder") / "launcher-store.json";
    fs::create_symlink(dir / "outside" / "store.json", store);
    EncryptedCompatCredentialVault linked(store, protector, clock);
    EXPECT_EQ(linked.sidecar_path(), store.parent_path() / "launcher-store.json.compat-credentials.v1");
    ASSERT_TRUE(linked.store("alice", ID, BEARER, T0, REFRESH, T0));
    EXPECT_TRUE(fs::exists(linked.sidecar_path()));
    // The one entry is store.json itself, so no sidecar was written beside the link's target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);

    // This removes the link, not its target, which the rename then puts under the same name.
    fs::remove(store);
    fs::rename(dir / "outside" / "store.json", store);
    EncryptedCompatCredentialVault after(store, protector, clock);
    // An equal fingerprint, together with the shared protector, is what lets the second vault open
    // the first one's record.
    EXPECT_EQ(after.path_fingerprint(), linked.path_fingerprint());
    const auto loaded = after.load("alice", ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("refresh_token"), json::Value(REFRESH));
}

}  // namespace
