// The testing policy file and its pin, the seed domain and its GUIDs, the
// grant's resolution over a real gameplay-state file, the binding and the
// demo data end to end (library and command).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "common/json_oracle.hpp"
#include "server/app/testing_policy_command.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "server/state/gameplay_state.hpp"
#include "testing_policy_support.hpp"

namespace brackmoor::server::launch {
namespace {

using namespace testing_support;
using json::Array;
using json::Object;
using json::Value;

// Binary mode keeps the bytes exactly as given, which matters because size, byte-order mark and
// digest are all under test. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next load sees the whole file. An existing file is replaced.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- NewAccountTestingPolicy ------------------------------------------------

TEST(NewAccountTestingPolicy, ReorderedAndReindentedPolicyKeepsThePythonPin) {
    brackmoor::testing::TempDir dir;
    // The argument becomes the catalogue digest inside the document, so the same 64 letters must
    // come back from catalogue_sha256() after loading.
    const Value doc = policy_document(std::string(64, 'A'));
    // Reindented and with every object's members reversed.
    const std::string script = R"(
import hashlib, json, sys
p = json.load(open(sys.argv[1], encoding="utf-8"))
def rev(v):
    return {k: rev(v[k]) for k in reversed(list(v))} if isinstance(v, dict) else v
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(rev(p), indent=7))
print(hashlib.sha256(json.dumps(p, sort_keys=True, separators=(",",":"), ensure_ascii=False).encode()).hexdigest().upper())
)";
    // The helper hands the document to the script as a file in argv[1]; argv[2] is the path the
    // script writes the rearranged policy to. The printed pin is hashed from the sorted, compact
    // form, so it depends on neither member order nor indentation.
    const auto pin = brackmoor::testing::run_python(script, json::to_answer_json(doc), (dir / "p.json").string());
    ASSERT_EQ(pin.size(), 1u);
    // The file on disk has different bytes from the hashed text. Loading succeeds because the
    // loader digests the canonical form of the parsed document; a digest of the raw file would not
    // match this pin.
    const NewAccountTestingPolicy policy = load_new_account_testing_policy(dir / "p.json", pin[0]);
    EXPECT_EQ(policy.content_sha256(), pin[0]);
    EXPECT_EQ(policy.catalogue_sha256(), std::string(64, 'A'));
    EXPECT_EQ(policy.reference().policy_id(), "testing.demo-v1");
    EXPECT_EQ(policy.to_string(), "NewAccountTestingPolicy(<validated>)");
    // The C++ digest of the untouched document must equal the Python one, since the tests below
    // take their pins from this function.
    EXPECT_EQ(testing_policy_digest(doc), pin[0]);
}

// Each row pairs file bytes and a pin with the exact refusal text. Most altered documents are
// still loaded with the good document's pin, so their messages also fix an order: shape and
// decisions are judged before the digest is compared, otherwise these rows would report an
// activation that is not authorized.
TEST(NewAccountTestingPolicy, RefusalsTable) {
    brackmoor::testing::TempDir dir;
    const Value good = policy_document(std::string(64, 'B'));
    const std::string good_pin = testing_policy_digest(good);
    // Works on a copy of the good document, so one row's change can't leak into the next.
    auto with = [&](const std::function<void(Value&)>& change) {
        Value v = good;
        change(v);
        return json::to_answer_json(v);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string pin;
        const char* message;
    };
    const std::string text = json::to_answer_json(good);
    // The padding fills the file to 65,537 bytes, one more than 65,536: a text of 1,000 bytes
    // would get 64,537 spaces. Trailing spaces are valid JSON, so size is the one reason left to
    // refuse that row. The last row is the reverse: a good document under a well-formed pin that
    // belongs to nothing.
    std::vector<Case> cases = {
        {"one past the size", text + std::string(65'537 - text.size(), ' '), good_pin, "testing policy is unavailable"},
        {"empty", "", good_pin, "testing policy is unavailable"},
        {"lower-case pin", text, testing_support::ACCOUNT + testing_support::ACCOUNT,
         "testing policy activation pin is invalid"},
        {"byte-order mark", "\xEF\xBB\xBF" + text, good_pin, "testing policy is invalid JSON"},
        {"initial slot 0", with([](Value& v) { v.at("grants").as_object().insert_or_assign("initial_slot", 0); }),
         good_pin, "testing policy decisions are invalid"},
        {"extra top-level member", with([](Value& v) { v.as_object().insert_or_assign("note", "x"); }), good_pin,
         "testing policy has an unsupported shape"},
        {"extra decision", with([](Value& v) { v.at("grants").as_object().insert_or_assign("extra", "x"); }), good_pin,
         "testing policy decisions are invalid"},
        {"instances as 1.0",
         with([](Value& v) { v.at("grants").as_object().insert_or_assign("instances_per_definition", 1.0); }), good_pin,
         "testing policy decisions are invalid"},
        {"bad policy id", with([](Value& v) { v.as_object().insert_or_assign("policy_id", "Testing"); }), good_pin,
         "testing policy decisions are invalid"},
        {"lower-case catalogue digest",
         with([](Value& v) { v.at("catalogue").as_object().insert_or_assign("content_sha256", std::string(64, 'b')); }),
         good_pin, "testing policy decisions are invalid"},
        {"duplicate key", "{\"schema\":1,\"schema\":2}", good_pin, "testing policy contains duplicate keys"},
        {"NaN", "{\"schema\":NaN}", good_pin, "testing policy contains an unsupported number"},
        {"not JSON", "{\"schema\"", good_pin, "testing policy is invalid JSON"},
        {"other pin", text, std::string(64, 'C'), "testing policy activation is not authorized"},
    };
    for (const Case& c : cases) {
        // Every row reuses one path, and write_file replaces what the previous row left there.
        const auto path = dir / "policy.json";
        write_file(path, c.bytes);
        EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { load_new_account_testing_policy(path, c.pin); }),
                  c.message)
            << c.name;
    }
    // A lower-case pin is refused before the (missing) file is looked at.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>(
                  [&] { load_new_account_testing_policy(dir / "absent.json", std::string(64, 'a')); }),
              "testing policy activation pin is invalid");
    // A path that exists but is not a regular file gets the same answer as an empty or oversized
    // one.
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { load_new_account_testing_policy(dir / "folder", good_pin); }),
              "testing policy is unavailable");
    write_file(dir / "real.json", text);
    // The link points at a valid policy and the pin is right, so the refusal can come from nothing
    // but the link itself.
    std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { load_new_account_testing_policy(dir / "link.json", good_pin); }),
              "testing policy is unavailable");
    // Counterpart to the link case: the very same target loads when it is named directly.
    EXPECT_NO_THROW(load_new_account_testing_policy(dir / "real.json", good_pin));
}

