/*
 * Turns the text or parsed value of an account's gameplay state into one normal form, or throws at
 * the first rule broken. document_from_text parses strictly, migrates a version-1 value into a
 * fresh empty document and passes other values to normalize_document. That function checks the
 * outer fields, then runs each stored domain through its entry in the domain table and collects
 * the results. The checks between domains read only normalised domains, so each one runs after the
 * domains it compares.
 */
#include "server/state/document.hpp"

#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "server/state/domain_table.hpp"
#include "server/state/errors.hpp"
#include "server/state/inventory_domain.hpp"
#include "server/state/testing_grant_domain.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state::detail {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

// Absent purchases count as zero grants, so a delivery session may then record only a
// deliveredCount of zero.
std::int64_t grant_count(const Object& domains) {
    const Value* purchases = domains.find("purchases");
    return purchases == nullptr ? 0 : static_cast<std::int64_t>(purchases->at("grants").as_array().size());
}

// Rules between domains, checked once both sides are normalised.
void check_purchases(const Object& domains) {
    const Value* grant = domains.find("testingGrant");
    const Value* purchases = domains.find("purchases");
    if (grant == nullptr || purchases == nullptr) return;
    // The two sources of items must not share a GUID. Without either domain there is nothing to
    // compare, hence the early return above.
    const auto seeds = testing_grant_seed_guids(*grant);
    for (const Value& row : purchases->at("grants").as_array()) {
        if (seeds.contains(row.at("guid").as_int64())) refuse("purchase GUID conflicts with testing-grant inventory");
    }
}

// Every dog must belong to a purchased item. Without a purchases domain the set stays empty and
// any dog entry is refused, while a dogs domain with no items passes.
void check_dogs(const Object& domains) {
    const Value* dogs = domains.find("dogs");
    if (dogs == nullptr) return;
    std::unordered_set<std::int64_t> guids;
    if (const Value* purchases = domains.find("purchases")) {
        for (const Value& row : purchases->at("grants").as_array()) guids.insert(row.at("guid").as_int64());
    }
    for (const auto& [key, value] : dogs->at("items").as_object()) {
        const auto guid = canonical_decimal(key, 19);
        if (!guid || !guids.contains(static_cast<std::int64_t>(*guid))) refuse("dogs state references an unavailable purchase GUID");
    }
}

// A session cannot have received more than was granted: with 3 grants a deliveredCount of 3 passes
// and 4 is refused.
void check_deliveries(const Object& domains) {
    const Value* deliveries = domains.find("purchaseDeliveries");
    if (deliveries == nullptr) return;
    const std::int64_t grants = grant_count(domains);
    for (const auto& [key, session] : deliveries->at("sessions").as_object()) {
        if (session.at("deliveredCount").as_int64() > grants) refuse("purchase delivery state exceeds durable grants");
    }
}

// Takes the pointer that find returns, so a missing key simply counts as not one; the type is
// tested before the value is read.
bool is_integer_one(const Value* v) { return v != nullptr && v->is_int64() && v->as_int64() == 1; }

}  // namespace

// Runs on raw domains before they are normalised, so it tests the shape itself and answers false
// for a malformed grant, whose own normaliser can then report it.
bool legacy_allowance(const Object& domains) noexcept {
    const Value* grant = domains.find("testingGrant");
    return grant != nullptr && grant->is_object() && is_integer_one(grant->find("schemaVersion"));
}

void check_cross_domain_rules(const Object& domains) {
    check_purchases(domains);
    check_dogs(domains);
    check_deliveries(domains);
}

// Folding to upper case lets normalize_document compare fingerprints exactly, whichever case the
// document was written in.
std::optional<std::string> upper_fingerprint(std::string_view text) {
    if (!crypto::is_hex(text, 64)) return std::nullopt;
    return ascii::to_upper(text);
}

// The fingerprint is stored as given, so it should already be in the upper-case form that
// normalize_document compares with.
Value empty_document(const std::string& fingerprint) {
    Object domains;
    domains.insert_or_assign("inventory", empty_inventory_domain());
    Object out;
    out.insert_or_assign("schemaVersion", GAMEPLAY_STATE_SCHEMA_VERSION);
    out.insert_or_assign("subjectFingerprint", fingerprint);
    out.insert_or_assign("revision", std::int64_t{0});
    // The argument is a count of bytes at two digits each: 16 bytes give the 32 digits that
    // normalize_document requires.
    out.insert_or_assign(DOCUMENT_EPOCH_KEY, crypto::token_hex(DOCUMENT_EPOCH_DIGITS / 2));
    out.insert_or_assign("domains", Value(std::move(domains)));
    return Value(std::move(out));
}

