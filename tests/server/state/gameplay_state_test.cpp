// The gameplay-state document on real files: reading, migration, the size
// ceiling, strict JSON, commits, writers, ownership in one process, the byte
// form against Python's json module, and concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/inventory_domain.hpp"
#include "state_test_support.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::state {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::TempDir;
using brackmoor::testing::read_all;
using brackmoor::testing::write_all;
using json::Array;
using json::Object;
using json::Value;
using testing::FINGERPRINT;
using testing::J;
using testing::message_of;

// Reads the number out of a copy of the document in memory, so it says nothing about the file.
// Tests that care about the disk open a second GameplayState on the path or parse the file's text.
std::int64_t revision_of(const GameplayState& s) { return s.document_snapshot().at("revision").as_int64(); }

// Pastes raw JSON text together instead of building a Value, so callers can produce documents no
// writer would emit. The revision is a string for that reason: "Infinity", "1.0" and "true" go in
// as they stand. The extra text lands just before the closing brace and must bring its own leading
// comma. There is no documentEpoch unless extra supplies one.
std::string document_text(const std::string& domains, const std::string& revision = "0",
                          const std::string& fingerprint = FINGERPRINT, const std::string& extra = "") {
    return R"({"schemaVersion":2,"subjectFingerprint":")" + fingerprint + R"(","revision":)" + revision +
           R"(,"domains":)" + domains + extra + "}";
}

const std::string EMPTY_INVENTORY = R"({"schemaVersion":2,"mapping":[],"clonedItems":[]})";

// Looks at the folder itself, not below it, and matches on the last extension, so
// "a.json.owner.tmp" counts too. An empty result after a commit, refused or not, shows that no
// half-written file was left behind.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(GameplayState, MissingDocumentIsRevisionZeroAndWritesNothing) {
    TempDir dir;
    const fs::path path = dir / "sub" / "a.json";
    GameplayState state(path, FINGERPRINT);
    Value fresh = state.document_snapshot();
    ASSERT_TRUE(fresh.as_object().contains("documentEpoch"));  // drawn now, written by the first commit
    // The epoch differs from one new document to the next, so it has to go before the rest can be
    // compared with fixed text.
    fresh.as_object().erase("documentEpoch");
    EXPECT_EQ(fresh, J(document_text(R"({"inventory":)" + EMPTY_INVENTORY + "}")));
    EXPECT_EQ(state.world_items_snapshot(), empty_world_items_domain());
    EXPECT_TRUE(state.testing_grant_snapshot().is_null());
    // Opening a document must not even create its parent folder; the commit below is what has to
    // make "sub".
    EXPECT_FALSE(fs::exists(dir / "sub"));

    state.replace_inventory(J(R"([{"item_guid":5,"slot_id":1}])"), J("[]"));
    EXPECT_EQ(revision_of(state), 1);
    // The second object has nothing but the file to read, so equality covers the whole round trip,
    // including the epoch that was drawn in memory before the first write.
    EXPECT_EQ(GameplayState(path, FINGERPRINT).document_snapshot(), state.document_snapshot());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Snapshots are copies.
    Value copy = state.inventory_snapshot();
    copy.at("mapping").as_array().clear();
    EXPECT_EQ(state.snapshot().at("mapping").as_array().size(), 1u);
}