// ---- TestingGrantSeed -------------------------------------------------------

Value without_guids(Value seed) {
    // The seed is taken by value, so the caller's document keeps its GUIDs. What remains after the
    // erase is the part of a grant that should not depend on the account.
    for (Value& row : seed.at("inventory").at("items").as_array()) row.as_object().erase("guid");
    return seed;
}

// Recomputes the GUIDs with an independent Python allocator. A GUID is the first 8 digest bytes,
// big-endian, modulo 2147483647, plus 1. The remainder runs from 0 to 2147483646, so GUIDs run
// from 1 to 2147483647 and zero can't occur. A value already in use moves on to the next counter,
// up to 256 tries.
TEST(TestingGrantSeed, ProbeSeedGuidsArePythonsAllocator) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    const std::string probe(testing_policy::PROBE_ACCOUNT_ID);
    std::string input;
    // Forbidden GUIDs go in as "f" lines ahead of all "i" lines, because the script reads top to
    // bottom and must know them before it allocates the first item.
    for (std::int64_t guid : bound.forbidden_guids()) input += "f " + std::to_string(guid) + "\n";
    const Value seed = bound.seed_domain(probe);
    // Items are sent in row order. Each new GUID joins the used set, so on a collision the order
    // would decide which item has to move to a later counter.
    for (const Value& row : seed.at("inventory").at("items").as_array()) input += "i " + row.at("item_id").integer_text() + "\n";
    const std::string script = R"(
import hashlib, sys
tag = b"brackmoor-veltane-testing-item-guid-v2\x00"
used = set()
for line in open(sys.argv[1]):
    kind, n = line.split()
    if kind == "f":
        used.add(int(n)); continue
    for counter in range(256):
        d = hashlib.sha256(tag + bytes.fromhex("00" * 16) + int(n).to_bytes(4, "big") + bytes([counter])).digest()
        g = int.from_bytes(d[:8], "big") % 2147483647 + 1
        if g not in used:
            used.add(g); print(g); break
)";
    const auto lines = brackmoor::testing::run_python(script, input);
    const Array& rows = seed.at("inventory").at("items").as_array();
    // An item that found no free counter would print nothing and shorten the output. Checking the
    // count first also keeps the index into lines within range below.
    ASSERT_EQ(lines.size(), rows.size());
    // GUIDs are stored as decimal strings in the seed, so they are compared as text with the
    // printed lines.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].at("guid").as_string(), lines[i]);
}

