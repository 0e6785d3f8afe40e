/*
 * Keeps the stored list of administrator operations and looks a retried one up by its operation
 * id. Both public lookups first rebuild the whole domain and the identity through the normalizers,
 * so the search in find_record runs over checked values and can read keys without testing for
 * them. A hit hands back the stored record; a miss lets admin_operation_domain_with_result build a
 * candidate, pass it through the same record check as stored rows, and append it. The functions
 * change copies, so the caller's domain stays as it was and the returned one has to be committed.
 */
#include "server/state/admin_operation_domain.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/crypto.hpp"
#include "server/state/admin_wallet_domain.hpp"
#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw AdminOperationDomainError(message); }

bool is_digest(const Value& v) { return v.is_string() && crypto::is_hex(v.as_string(), 64, crypto::HexCase::upper); }

bool is_kind(const Value& v) {
    return v.is_string() &&
           std::find(ADMIN_OPERATION_KINDS.begin(), ADMIN_OPERATION_KINDS.end(), v.as_string()) != ADMIN_OPERATION_KINDS.end();
}

// The identity keys of an object whose key set is already checked.
Object identity_of(const Value& value) {
    // The caller must have checked the key set, since the three keys are read here without a test
    // for their presence.
    if (!is_digest(value.at("operationId")) || !is_digest(value.at("requestSha256")) || !is_kind(value.at("kind"))) {
        refuse("administrator operation identity is invalid");
    }
    // Built key by key, so a full record passed in leaves its result fields behind and the
    // identity part has the same key order in either use.
    Object out;
    out.insert_or_assign("operationId", value.at("operationId"));
    out.insert_or_assign("requestSha256", value.at("requestSha256"));
    out.insert_or_assign("kind", value.at("kind"));
    return out;
}

// Null passes through as "no balance"; whether null is allowed depends on the kind, which
// normalize_record decides. A number outside the adjustment limits is refused.
Value em_result(const Value& v) {
    if (v.is_null()) return Value();
    const auto em = detail::number_in(v, -MAX_ADMIN_EM_ADJUSTMENT, MAX_ADMIN_EM_ADJUSTMENT);
    if (!em) refuse("administrator operation EM result is invalid");
    return Value(*em);
}

// Serves rows read from the store as well as a fresh candidate, so a record that could not be read
// back later is refused before it is appended.
Value normalize_record(const Value& value) {
    if (!detail::has_exact_keys(value, {"operationId", "requestSha256", "kind", "revision", "changed", "beforeEm", "afterEm"})) {
        refuse("administrator operation record has an unsupported shape");
    }
    Object out = identity_of(value);
    const Value& revision = value.at("revision");
    const Value& changed = value.at("changed");
    // Revisions start at 1, so a stored 0 is refused.
    if (!detail::is_int_in(revision, 1, INT64_MAX) || !changed.is_bool()) refuse("administrator operation result is invalid");
    Value before = em_result(value.at("beforeEm"));
    Value after = em_result(value.at("afterEm"));
    // The two balances go with the kind: an entitlement grant moves no EM and must have null for
    // both, while a wallet operation must have both numbers. An "em_set" with beforeEm 10 and a
    // null afterEm is refused.
    if (out.at("kind").as_string() == "entitlement_grant") {
        if (!before.is_null() || !after.is_null()) refuse("administrator entitlement result is invalid");
    } else if (before.is_null() || after.is_null()) {
        refuse("administrator wallet result is invalid");
    }
    out.insert_or_assign("revision", revision);
    out.insert_or_assign("changed", changed);
    out.insert_or_assign("beforeEm", std::move(before));
    out.insert_or_assign("afterEm", std::move(after));
    return Value(std::move(out));
}