TEST(GameplayState, VersionOneDocumentMigratesAndKeepsItsTextUntilTheFirstCommit) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // A version-one file is the bare inventory domain at the top level, with no fingerprint,
    // revision or domains around it. Loading wraps it in memory and starts it at revision 0.
    const std::string legacy = R"({"schemaVersion":1,"mapping":[{"item_guid":7,"slot_id":3}],"clonedItems":[]})";
    write_all(path, legacy);
    GameplayState state(path, FINGERPRINT);
    EXPECT_EQ(revision_of(state), 0);
    EXPECT_EQ(state.inventory_snapshot(), J(R"({"schemaVersion":2,"mapping":[{"item_guid":7,"slot_id":3}],"clonedItems":[]})"));
    EXPECT_EQ(read_all(path), legacy);

    // The change is to world items on purpose: the old mapping must still turn up in the file,
    // which shows that a commit writes the whole document and not just the domain it changed.
    state.apply_world_item_patches(J(R"([{"guid":7,"reserveId":1}])"));
    const Value written = J(read_all(path));
    EXPECT_EQ(written.at("schemaVersion"), Value(2));
    EXPECT_EQ(written.at("revision"), Value(1));
    EXPECT_EQ(written.at("domains").at("inventory").at("mapping"), J(R"([{"item_guid":7,"slot_id":3}])"));

    write_all(path, R"({"schemaVersion":1,"mapping":[],"clonedItems":[],"x":1})");
    EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState(path, FINGERPRINT); }),
              "gameplay state has an unsupported legacy shape");
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so migration applies the
    // same GUID limit as a current document instead of letting old values through.
    write_all(path, R"({"schemaVersion":1,"mapping":[{"item_guid":2147483648,"slot_id":3}],"clonedItems":[]})");
    EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState(path, FINGERPRINT); }),
              "inventory mapping entry has an invalid item GUID");
}

TEST(GameplayState, StrictReadingRefusesEveryDefectWithItsSentence) {
    const std::string inv = R"({"inventory":)" + EMPTY_INVENTORY + "}";
    // A well-formed fingerprint of 64 hex digits, so it passes the format check and fails on the
    // comparison with the caller's, unlike "xyz", which fails on the format.
    const std::string other(64, 'B');
    struct Case {
        std::string text;
        std::string message;
    };
    // Many rows are things a lenient parser lets pass: a repeated key, NaN, Infinity, a trailing
    // comma, a byte order mark. The byte 0xff is not valid UTF-8 and has a sentence of its own.
    // 9223372036854775808 is 2^63, one past the signed 64-bit range. The version 3 row also has
    // empty domains, refused with another sentence elsewhere, so the version is checked first. The
    // bad epochs are upper case, 31 digits long, and a number.
    const Case cases[] = {
        {document_text(R"({"inventory":{"schemaVersion":2,"mapping":[{"item_guid":1,"item_guid":1,"slot_id":0}],"clonedItems":[]}})"),
         "gameplay state is not valid JSON"},
        {document_text(inv, "0", FINGERPRINT, R"(,"revision":0)"), "gameplay state is not valid JSON"},
        {document_text(R"({"inventory":)" + EMPTY_INVENTORY + R"(,"worldItems":{"schemaVersion":1,"items":{"1":{"metadata":{"a":NaN}}}}})"),
         "gameplay state is not valid JSON"},
        {document_text(inv, "Infinity"), "gameplay state is not valid JSON"},
        {document_text(inv) + ",", "gameplay state is not valid JSON"},
        {"\xEF\xBB\xBF" + document_text(inv), "gameplay state is not valid JSON"},
        {document_text(R"({"inventory":)" + EMPTY_INVENTORY + R"(,"worldItems":{"schemaVersion":1,"items":{"1":{"metadata":{"a":")" + "\xff" + R"("}}}}})"),
         "gameplay state could not be read"},
        {document_text(inv, "0", FINGERPRINT, R"(,"extra":1)"), "gameplay state has an unsupported shape"},
        {"[]", "gameplay state has an unsupported shape"},
        {R"({"schemaVersion":3,"subjectFingerprint":"","revision":0,"domains":{}})", "gameplay state has an unsupported schema version"},
        {document_text(inv, "0", "xyz"), "gameplay state has an invalid subject fingerprint"},
        {document_text(inv, "0", other), "gameplay state belongs to a different account subject"},
        {document_text(inv, "-1"), "gameplay state has an invalid revision"},
        {document_text(inv, "1.0"), "gameplay state has an invalid revision"},
        {document_text(inv, "true"), "gameplay state has an invalid revision"},
        {document_text(inv, "9223372036854775808"), "gameplay state has an invalid revision"},
        {document_text("{}"), "gameplay state contains unsupported domains"},
        {document_text(R"({"inventory":)" + EMPTY_INVENTORY + R"(,"weather":{}})"), "gameplay state contains unsupported domains"},
        {document_text(R"({"inventory":)" + EMPTY_INVENTORY + R"(,"trophyLodges":{}})"), "trophy lodge state has an unsupported shape"},
        {document_text(R"({"inventory":{"schemaVersion":2,"mapping":[],"clonedItems":[1]}})"), "non-empty cloned inventory items are not supported"},
        {document_text(inv, "0", FINGERPRINT, R"(,"documentEpoch":"0123456789ABCDEF0123456789ABCDEF")"),
         "gameplay state has an invalid document epoch"},
        {document_text(inv, "0", FINGERPRINT, R"(,"documentEpoch":"0123456789abcdef0123456789abcde")"),
         "gameplay state has an invalid document epoch"},
        {document_text(inv, "0", FINGERPRINT, R"(,"documentEpoch":1)"), "gameplay state has an invalid document epoch"},
    };
    TempDir dir;
    const fs::path path = dir / "a.json";
    for (const auto& c : cases) {
        write_all(path, c.text);
        EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState(path, FINGERPRINT); }), c.message) << c.text;
        // A refused file keeps its bytes: reading neither repairs nor replaces it.
        EXPECT_EQ(read_all(path), c.text);
    }
    EXPECT_THROW(GameplayState(path, "abc"), InvalidValueError);
    write_all(path, document_text(inv, "0", other));
    // The same refusal as in the table, where it is caught as InvalidValueError; here its own type
    // is checked, so a caller can tell a wrong account from a damaged file.
    EXPECT_THROW(GameplayState(path, FINGERPRINT), StateSubjectMismatchError);
}