TEST(TestingGrantSeed, SeedTable) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    const Value seed = bound.seed_domain(ACCOUNT);
    const Array& rows = seed.at("inventory").at("items").as_array();
    ASSERT_EQ(rows.size(), 8u);
    // One account twice, byte-equal; two accounts differ only in GUIDs.
    EXPECT_EQ(json::to_digest_json(bound.seed_domain(ACCOUNT)), json::to_digest_json(seed));
    const Value other = bound.seed_domain(OTHER_ACCOUNT);
    EXPECT_NE(json::to_digest_json(other), json::to_digest_json(seed));
    // With the GUIDs removed the two documents must be byte-equal, which limits the difference
    // seen above to that one member.
    EXPECT_EQ(json::to_digest_json(without_guids(other)), json::to_digest_json(without_guids(seed)));
    // The cartridges sit at the floor, as an integer.
    for (const Value& row : rows) {
        if (row.at("item_id") == Value(10)) {
            // The number type is checked beside the value, because a seed with 30.0 in this place
            // has to be refused by the table below.
            EXPECT_TRUE(row.at("units").is_int64() && row.at("units") == Value(30));
        }
    }
    // Edits the item rows of a fresh copy, leaving the reference seed intact for the other rows
    // and the checks after the table.
    auto changed = [&](const std::function<void(Array&)>& change) {
        Value v = seed;
        change(v.at("inventory").at("items").as_array());
        return v;
    };
    struct Case {
        const char* name;
        Value value;
    };
    // Each row is a near miss: a number of another type, a member's content, row order, GUIDs
    // derived for another account, and the old document form. Validation is therefore an exact
    // match with the seed computed for the account, not a check of shape. The legacy form is
    // refused here too; turning it into the current one is the job of resolve_testing_grant.
    const Case mismatches[] = {
        {"units 30.0", changed([](Array& r) {
             for (Value& row : r) {
                 if (row.at("item_id") == Value(10)) row.as_object().insert_or_assign("units", 30.0);
             }
         })},
        {"metadata", changed([](Array& r) { r[0].as_object().insert_or_assign("metadata", Object{{"a", 1}}); })},
        {"swapped rows", changed([](Array& r) { std::swap(r[0], r[1]); })},
        {"other account", other},
        {"legacy form", bound.legacy_seed_domain_v1(ACCOUNT)},
    };
    for (const Case& c : mismatches) {
        EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.validate_seed_domain(c.value, ACCOUNT); }),
                  "testing grant state does not match its assigned policy")
            << c.name;
        // Projection has to apply the same check, so a caller that skips validate_seed_domain
        // still can't project a foreign or edited grant.
        EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.projection_seed(c.value, ACCOUNT); }),
                  "testing grant state does not match its assigned policy")
            << c.name;
    }
    // The account ID is hashed into the GUIDs, so its spelling is strict: 32 hex digits in upper
    // case are refused rather than folded to lower case.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.seed_domain("0123456789ABCDEF0123456789ABCDEF"); }),
              "testing grant account ID is invalid");
    // The demo policy is bound without a superseded reference, so there is nothing to build such a
    // seed from.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.superseded_seed_domain(ACCOUNT); }),
              "testing grant policy has no superseded starter projector");
    // The schema is right and the seed itself is valid; the reference alone is unknown. The
    // message differs from a mismatch, which separates "no such policy here" from "wrong content".
    const state::AccountSeedPolicyReference unknown(std::string(testing_policy::SCHEMA), "testing.other",
                                                    std::string(64, 'E'));
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.validate_assigned_seed_domain(seed, ACCOUNT, unknown); }),
              "testing grant policy has no configured projector");
    // The previous full grant: every kept definition (dogs excluded).
    const Value previous = bound.validate_assigned_seed_domain(bound.previous_seed_domain(ACCOUNT), ACCOUNT,
                                                               bound.previous_reference());
    EXPECT_EQ(previous.at("inventory").at("items").as_array().size(), bound.inventory_info_json().size());
    // The starter flag follows the policy the grant names: this one is the full grant, so it is
    // false, while the superseded grant in the next test gives true.
    EXPECT_FALSE(bound.projection_seed(previous, ACCOUNT).starter);
}