// The stored record of the identity's operation id, checked against it.
const Value* find_record(const Value& normal_domain, const Value& normal_identity) {
    // Both arguments must be normalized already. The result points into normal_domain, so it is
    // usable only while that value lives and its operations array is unchanged.
    const std::string& id = normal_identity.at("operationId").as_string();
    for (const Value& record : normal_domain.at("operations").as_array()) {
        if (record.at("operationId").as_string() != id) continue;
        // An id match alone is not enough: the same id with another request digest or kind is a
        // different request, and replaying the stored result would answer the wrong one.
        if (!(record.at("requestSha256") == normal_identity.at("requestSha256")) ||
            !(record.at("kind") == normal_identity.at("kind"))) {
            throw AdminOperationEvidenceConflictError();
        }
        return &record;
    }
    return nullptr;
}

}  // namespace

Value empty_admin_operation_domain() {
    return Value(Object{{"schemaVersion", ADMIN_OPERATION_SCHEMA_VERSION}, {"operations", Value(Array{})}});
}

// The exact key check has to come first, because identity_of reads the keys unconditionally.
Value normalize_admin_operation_identity(const Value& identity) {
    if (!detail::has_exact_keys(identity, {"kind", "operationId", "requestSha256"})) {
        refuse("administrator operation identity has an unsupported shape");
    }
    return Value(identity_of(identity));
}

Value normalize_admin_operation_domain(const Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "operations"})) {
        refuse("administrator operation state has an unsupported shape");
    }
    // The range 1 to 1 admits a single version.
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) {
        refuse("administrator operation state has an unsupported schema version");
    }
    const Value& operations = value.at("operations");
    // A list of exactly ADMIN_OPERATION_MAX_RECORDS rows is still readable; the append check below
    // is what stops it from growing further.
    if (!operations.is_array() || operations.as_array().size() > ADMIN_OPERATION_MAX_RECORDS) {
        refuse("administrator operation evidence capacity is invalid");
    }
    Array records;
    records.reserve(operations.as_array().size());
    std::unordered_set<std::string> seen;
    for (const Value& row : operations.as_array()) {
        Value record = normalize_record(row);
        // Two rows with one operation id are refused even when they are equal, so find_record may
        // stop at the first match. Rows keep their stored order.
        if (!seen.insert(record.at("operationId").as_string()).second) {
            refuse("administrator operation state contains a duplicate identity");
        }
        records.push_back(std::move(record));
    }
    return Value(Object{{"schemaVersion", ADMIN_OPERATION_SCHEMA_VERSION}, {"operations", Value(std::move(records))}});
}

std::optional<Value> admin_operation_result(const Value& domain, const Value& identity) {
    const Value normal = normalize_admin_operation_domain(domain);
    const Value key = normalize_admin_operation_identity(identity);
    // The record is copied out here because the pointer leads into the local `normal`, which ends
    // with this function.
    if (const Value* record = find_record(normal, key)) return *record;
    return std::nullopt;
}

AdminOperationRecording admin_operation_domain_with_result(const Value& domain, const Value& identity,
                                                           const Value& revision, const Value& changed,
                                                           const Value& before_em, const Value& after_em) {
    Value normal = normalize_admin_operation_domain(domain);
    const Value key = normalize_admin_operation_identity(identity);
    // The search comes before the capacity check and before the result arguments are looked at, so
    // a retry is still answered when the list is full.
    if (const Value* stored = find_record(normal, key)) {
        // Copied before `normal` is moved into the result, since `stored` points into it.
        Value record = *stored;
        return {std::move(normal), std::move(record), false};
    }
    // With 4096 rows stored a new identity is refused; with 4095 it takes the last place.
    if (normal.at("operations").as_array().size() >= ADMIN_OPERATION_MAX_RECORDS) {
        refuse("administrator operation evidence capacity is exhausted");
    }
    // Starts from the three identity keys and adds the four result keys, which makes the exact
    // seven that normalize_record asks for.
    Object candidate = key.as_object();
    candidate.insert_or_assign("revision", revision);
    candidate.insert_or_assign("changed", changed);
    candidate.insert_or_assign("beforeEm", before_em);
    candidate.insert_or_assign("afterEm", after_em);
    // This is where the caller's revision, flag and balances are checked; a bad one throws before
    // the list is touched.
    Value record = normalize_record(Value(std::move(candidate)));
    normal.at("operations").as_array().push_back(record);
    return {std::move(normal), std::move(record), true};
}

}  // namespace brackmoor::server::state