// The epoch is drawn with the document and written by its first commit; a
// document made again after the old one was deleted draws another, while
// a document written before epochs keeps having none.
TEST(GameplayState, DocumentEpochIsDrawnOnceAtCreation) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    std::string first;
    {
        GameplayState state(path, FINGERPRINT);
        ASSERT_TRUE(state.document_epoch());
        first = *state.document_epoch();
        // 32 lower-case hex digits, which is 128 bits. The strict reader refuses upper case and
        // other lengths, so a drawn epoch of another form could not be read back.
        EXPECT_TRUE(crypto::is_hex(first, 32, crypto::HexCase::lower));
        state.replace_inventory(J("[]"), J("[]"));
        // The first commit writes the epoch; this second one shows that later commits carry it
        // along and do not draw again.
        state.replace_inventory(J(R"([{"item_guid":5,"slot_id":1}])"), J("[]"));
        EXPECT_EQ(state.document_epoch(), first);
        EXPECT_EQ(J(read_all(path)).at("documentEpoch"), Value(first));
    }
    EXPECT_EQ(GameplayState(path, FINGERPRINT).document_epoch(), first);
    // Done between the two blocks, when no GameplayState for this path is alive, so the next one
    // starts from a missing file.
    fs::remove(path);
    {
        GameplayState state(path, FINGERPRINT);
        state.replace_inventory(J("[]"), J("[]"));
        ASSERT_TRUE(state.document_epoch());
        EXPECT_NE(*state.document_epoch(), first);
    }
    write_all(path, document_text(R"({"inventory":)" + EMPTY_INVENTORY + "}", "3"));
    GameplayState legacy(path, FINGERPRINT);
    EXPECT_FALSE(legacy.document_epoch());
    legacy.replace_inventory(J(R"([{"item_guid":5,"slot_id":1}])"), J("[]"));
    EXPECT_FALSE(legacy.document_epoch());
    EXPECT_FALSE(J(read_all(path)).as_object().contains("documentEpoch"));
}

TEST(GameplayState, LowerCaseFingerprintIsWrittenBackInUpperCase) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // The same digits as the caller's fingerprint in the other case. The two must count as the
    // same subject, or the constructor would throw the mismatch error.
    const std::string lower(64, 'c');
    write_all(path, document_text(R"({"inventory":)" + EMPTY_INVENTORY + "}", "41", lower));
    GameplayState state(path, std::string(64, 'C'));
    EXPECT_EQ(revision_of(state), 41);
    // Empty lists over an empty inventory still make a commit, because replace_inventory does not
    // compare first. That is what takes the revision from 41 to 42 and rewrites the fingerprint.
    state.replace_inventory(J("[]"), J("[]"));
    EXPECT_EQ(J(read_all(path)).at("subjectFingerprint"), Value(std::string(64, 'C')));
    EXPECT_EQ(J(read_all(path)).at("revision"), Value(42));
}