TEST(TestingGrantSeed, CapturedOrderCapturedGuidAndSupersededGrant) {
    const BoundNewAccountTestingPolicy& demo = demo_bound();
    // Takes the bound policy apart into its fields so that single ones can be changed and a new
    // policy built from them, without touching the shared demo one.
    BoundNewAccountTestingPolicy::Fields fields = fields_of(demo);
    // Binoculars captured before the rifle.
    auto& infos = fields.inventory_info_json;
    // The search text includes the quotation marks, so a longer name that merely contains the word
    // does not match.
    const auto binoculars = std::find_if(infos.begin(), infos.end(),
                                         [](const std::string& d) { return d.find("\"BINOCULARS\"") != std::string::npos; });
    // Moves that one definition to the front and keeps the order of the rest: a, b, X, c becomes
    // X, a, b, c.
    std::rotate(infos.begin(), binoculars, binoculars + 1);
    // The rifle's counter-0 GUID is a captured GUID.
    const std::int64_t counter0 = allocate_testing_item_guid(ACCOUNT, 5, {});
    fields.forbidden_guids.insert(counter0);
    const state::AccountSeedPolicyReference superseded(std::string(testing_policy::SCHEMA), "testing.old",
                                                       std::string(64, 'D'));
    fields.superseded_reference = superseded;
    fields.superseded_catalogue_sha256 = std::string(64, 'F');
    // The fields are moved from here, and infos refers into them, so neither may be used after
    // this line.
    const BoundNewAccountTestingPolicy bound(std::move(fields));
    const Value seed = bound.seed_domain(ACCOUNT);
    const Array& rows = seed.at("inventory").at("items").as_array();
    // Rows follow the order of the definitions: item 1 was rotated to the front and now precedes
    // item 5, the rifle.
    EXPECT_EQ(rows[0].at("item_id"), Value(1));
    EXPECT_EQ(rows[1].at("item_id"), Value(5));
    // The expected value is computed with the collision in place, so the allocator must have
    // stepped past counter 0. The next check makes sure the forbidden value itself did not slip
    // through.
    EXPECT_EQ(rows[1].at("guid").as_string(),
              std::to_string(allocate_testing_item_guid(ACCOUNT, 5, {counter0})));
    EXPECT_NE(rows[1].at("guid").as_string(), std::to_string(counter0));
    // The superseded grant: the starter rows, its own reference and digest.
    const Value old = bound.superseded_seed_domain(ACCOUNT);
    // The superseded and current grants share their item rows, GUIDs included. What tells them
    // apart is the policy block and the catalogue digest.
    EXPECT_EQ(old.at("inventory"), seed.at("inventory"));
    EXPECT_EQ(old.at("policy"), superseded.document());
    EXPECT_EQ(old.at("catalogue").at("contentSha256"), Value(std::string(64, 'F')));
    EXPECT_NO_THROW(bound.validate_assigned_seed_domain(old, ACCOUNT, superseded));
    EXPECT_TRUE(bound.projection_seed(old, ACCOUNT).starter);
    // The rows alone would fit the current policy. The refusal shows that a grant is also held to
    // the reference recorded for the account.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bound.validate_assigned_seed_domain(old, ACCOUNT, bound.reference()); }),
              "testing grant state does not match its assigned policy");
    // For an assignment, the pair holds the version 1 form and the current form of the same grant.
    // The second must be identical to the superseded seed, so a migrated account stays on the
    // policy it was assigned.
    const auto [legacy, current] = bound.migration_pair_for_assignment(ACCOUNT, superseded);
    EXPECT_EQ(legacy.at("schemaVersion"), Value(1));
    EXPECT_EQ(current, old);
}

// ---- TestingGrantResolution -------------------------------------------------

class TestingGrantResolution : public ::testing::Test {
protected:
    // Each call opens the same file in the fixture's directory, so a second call sees what an
    // earlier state committed. Ownership is taken before the state is handed out. A test that
    // reopens the file lets the first state go out of scope beforehand.
    std::unique_ptr<state::GameplayState> open() {
        auto state = std::make_unique<state::GameplayState>(dir_ / "state.json", std::string(64, 'A'));
        state->acquire_ownership();
        return state;
    }
    // GoogleTest builds a new fixture per test, so each starts with no state file. The states are
    // locals of the test body and are gone before this directory is removed.
    brackmoor::testing::TempDir dir_;
};

TEST_F(TestingGrantResolution, RefusalsCommitNothing) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    auto state = open();
    // No recorded reference and no stored grant means an account without testing access: the
    // answer is empty rather than an error, whether or not a policy is configured.
    EXPECT_EQ(resolve_testing_grant(*state, ACCOUNT, std::nullopt, &bound), std::nullopt);
    EXPECT_EQ(resolve_testing_grant(*state, ACCOUNT, std::nullopt, nullptr), std::nullopt);
    // An account that does record a policy must not silently go without its grant when no policy
    // is loaded, so this throws.
    EXPECT_THROW(resolve_testing_grant(*state, ACCOUNT, bound.reference(), nullptr), NewAccountTestingPolicyError);
    // An account of an earlier policy without a stored grant.
    EXPECT_THROW(resolve_testing_grant(*state, ACCOUNT, bound.previous_reference(), &bound),
                 NewAccountTestingPolicyError);
    // The revision counts commits. Still 0 here, it shows that neither the empty answers nor the
    // refusals wrote anything.
    EXPECT_EQ(state->revision(), 0);
    // A stored grant without a policy, or without a recorded reference.
    ASSERT_TRUE(resolve_testing_grant(*state, ACCOUNT, bound.reference(), &bound).has_value());
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>(
                  [&] { resolve_testing_grant(*state, ACCOUNT, std::nullopt, nullptr); }),
              "testing grant policy is unavailable");
    EXPECT_THROW(resolve_testing_grant(*state, ACCOUNT, std::nullopt, &bound), NewAccountTestingPolicyError);
    // The stored grant of another account does not validate.
    EXPECT_THROW(resolve_testing_grant(*state, OTHER_ACCOUNT, bound.reference(), &bound), NewAccountTestingPolicyError);
    // Unchanged since the grant was stored, so none of the refusals after it wrote to the file.
    EXPECT_EQ(state->revision(), 1);
}