Value normalize_document(const Value& document, const std::string& expected_fingerprint) {
    // The epoch is optional, so its presence decides which exact key set applies. A value that is
    // not an object is looked up for no key and fails the shape check, and the at() calls further
    // down rely on that check.
    const Value* epoch = document.is_object() ? document.find(DOCUMENT_EPOCH_KEY) : nullptr;
    if (!(epoch == nullptr ? has_exact_keys(document, {"schemaVersion", "subjectFingerprint", "revision", "domains"})
                           : has_exact_keys(document, {"schemaVersion", "subjectFingerprint", "revision",
                                                       DOCUMENT_EPOCH_KEY, "domains"}))) {
        refuse("gameplay state has an unsupported shape");
    }
    if (!is_int_in(document.at("schemaVersion"), 2, 2)) refuse("gameplay state has an unsupported schema version");
    const Value& fingerprint = document.at("subjectFingerprint");
    const auto upper = fingerprint.is_string() ? upper_fingerprint(fingerprint.as_string()) : std::nullopt;
    if (!upper) refuse("gameplay state has an invalid subject fingerprint");
    // Thrown as its own error type, and only once the fingerprint is well formed, so a caller can
    // tell another account's document from a damaged one. `expected_fingerprint` must be upper
    // case or nothing matches.
    if (*upper != expected_fingerprint) throw StateSubjectMismatchError();
    const Value& revision = document.at("revision");
    if (!is_int_in(revision, 0, INT64_MAX)) refuse("gameplay state has an invalid revision");
    if (epoch != nullptr &&
        !(epoch->is_string() && crypto::is_hex(epoch->as_string(), DOCUMENT_EPOCH_DIGITS, crypto::HexCase::lower))) {
        refuse("gameplay state has an invalid document epoch");
    }
    const Value& domains = document.at("domains");
    bool known = domains.is_object() && domains.as_object().contains("inventory");
    if (known) {
        // The normalising loop below walks the table, not the document, so an unknown domain would
        // silently vanish from the result if it were not refused here.
        for (const auto& [key, value] : domains.as_object()) {
            if (find_domain(key) == nullptr) known = false;
        }
    }
    if (!known) refuse("gameplay state contains unsupported domains");

    const Object& raw = domains.as_object();
    // Read from the raw domains up front, because the normalisers need the answer wherever
    // testingGrant stands in the table.
    const bool legacy = legacy_allowance(raw);

    Object normal;
    normal.reserve(raw.size());
    for (const DomainEntry& entry : domain_table()) {
        const Value* value = raw.find(entry.key);
        if (value == nullptr) continue;
        normal.insert_or_assign(entry.key, entry.normalize(*value, legacy));
        // These checks see only the domains normalised so far, so the table order matters:
        // testingGrant has to precede purchases or the GUID conflict goes unnoticed here, and
        // purchases has to precede dogs and purchaseDeliveries or valid entries are refused.
        if (entry.key == "purchases") check_purchases(normal);
        if (entry.key == "dogs") check_dogs(normal);
        if (entry.key == "purchaseDeliveries") check_deliveries(normal);
    }

    Object out;
    out.insert_or_assign("schemaVersion", GAMEPLAY_STATE_SCHEMA_VERSION);
    out.insert_or_assign("subjectFingerprint", *upper);
    // The revision is carried over unchanged: normalising does not count as a new revision.
    out.insert_or_assign("revision", revision);
    if (epoch != nullptr) out.insert_or_assign(DOCUMENT_EPOCH_KEY, *epoch);
    out.insert_or_assign("domains", Value(std::move(normal)));
    return Value(std::move(out));
}

Value document_from_text(std::string_view text, const std::string& expected_fingerprint) {
    // A byte-order mark is not part of the format.
    if (text.starts_with("\xEF\xBB\xBF")) refuse("gameplay state is not valid JSON");
    Value value;
    try {
        value = json::parse(text);
    } catch (const json::ParseError& e) {
        if (e.kind() == json::ParseErrorKind::invalid_utf8) refuse("gameplay state could not be read");
        refuse("gameplay state is not valid JSON");
    }
    // Decided before normalize_document, which accepts only version 2 and its key set.
    if (value.is_object() && is_integer_one(value.find("schemaVersion"))) {
        if (!has_exact_keys(value, {"mapping", "clonedItems", "schemaVersion"})) {
            refuse("gameplay state has an unsupported legacy shape");
        }
        // A version-1 value has no fingerprint of its own, so the caller's is used. Each migration
        // of the same text also draws a new epoch, so the result keeps a stable one only once it
        // is stored.
        Value document = empty_document(expected_fingerprint);
        document.at("domains").at("inventory") =
            inventory_domain_from_replacement(value.at("mapping"), value.at("clonedItems"));
        return document;
    }
    return normalize_document(value, expected_fingerprint);
}

}  // namespace brackmoor::server::state::detail