// A world-items domain whose document (at `revision`, with `epoch`) is
// exactly `bytes` long.
Value world_items_filling(std::size_t bytes, std::int64_t revision, const std::string& epoch) {
    // Measures by writing the whole document out, so indentation, punctuation, the epoch and the
    // digits of the revision all count. The caller must therefore pass the revision the commit
    // will write, not the one the state has now.
    auto size_with = [&](const Value& items) {
        Value doc = J(document_text(R"({"inventory":)" + EMPTY_INVENTORY + "}", std::to_string(revision), FINGERPRINT,
                                    R"(,"documentEpoch":")" + epoch + "\""));
        doc.at("domains").as_object().insert_or_assign("worldItems", Value(Object{{"schemaVersion", 1}, {"items", items}}));
        return json::to_document_json(doc).size();
    };
    // The letter x takes one byte and is never escaped, so n more characters make the document
    // exactly n bytes longer. The padding below depends on that.
    auto entry = [](std::size_t length) { return Value(Object{{"metadata", Value(Object{{"t", std::string(length, 'x')}})}}); };
    Object one;
    one.insert_or_assign("1", entry(400));
    const std::size_t base = size_with(Value(Object{}));
    // The 2 covers keys of two and three digits. An item takes more than 400 bytes, so a
    // 65536-byte document has fewer than 164 of them and no key reaches four digits.
    const std::size_t per_item = size_with(Value(one)) - base + 2;  // digits of larger keys, bounded above
    Object items;
    for (std::size_t i = 1; i <= (bytes - base) / per_item; ++i) items.insert_or_assign(std::to_string(i), entry(400));
    // The subtraction is unsigned, so the items must not already exceed the target. Rounding the
    // cost per item up and the item count down keeps them below it.
    std::size_t missing = bytes - size_with(Value(items));
    for (auto& [key, value] : items) {
        // Spreads the shortfall over the items, so no text grows past 400 + 112 = 512 characters.
        // With 300 bytes missing, the first three items visited take 112, 112 and 76, and the loop
        // stops.
        const std::size_t add = std::min<std::size_t>(missing, 112);
        value = entry(400 + add);
        missing -= add;
        if (missing == 0) break;
    }
    return Value(Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}});
}

TEST(GameplayState, CeilingHoldsOnWritingAndReading) {
    // Exact boundaries through a small ceiling; the default is checked once.
    constexpr std::size_t CEILING = 65536;
    // 67108864 is 64 * 1024 * 1024, or 64 MiB; the small ceiling above is 64 KiB, which keeps the
    // exact-size documents cheap to build.
    EXPECT_EQ(MAX_GAMEPLAY_STATE_BYTES, 67108864U);
    TempDir dir;
    const fs::path path = dir / "a.json";
    EXPECT_EQ(GameplayState(path, FINGERPRINT).max_document_bytes(), MAX_GAMEPLAY_STATE_BYTES);
    GameplayState state(path, FINGERPRINT, CEILING);
    // A commit of exactly the ceiling is written.
    const std::string epoch = *state.document_epoch();
    // The state is at revision 0, but the filler is built for revision 1, the number this commit
    // writes. The oversized one below uses 2 for the same reason.
    state.commit_domains({{"worldItems", world_items_filling(CEILING, 1, epoch)}});
    const std::string at_ceiling = read_all(path);
    ASSERT_EQ(at_ceiling.size(), CEILING);
    const Value before = state.document_snapshot();

    // One byte more: refused; file, memory and folder as they were.
    Value over = world_items_filling(CEILING + 1, 2, epoch);
    EXPECT_THROW(state.commit_domains({{"worldItems", over}}), GameplayStateTooLargeError);
    EXPECT_EQ(read_all(path), at_ceiling);
    EXPECT_EQ(state.document_snapshot(), before);
    EXPECT_TRUE(temporaries(dir.path()).empty());

    // Reading: the ceiling is read, one byte more is refused before parsing.
    EXPECT_EQ(GameplayState(path, FINGERPRINT, CEILING).document_snapshot(), before);
    // A trailing space is legal after a JSON document, so the size is the one thing that can be
    // wrong with this file.
    write_all(path, at_ceiling + " ");
    EXPECT_THROW(GameplayState(path, FINGERPRINT, CEILING), GameplayStateTooLargeError);
    // A run of opening braces is not JSON. Getting the size sentence and not the JSON one shows
    // that the length is checked before any parsing.
    write_all(path, std::string(CEILING + 1, '{'));
    EXPECT_EQ(message_of<InvalidValueError>([&] { GameplayState(path, FINGERPRINT, CEILING); }), "gameplay state is too large");

    // The ceiling is a setting.
    write_all(path, at_ceiling);
    EXPECT_THROW(GameplayState(path, FINGERPRINT, CEILING - 1), GameplayStateTooLargeError);
}