TEST_F(TestingGrantResolution, TwoThreadsStoreOneGrant) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    auto state = open();
    std::optional<Value> results[2];
    {
        // The inner block is what waits: a jthread joins in its destructor, so both results are
        // complete before they are read. Each thread writes its own array slot, which needs no
        // lock.
        std::jthread a([&] { results[0] = resolve_testing_grant(*state, ACCOUNT, bound.reference(), &bound); });
        std::jthread b([&] { results[1] = resolve_testing_grant(*state, ACCOUNT, bound.reference(), &bound); });
    }
    // Stops before the dereferences below if either thread came back empty.
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], bound.seed_domain(ACCOUNT));
    EXPECT_EQ(*results[1], *results[0]);
    // Two calls but one commit: one thread stored the grant and the other got the stored one back.
    // A separate read and write without a common guard could have reached 2.
    EXPECT_EQ(state->revision(), 1);
    EXPECT_EQ(state->testing_grant_snapshot(), bound.seed_domain(ACCOUNT));
}

TEST_F(TestingGrantResolution, LegacyGrantMigratesInOneCommit) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    {
        auto state = open();
        // The legacy grant is the first commit and the inventory replacement the second, which is
        // where the revision of 2 after reopening comes from.
        ASSERT_TRUE(state->initialize_testing_grant(bound.legacy_seed_domain_v1(ACCOUNT)));
        // A mapping naming an old GUID.
        state->replace_inventory(json::parse(R"([{"item_guid":5,"slot_id":1}])"), json::parse("[]"));
    }
    auto state = open();
    ASSERT_EQ(state->revision(), 2);
    // Takes the expected empty inventory from a brand-new state instead of spelling it out. The
    // lambda returns the snapshot by value, so it outlives the temporary directory.
    const Value empty_inventory = [&] {
        brackmoor::testing::TempDir other;
        return state::GameplayState(other / "s.json", std::string(64, 'A')).inventory_snapshot();
    }();
    // Guards the later equality check: if the inventory were empty already, finding it empty after
    // the migration would prove nothing.
    ASSERT_NE(state->inventory_snapshot(), empty_inventory);
    const auto resolved = resolve_testing_grant(*state, ACCOUNT, bound.reference(), &bound);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, bound.seed_domain(ACCOUNT));
    // From 2 to 3: replacing the grant and clearing the inventory share one commit. With two
    // commits, an interruption between them could leave mappings that name GUIDs the new grant no
    // longer has.
    EXPECT_EQ(state->revision(), 3);
    EXPECT_EQ(state->inventory_snapshot(), empty_inventory);
    const Value document = state->document_snapshot();
    const Value& domains = document.at("domains");
    EXPECT_TRUE(domains.as_object().contains("worldItems"));
    EXPECT_TRUE(domains.as_object().contains("feederRefills"));
    // The next call only validates.
    EXPECT_TRUE(resolve_testing_grant(*state, ACCOUNT, bound.reference(), &bound).has_value());
    // Resolution is repeatable: once the stored grant is in the current form, another call leaves
    // the revision at 3.
    EXPECT_EQ(state->revision(), 3);
}

// ---- TestingPolicyBinding ---------------------------------------------------

TEST(TestingPolicyBinding, CatalogueDigestIsPythonsCanonicalDigest) {
    MapResponses contracts(world().store);
    // Python hashes this document, while the C++ digest below is computed from the contracts
    // themselves. Agreement therefore covers both the document's content and its canonical form.
    const Value document = testing_catalogue_document(contracts, world().catalog);
    const auto lines = brackmoor::testing::run_python(R"(
import hashlib, json, sys
p = json.load(open(sys.argv[1], encoding="utf-8"))
print(hashlib.sha256(json.dumps(p, sort_keys=True, separators=(",",":"), ensure_ascii=False).encode()).hexdigest().upper())
)",
                                                      json::to_document_json(document));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testing_catalogue_sha256(contracts, world().catalog), lines[0]);
    // The demo policy must carry this same digest, otherwise it could not be bound to the demo
    // catalogue.
    EXPECT_EQ(world().policy().catalogue_sha256(), lines[0]);
    // Dogs never enter the document.
    for (const Value& d : document.at("inventoryDefinitions").as_array()) EXPECT_NE(d.at("client_type"), Value(25));
    EXPECT_EQ(document.at("launcher").at("time_options").as_array().size(), 1u);
    EXPECT_EQ(document.at("accountValueProjection").at("authenticatedReads").as_array().size(), 12u);
}

