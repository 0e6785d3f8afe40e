/*
 * Pins down a value type made of a schema name, a policy id, a digest and a digest format. The
 * field rules are driven through the constructor, with a helper that turns a refusal into false so
 * a table of good and bad texts can be compared with one flag. The later tests start from a valid
 * reference, turn it into a JSON document, and either read it back or damage a copy first.
 * Constructor and document reader refuse with the same sentence, but the tests catch a different
 * exception type for each.
 */
#include "server/state/seed_policy_reference.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

namespace {

using brackmoor::json::Object;
using brackmoor::json::Value;
using brackmoor::server::state::account_seed_policy_reference_from_document;
using brackmoor::server::state::AccountSeedPolicyReference;
using brackmoor::server::state::AccountSeedPolicyReferenceError;
using brackmoor::server::state::InvalidValueError;

const std::string kSchema = "brackmoor-veltane-new-account-testing-policy/v1";
const std::string kPolicy = "testing.full-access.2026-07-v2";
// Parentheses matter: they give 64 copies of 'A', the length of a SHA-256 in hex, while braces
// would build a two-character string.
const std::string kDigest(64, 'A');

// The defaults form a valid reference, so a row that overrides one field pins its refusal on that
// field.
struct Fields {
    std::string schema = kSchema;
    std::string policy_id = kPolicy;
    std::string digest = kDigest;
    std::string format = "sha256-canonical-json-v1";
};

bool accepted(const Fields& f) {
    try {
        AccountSeedPolicyReference(f.schema, f.policy_id, f.digest, f.format);
        return true;
    } catch (const AccountSeedPolicyReferenceError& e) {
        // Runs for each refused row; an exception of another type is not caught here and fails the
        // test.
        EXPECT_STREQ(e.what(), "account seed policy reference is invalid");
        return false;
    }
}

TEST(AccountSeedPolicyReference, FieldRules) {
    struct Case {
        const char* what;
        Fields fields;
        bool ok;
    };
    // 1 + 126 + 1 = 128 characters with a letter at both ends, so appending "d" breaks the length
    // limit and nothing else.
    const std::string name128 = "a" + std::string(126, 'b') + "c";
    // Versions start at 1 and have at most nine digits with no leading zero: 999999999 passes,
    // 1234567890 does not. A colon is allowed inside a policy id but not in a schema name.
    const Case cases[] = {
        {"typical", {}, true},
        {"shortest schema", {.schema = "a/v1"}, true},
        {"largest version", {.schema = "a/v999999999"}, true},
        {"128-character name", {.schema = name128 + "/v1"}, true},
        {"129-character name", {.schema = name128 + "d/v1"}, false},
        {"upper-case name", {.schema = "Abc/v1"}, false},
        {"version 0", {.schema = "abc/v0"}, false},
        {"leading zero", {.schema = "abc/v01"}, false},
        {"ten-digit version", {.schema = "abc/v1234567890"}, false},
        {"name starts with dash", {.schema = "-abc/v1"}, false},
        {"name ends with dash", {.schema = "abc-/v1"}, false},
        {"no version", {.schema = "abc"}, false},
        {"empty version", {.schema = "abc/v"}, false},
        {"trailing line feed", {.schema = "abc/v1\n"}, false},
        {"colon in schema name", {.schema = "a:b/v1"}, false},
        {"colon inside id", {.policy_id = "a:b"}, true},
        {"single-character id", {.policy_id = "a"}, true},
        {"id ends with colon", {.policy_id = "ab:"}, false},
        {"id starts with dot", {.policy_id = ".ab"}, false},
        {"id ends with underscore", {.policy_id = "ab_"}, false},
        {"id starts with dash", {.policy_id = "-ab"}, false},
        {"id with slash", {.policy_id = "a/b"}, false},
        {"empty id", {.policy_id = ""}, false},
        {"129-character id", {.policy_id = std::string(129, 'a')}, false},
        {"trailing line feed in id", {.policy_id = "ab\n"}, false},
        {"lower-case digest", {.digest = std::string(64, 'a')}, false},
        {"63 digits", {.digest = std::string(63, 'A')}, false},
        {"65 digits", {.digest = std::string(65, 'A')}, false},
        {"non-hex digest", {.digest = std::string(63, 'A') + "G"}, false},
        {"other digest format", {.format = "sha256-canonical-json-v2"}, false},
        {"empty digest format", {.format = ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted(c.fields), c.ok) << c.what;
    }
}

TEST(AccountSeedPolicyReference, DocumentRoundTripAndValueSemantics) {
    const AccountSeedPolicyReference ref(kSchema, kPolicy, kDigest);
    const Value doc = ref.document();
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
    // Comparing vectors checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "policyId", "digestFormat", "contentSha256"}));
    EXPECT_EQ(account_seed_policy_reference_from_document(doc), ref);

    const AccountSeedPolicyReference other(kSchema, "other", kDigest);
    EXPECT_NE(ref, other);
    // ref goes in twice, so a size of 2 needs the ordering here, and the hash with equality below,
    // to treat equal references as one.
    std::set<AccountSeedPolicyReference> ordered{ref, other, ref};
    std::unordered_set<AccountSeedPolicyReference> hashed{ref, other, ref};
    EXPECT_EQ(ordered.size(), 2u);
    EXPECT_EQ(hashed.size(), 2u);

    std::ostringstream text;
    text << ref;
    EXPECT_EQ(text.str(), "AccountSeedPolicyReference(<validated>)");
}

TEST(AccountSeedPolicyReference, MalformedDocumentsRefused) {
    const Value good = AccountSeedPolicyReference(kSchema, kPolicy, kDigest).document();
    // Edits a copy, so good stays valid for the next case.
    auto with = [&](const char* key, Value v) {
        Value d = good;
        d.as_object().insert_or_assign(key, std::move(v));
        return d;
    };
    auto without = [&](const char* key) {
        Value d = good;
        d.as_object().erase(key);
        return d;
    };
    const Value cases[] = {
        with("extra", "x"),
        without("digestFormat"),
        without("schema"),
        with("policyId", 5),
        with("contentSha256", Value()),
        with("schema", "BAD/v1"),
        Value(brackmoor::json::Array{good}),
        Value("text"),
    };
    for (const auto& doc : cases) {
        try {
            account_seed_policy_reference_from_document(doc);
            // Records a failure without throwing, so the remaining documents are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidValueError& e) {
            EXPECT_STREQ(e.what(), "account seed policy reference is invalid");
        }
    }
}

}  // namespace