TEST(GameplayState, CommitRefusalsLeaveTheDocumentAlone) {
    TempDir dir;
    GameplayState state(dir / "a.json", FINGERPRINT);
    struct Case {
        std::map<std::string, Value> changes;
        const char* message;
    };
    // 4294967296 is 2^32. Declaring inventory schema 1 does not widen the GUID range by itself:
    // with no schema-1 testing grant in the document the value is refused.
    const Case cases[] = {
        {{}, "at least one gameplay domain change is required"},
        {{{"weather", J("{}")}}, "gameplay state contains an unsupported domain"},
        {{{"inventory", J(R"({"schemaVersion":2,"mapping":[],"clonedItems":[],"x":1})")}}, "inventory state has an unsupported shape"},
        {{{"inventory", J(R"({"schemaVersion":1,"mapping":[{"item_guid":4294967296,"slot_id":0}],"clonedItems":[]})")}},
         "inventory mapping entry has an invalid item GUID"},
        {{{"taxidermy", J("{}")}}, "taxidermy state has an unsupported shape"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { state.commit_domains(c.changes); }), c.message);
    }
    EXPECT_EQ(revision_of(state), 0);
    // A refused commit on a new document must not create the file either.
    EXPECT_FALSE(fs::exists(dir / "a.json"));

    // The last revision cannot be passed.
    write_all(dir / "b.json", document_text(R"({"inventory":)" + EMPTY_INVENTORY + "}", "9223372036854775807"));
    GameplayState full(dir / "b.json", FINGERPRINT);
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value. It loads, but the next
    // commit would need a number that does not fit, and it is refused instead of wrapping to a
    // negative revision.
    EXPECT_EQ(message_of<InvalidValueError>([&] { full.replace_inventory(J("[]"), J("[]")); }), "gameplay state revision is exhausted");
}

TEST(GameplayState, WritersCommitOnlyRealChanges) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState state(path, FINGERPRINT);

    // Empty saved mapping: only world items change.
    state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":7,"slot":5}])"));
    EXPECT_EQ(revision_of(state), 1);
    EXPECT_TRUE(state.inventory_snapshot().at("mapping").as_array().empty());
    // The same batch again changes nothing: no revision, no write.
    const std::string bytes = read_all(path);
    state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":7,"slot":5}])"));
    state.apply_world_item_patches(J(R"([{"guid":7,"slot":5}])"));
    EXPECT_EQ(revision_of(state), 1);
    // Comparing bytes as well as the revision catches a rewrite that would leave the number alone.
    EXPECT_EQ(read_all(path), bytes);

    // replace_inventory commits every time, even unchanged.
    state.replace_inventory(J(R"([{"item_guid":7,"slot_id":1}])"), J("[]"));
    state.replace_inventory(J(R"([{"item_guid":7,"slot_id":1}])"), J("[]"));
    // One commit from the patches and two from replace_inventory, the second with the same rows as
    // the first.
    EXPECT_EQ(revision_of(state), 3);

    // A saved mapping follows slot moves in the same commit; slot 23 does not.
    state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":7,"slot":4},{"guid":8,"slot":23,"position":{"x":1,"y":1,"z":1},"direction":{"x":0,"y":0,"z":1}}])"));
    EXPECT_EQ(revision_of(state), 4);
    // GUID 7 moves from slot 1 to 4 in its existing row. GUID 8 in slot 23 gets no row, yet it is
    // stored as the second world item.
    EXPECT_EQ(state.inventory_snapshot().at("mapping"), J(R"([{"item_guid":7,"slot_id":4}])"));
    EXPECT_EQ(state.world_items_snapshot().at("items").as_object().size(), 2u);

    // A refused batch changes nothing.
    EXPECT_THROW(state.apply_world_item_patches(J(R"([{"guid":9,"position":{"x":1,"y":1,"z":1}}])")), InvalidValueError);
    EXPECT_EQ(revision_of(state), 4);
}