// Each row breaks one captured response and expects the message of the check that should notice
// it. Bodies are held as text, so a row parses the body, edits the value and writes it back.
TEST(TestingPolicyBinding, RefusalsTable) {
    const TestingPolicyBindOptions options = world().options();
    const LauncherCatalog& catalog = world().catalog;
    struct Case {
        const char* name;
        std::function<void(MapResponses&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"connect missing", [](MapResponses& m) { m.erase("POST", HostRole::game_server, CONNECT_PATH); },
         "testing grant connect catalogue is unavailable"},
        {"connect not JSON", [](MapResponses& m) { m.connect() = "{"; }, "testing grant connect catalogue is invalid"},
        {"no spawn licences",
         [](MapResponses& m) {
             Value c = json::parse(m.connect());
             c.as_object().insert_or_assign("spawn_licenses", Array{});
             m.connect() = json::to_answer_json(c);
         },
         "testing grant catalogue has an unsupported shape"},
        {"ambiguous define",
         [](MapResponses& m) {
             Value c = json::parse(m.connect());
             Array& infos = c.at("inventory").at("infos").as_array();
             Value copy = infos[0];
             // The item ID is new but the define stays, so one define now names two definitions
             // and the starter kit can't tell which one to carry.
             copy.as_object().insert_or_assign("item_id", 999);
             infos.push_back(copy);
             m.connect() = json::to_answer_json(c);
         },
         "testing grant starter carry definition is ambiguous"},
        {"scope fits no rifle",
         [](MapResponses& m) {
             Value c = json::parse(m.connect());
             for (Value& d : c.at("inventory").at("infos").as_array()) {
                 // An empty fit list leaves the scope defined but matching no rifle, which reaches
                 // the compatibility check rather than the one for a missing definition.
                 if (d.at("define") == Value("RIFLE_SCOPE_32MM")) d.as_object().insert_or_assign("fitItems", Array{});
             }
             m.connect() = json::to_answer_json(c);
         },
         "testing grant starter carry compatibility is unavailable"},
        {"repeated captured GUID",
         [](MapResponses& m) {
             Value c = json::parse(m.connect());
             Array& items = c.at("inventory").at("items").as_array();
             // An exact copy of an item repeats its GUID, and captured GUIDs must be unique.
             items.push_back(items[0]);
             m.connect() = json::to_answer_json(c);
         },
         "testing grant source inventory is invalid"},
        {"poll missing", [](MapResponses& m) { m.erase("POST", HostRole::api, POLL_PATH); },
         "testing grant account projection template is unavailable"},
        {"poll a list", [](MapResponses& m) { m.poll() = "[]"; }, "testing grant poll template is invalid"},
        {"integer wallet", [](MapResponses& m) {
             Value c = json::parse(m.connect());
             // The value is still zero, but written as an integer; the number's type is part of
             // what the wallet check requires.
             c.at("wallet").as_object().insert_or_assign("em", 0);
             m.connect() = json::to_answer_json(c);
         },
         "connect wallet em is invalid"},
        {"read missing", [](MapResponses& m) { m.erase("POST", HostRole::api, "/v1/Skill/list"); },
         "testing grant account-read catalogue is unavailable"},
    };
    for (const Case& c : cases) {
        // Every row starts again from the store's responses, so an erased or edited body does not
        // carry over.
        MapResponses contracts(world().store);
        c.change(contracts);
        EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bind_matching(contracts, catalog, options); }), c.message)
            << c.name;
    }
    // One changed byte of the captured Me/poll changes the digest although
    // the reset document stays.
    MapResponses contracts(world().store);
    // Puts a space before the final character, so {"a":1} would become {"a":1 }. The JSON value is
    // the same and only the bytes differ, which shows that the digest covers the captured text
    // itself.
    contracts.poll().insert(contracts.poll().size() - 1, " ");
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { world().policy().bind(contracts, catalog, options); }),
              "testing policy catalogue binding does not match");
    // Every expedition with a world-item spawn; another client build.
    std::vector<CatalogExpedition> tents;
    for (const CatalogExpedition& e : catalog.expeditions()) {
        if (e.world_item_spawn) tents.push_back(e);
    }
    // Without this, an empty list of expeditions could cause the refusal below for a different
    // reason.
    ASSERT_FALSE(tents.empty());
    const LauncherCatalog only_tents(catalog.client_build(), catalog.language(), tents, catalog.loadout(),
                                     catalog.time_option());
    MapResponses plain(world().store);
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { testing_catalogue_sha256(plain, only_tents); }),
              "testing grant catalogue has an unsupported shape");
    // Everything except the client build is taken from the good catalogue, so the preflight
    // failure comes down to that string.
    const LauncherCatalog other_build("1.42.0-demo", catalog.language(), catalog.expeditions(), catalog.loadout(),
                                      catalog.time_option());
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>([&] { bind_matching(plain, other_build, options); }),
              "testing grant native profile preflight failed");
}