std::string grant_text(int schema, const std::string& guid, char digest = 'B') {
    // Schema 2 differs in the inventory part, which has its own version and names a GUID
    // allocator. The item's GUID is a JSON string in both schemas, while the mapping uses numbers.
    const std::string inventory = schema == 2 ? R"({"schemaVersion":2,"guidAllocator":"positive-signed-int32-sha256-v2","items":)"
                                              : R"({"schemaVersion":1,"items":)";
    return R"({"schemaVersion":)" + std::to_string(schema) +
           R"(,"policy":{"schema":"brackmoor-veltane-new-account-testing-policy/v1","policyId":"p1","digestFormat":"sha256-canonical-json-v1","contentSha256":")" +
           std::string(64, digest) +
           R"("},"catalogue":{"schema":"brackmoor-veltane-testing-grant-catalogue/v1","digestFormat":"sha256-canonical-json-v1","contentSha256":")" +
           std::string(64, 'C') + R"("},"inventory":)" + inventory + R"([{"guid":")" + guid +
           R"(","item_id":3,"metadata":{},"slot":0,"units":null}]}})";
}

TEST(GameplayState, TestingGrantIsStoredOnceAndMigratedExactlyOnce) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    // 9007199254740991 is 2^53 - 1, far above the signed 32-bit limit of 2147483647. A document
    // may hold such a GUID as long as its grant is schema 1.
    const Value legacy = J(grant_text(1, "9007199254740991"));
    const Value replacement = J(grant_text(2, "12"));
    // An older document: schema-1 grant, wide GUIDs allowed in inventory and world items.
    write_all(path, document_text(
                         R"({"inventory":{"schemaVersion":1,"mapping":[{"item_guid":9007199254740991,"slot_id":1}],"clonedItems":[]},)"
                         R"("worldItems":{"schemaVersion":1,"items":{"9007199254740991":{"slot":2}}},)"
                         R"("feederRefills":{"schemaVersion":1,"feeders":{"5":{"itemId":1,"baitAmount":3}},"sources":{}},)"
                         R"("testingGrant":)" + grant_text(1, "9007199254740991") + "}"));
    GameplayState state(path, FINGERPRINT);
    EXPECT_EQ(state.inventory_snapshot().at("schemaVersion"), Value(1));
    // False means the same grant is already stored and nothing was committed. A different grant
    // throws, so an existing one is never silently replaced here.
    EXPECT_FALSE(state.initialize_testing_grant(legacy));
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.initialize_testing_grant(replacement); }),
              "gameplay state has a different testing grant policy");
    // World-item writers work without the legacy allowance.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.apply_world_item_patches_with_inventory_sync(J(R"([{"guid":1,"slot":1}])")); }),
              "world-item mutation has an invalid item GUID");
    // The arguments are swapped: migration goes from schema 1 to schema 2 and not back. The next
    // check has the right versions but names an old grant with GUID "5", which is not the stored
    // one.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.migrate_testing_grant(replacement, legacy); }),
              "testing grant migration versions are invalid");
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.migrate_testing_grant(J(grant_text(1, "5")), replacement); }),
              "gameplay state testing grant cannot be migrated");
    // Replacing the grant alone would drop the legacy allowance: the wide
    // GUIDs kept under it are checked again and refused.
    EXPECT_EQ(message_of<InvalidValueError>([&] { state.commit_domains({{"testingGrant", replacement}}); }),
              "inventory mapping entry has an invalid item GUID");
    EXPECT_EQ(revision_of(state), 0);
    EXPECT_EQ(state.testing_grant_snapshot(), legacy);

    // Swaps the grant and empties inventory, world items and feeder refills under a single
    // revision. No wide GUID is left for the stricter rules to refuse, which is where the plain
    // commit above failed.
    EXPECT_TRUE(state.migrate_testing_grant(legacy, replacement));
    EXPECT_EQ(revision_of(state), 1);
    EXPECT_EQ(state.testing_grant_snapshot(), replacement);
    EXPECT_EQ(state.inventory_snapshot(), empty_inventory_domain());
    EXPECT_EQ(state.world_items_snapshot(), empty_world_items_domain());
    EXPECT_TRUE(state.feeder_refills_snapshot().at("feeders").as_object().empty());
    // Running the migration again finds the replacement in place and returns false, so a caller
    // may repeat it without adding a revision.
    EXPECT_FALSE(state.migrate_testing_grant(legacy, replacement));
    EXPECT_EQ(revision_of(state), 1);

    // A fresh document takes its grant once.
    GameplayState fresh(dir / "b.json", FINGERPRINT);
    EXPECT_EQ(message_of<InvalidValueError>([&] { fresh.migrate_testing_grant(legacy, replacement); }),
              "gameplay state testing grant cannot be migrated");
    EXPECT_TRUE(fresh.initialize_testing_grant(replacement));
    EXPECT_FALSE(fresh.initialize_testing_grant(replacement));
    // The digest 'D' is the one difference from the stored grant, and it is enough to make it
    // another policy.
    EXPECT_THROW(fresh.initialize_testing_grant(J(grant_text(2, "12", 'D'))), InvalidValueError);
    EXPECT_EQ(revision_of(fresh), 1);
    // Under a schema-2 grant the wide GUIDs are refused again.
    EXPECT_THROW(fresh.apply_world_item_patches(J(R"([{"guid":2147483648,"slot":1}])")), InvalidValueError);
}

TEST(GameplayState, DocumentBytesMatchPythonJson) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState state(path, FINGERPRINT);
    // The numbers cover the spellings where writers tend to differ: 1.0 keeps its fraction,
    // 100000000000.0 is written in full, 1e-05 has a two-digit exponent, -0.0 keeps its sign, and
    // the integer is the lowest signed 64-bit value.
    state.apply_world_item_patches(J(R"([{"guid":3,"slot":1,"metadata":{"name":"Élan 日本 🦌","q":"say \"hi\" \\ /","one":1.0,"big":100000000000.0,"small":1e-05,"neg":-0.0,"i":-9223372036854775808,"z":null,"t":true}}])"));
    state.replace_inventory(J(R"([{"item_guid":3,"slot_id":1},{"item_guid":1,"slot_id":0}])"), J("[]"));
    // Control characters (the metadata rule keeps them out of world items)
    // and an integer beyond 64 bits go through the same named writer.
    Value extra = state.document_snapshot();
    extra.as_object().insert_or_assign("x", J(R"({"ctl":"\u0001\u001f\n\t\b\f\r\u007f","e16":1e16,"e":[1e-05,1.0,0.1],"huge":123456789012345678901234567890,"a":[],"o":{}})"));
    write_all(dir / "extra.json", json::to_document_json(extra));

    for (const fs::path& file : {path, dir / "extra.json"}) {
        const fs::path out = dir / "python.out";
        // Needs python3 on the path. Python loads the file and dumps it with two-space indent,
        // sorted keys and raw non-ASCII text, plus a final newline; the file must already equal
        // that output.
        const std::string command =
            "python3 -c 'import json,sys; d=json.load(sys.stdin); "
            "sys.stdout.write(json.dumps(d, indent=2, sort_keys=True, ensure_ascii=False)+\"\\n\")' < '" +
            file.string() + "' > '" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_all(file), read_all(out)) << file;
    }
}