TEST(TestingPolicyBinding, PredecessorTables) {
    const BoundNewAccountTestingPolicy& bound = demo_bound();
    // No row: no superseded grant; the previous reference derives from the catalogue.
    EXPECT_FALSE(bound.superseded_reference().has_value());
    EXPECT_EQ(bound.previous_reference().policy_id(), DEFAULT_PREVIOUS_POLICY_ID);
    EXPECT_NE(bound.previous_catalogue_sha256(), bound.catalogue_sha256());
    EXPECT_EQ(bound.reserve_count(), 4);
    EXPECT_EQ(bound.to_string(), "BoundNewAccountTestingPolicy(equipment_count=8, reserve_count=4, spawn_license_slots=60)");

    MapResponses contracts(world().store);
    TestingPolicyBindOptions options = world().options();
    // The row is keyed by the digest of the previous catalogue and supplies the policy ID to use
    // in place of the default.
    options.previous_policy_ids.push_back({bound.previous_catalogue_sha256(), "testing.full-access.2026-07-v2"});
    const NewAccountTestingPolicy policy = world().policy();
    const BoundNewAccountTestingPolicy renamed = policy.bind(contracts, world().catalog, options);
    EXPECT_EQ(renamed.previous_reference().policy_id(), "testing.full-access.2026-07-v2");

    const state::AccountSeedPolicyReference superseded(std::string(testing_policy::SCHEMA),
                                                       "testing.starter-kit.2026-07-v4", std::string(64, '1'));
    const state::AccountSeedPolicyReference previous(std::string(testing_policy::SCHEMA),
                                                     "testing.full-access.2026-07-v3", std::string(64, '2'));
    // This row is keyed by the policy's own reference and names both predecessors in full, each
    // followed by its catalogue digest. The four digests use different digits, so a mix-up between
    // fields would show in the checks below.
    options.exact_predecessors.push_back({policy.reference(), superseded, std::string(64, '3'), previous,
                                          std::string(64, '4')});
    const BoundNewAccountTestingPolicy successor = policy.bind(contracts, world().catalog, options);
    EXPECT_EQ(successor.superseded_reference(), superseded);
    EXPECT_EQ(successor.superseded_catalogue_sha256(), std::string(64, '3'));
    // The row added to previous_policy_ids is still in the options, yet the result is the v3
    // reference: an exact predecessor row takes precedence over the derived one.
    EXPECT_EQ(successor.previous_reference(), previous);
    EXPECT_EQ(successor.previous_catalogue_sha256(), std::string(64, '4'));
    EXPECT_EQ(successor.superseded_seed_domain(ACCOUNT).at("policy"), superseded.document());
}

// ---- TestingPolicyDemo ------------------------------------------------------

int run_command(const std::vector<std::string>& args) {
    std::string command = std::string(BRACKMOOR_BIN_DIR) + "/brackmoor-compat";
    // Single quotes let paths with spaces through the shell as one argument. An argument must not
    // contain a single quote itself, as that would end the quoting.
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // A child that did not exit normally gives -1. Exit statuses run from 0 to 255, so this can't
    // be mistaken for an expected result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TestingPolicyDemo, BindsAndProbes) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    const auto catalogues = corpus.catalogues;
    const Value pins = json::parse(brackmoor::testing::read_guarded_bytes(catalogues / "pins.json"));
    // The two pins are positional: the web GUI bundle first, then the inventory catalogue.
    const TestingPolicyBindOptions options{
        app::private_identity_projection_ops(),
        {pins.at(devdata::WEBGUI_BUNDLE_PIN).as_string(), pins.at(devdata::INVENTORY_CATALOGUE_PIN).as_string()}};
    const LauncherCatalog catalog = load_launcher_catalog(catalogues / "launcher-catalog.v3.json");
    const auto policy_path = catalogues / std::string(devdata::DEMO_TESTING_POLICY_FILE);
    const std::vector<std::string> command = {"testing-policy",
                                              "--corpus",
                                              corpus.root.string(),
                                              "--launcher-catalog",
                                              (catalogues / "launcher-catalog.v3.json").string(),
                                              "--policy",
                                              policy_path.string(),
                                              "--pins",
                                              (catalogues / "pins.json").string()};
    {
        const ContractStore store = ContractStore::load(corpus.root);
        const NewAccountTestingPolicy policy =
            load_new_account_testing_policy(policy_path, pins.at(devdata::TESTING_POLICY_PIN).as_string());
        const BoundNewAccountTestingPolicy bound = policy.bind(app::ContractStoreResponses(store), catalog, options);
        EXPECT_EQ(bound.to_string(), "BoundNewAccountTestingPolicy(equipment_count=8, reserve_count=4, spawn_license_slots=60)");
        const NativeProfilePreflightReport& report = *bound.native_profile_preflight();
        EXPECT_EQ(report.definition_count(), 8);
        EXPECT_EQ(report.instance_count(), 8);
        EXPECT_EQ(report.default_clothing_count(), 3);
        EXPECT_EQ(report.to_string(), "NativeProfilePreflightReport(<validated>)");
        EXPECT_EQ(report.public_document().at("status"), Value("passed"));
        // The real program gets the same files on its command line and must reach the same verdict
        // as the library calls above.
        EXPECT_EQ(run_command(command), 0);
    }
    // One changed byte of the captured Me/poll, its manifest digest updated.
    Value manifest = json::parse(brackmoor::testing::read_guarded_bytes(corpus.root / "manifest.private.json"));
    for (Value& flow : manifest.at("flows").as_array()) {
        // Every other flow keeps its body and its manifest digest.
        if (!flow.at("request").at("url").as_string().ends_with("/v1/Me/poll")) continue;
        const auto body_path = corpus.root / flow.at("response").at("bodyFile").as_string();
        std::string body = brackmoor::testing::read_guarded_bytes(body_path);
        const auto at = body.find("\"counter\":3");
        ASSERT_NE(at, std::string::npos);
        // The match is 11 characters long with the digit last, at offset 10, so 3 becomes 4 and
        // the body keeps its length and remains valid JSON.
        body[at + 10] = '4';
        write_file(body_path, body);
        // The manifest must agree with the edited body so that the corpus still loads. The refusal
        // then comes from the policy binding and not from the store's own integrity check.
        flow.at("response").as_object().insert_or_assign("bodySha256", crypto::sha256_hex(body, crypto::HexCase::lower));
    }
    write_file(corpus.root / "manifest.private.json", json::to_document_json(manifest));
    const ContractStore changed = ContractStore::load(corpus.root);
    const NewAccountTestingPolicy policy =
        load_new_account_testing_policy(policy_path, pins.at(devdata::TESTING_POLICY_PIN).as_string());
    // Policy, pin, launcher catalogue and options are all unchanged, so the single edited digit
    // accounts for the mismatch.
    EXPECT_EQ(refusal<NewAccountTestingPolicyError>(
                  [&] { policy.bind(app::ContractStoreResponses(changed), catalog, options); }),
              "testing policy catalogue binding does not match");
    // The same command line that returned 0 before now returns 1, because the program reads the
    // edited corpus from disk.
    EXPECT_EQ(run_command(command), 1);
}

TEST(TestingPolicyDemo, CommandPrintsTheDigestAndRefusesBadArguments) {
    const DemoWorld& w = world();
    std::ostringstream out;
    std::ostringstream err;
    app::TestingPolicyCommand command;
    command.corpus = w.corpus.root.string();
    command.launcher_catalog = (w.corpus.catalogues / "launcher-catalog.v3.json").string();
    // Without a policy the command prints the catalogue digest and a newline, nothing more, which
    // is the value a new policy has to carry.
    ASSERT_EQ(app::run_testing_policy_command(command, out, err), 0);
    EXPECT_EQ(out.str(), w.policy().catalogue_sha256() + "\n");
    command.account = ACCOUNT;
    // A separate stream lets the error text be compared exactly, free of anything an earlier run
    // may have written.
    std::ostringstream err2;
    EXPECT_EQ(app::run_testing_policy_command(command, out, err2), 1);
    EXPECT_EQ(err2.str(), "an account needs a testing policy\n");
    // The account set above stays in place. With a policy and its pins added, the same request is
    // now complete and succeeds.
    command.policy = w.policy_path().string();
    command.pins = (w.corpus.catalogues / "pins.json").string();
    std::ostringstream sections;
    ASSERT_EQ(app::run_testing_policy_command(command, sections, err), 0);
    // Parsing the whole output shows that it is a single JSON document with no other text around
    // it.
    const Value printed = json::parse(sections.str());
    EXPECT_EQ(printed.at("inventory").at("items").as_array().size(), 8u);
    // The printed document leaves out a config section, so its absence is part of the command's
    // output contract.
    EXPECT_FALSE(printed.as_object().contains("config"));
}

}  // namespace
}  // namespace brackmoor::server::launch