TEST(GameplayState, OwnershipInOneProcess) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState first(path, FINGERPRINT);
    first.acquire_ownership();
    first.acquire_ownership();  // already owning: nothing happens
    struct stat st {};
    ASSERT_EQ(::stat(first.ownership_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The marker holds a single zero byte. The length is given explicitly because a plain literal
    // would end at the zero and compare as empty.
    EXPECT_EQ(read_all(first.ownership_path()), std::string(1, '\0'));

    GameplayState second(path, FINGERPRINT);
    // Both objects live in one process, so the claim belongs to the object, not to the process.
    EXPECT_EQ(message_of<StateOwnershipError>([&] { second.acquire_ownership(); }),
              "gameplay state is already owned by another server");
    first.close();
    first.close();
    EXPECT_TRUE(fs::exists(first.ownership_path()));  // the marker stays

    // A non-empty marker is left as it is.
    write_all(second.ownership_path(), "keep");
    // Succeeds although the marker file is still there: what counts is whether an owner holds it,
    // not whether the file exists.
    EXPECT_NO_THROW(second.acquire_ownership());
    EXPECT_EQ(read_all(second.ownership_path()), "keep");
}

// The owner's one temporary name never outlives an owner: a new owner
// removes what a dead writer left, and an owner removes it when it closes.
TEST(GameplayState, NoOwnerTemporaryOutlivesItsOwner) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    const fs::path temp = dir / "a.json.owner.tmp";
    write_all(temp, "");
    GameplayState state(path, FINGERPRINT);
    state.acquire_ownership();
    EXPECT_FALSE(fs::exists(temp));
    state.apply_world_item_patches(J(R"([{"guid":1,"slot":1}])"));
    // Planted while the state owns the document, after a commit, so it is close() that has to
    // remove it and not the clean-up at acquisition.
    write_all(temp, "");
    state.close();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(revision_of(GameplayState(path, FINGERPRINT)), 1);
}

TEST(GameplayState, OwnershipReadsWhatAPreviousOwnerWrote) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState late(path, FINGERPRINT);  // reads revision 0
    {
        // The inner block ends ownership through the destructor, without close(). If it did not,
        // the acquisition below would be refused.
        GameplayState owner(path, FINGERPRINT);
        owner.acquire_ownership();
        owner.apply_world_item_patches(J(R"([{"guid":1,"slot":1}])"));
    }
    late.acquire_ownership();
    // Acquiring reads the file again. Without that, the next commit would build on the stale
    // revision 0 and drop GUID 1, and the final count would be one instead of two.
    EXPECT_EQ(revision_of(late), 1);
    late.apply_world_item_patches(J(R"([{"guid":2,"slot":2}])"));
    EXPECT_EQ(GameplayState(path, FINGERPRINT).world_items_snapshot().at("items").as_object().size(), 2u);
}

TEST(GameplayState, ConcurrentWritersEachLandUnderTheirOwnRevision) {
    TempDir dir;
    const fs::path path = dir / "a.json";
    GameplayState state(path, FINGERPRINT);
    // The mapping must not be empty, since the sync adds no rows to an empty one. GUID 1000 in
    // slot 0 stays clear of the workers, which use GUIDs 1 to 16 and slots 2 to 17.
    state.replace_inventory(J(R"([{"item_guid":1000,"slot_id":0}])"), J("[]"));
    constexpr int threads = 16;
    {
        // A jthread joins when it is destroyed, so the end of this block waits for every worker
        // before the file is read.
        std::vector<std::jthread> workers;
        for (int i = 1; i <= threads; ++i) {
            workers.emplace_back([&state, i] {
                Array batch{Value(Object{{"guid", i}, {"slot", 1 + i % 20}})};
                state.apply_world_item_patches_with_inventory_sync(Value(std::move(batch)));
            });
        }
    }
    const Value doc = GameplayState(path, FINGERPRINT).document_snapshot();
    // The seeding commit plus 16 workers gives 17. A lost update would show as a lower revision or
    // a missing item, and the mapping likewise has the seeded row plus one per worker.
    EXPECT_EQ(doc.at("revision"), Value(threads + 1));
    EXPECT_EQ(doc.at("domains").at("worldItems").at("items").as_object().size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(doc.at("domains").at("inventory").at("mapping").as_array().size(), static_cast<std::size_t>(threads + 1));
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace brackmoor::server::state
