// Idempotency evidence of administrator writes. The administrator audit is
// committed to a separate store, so each write records its payload-bound
// identity and result in the same document replacement as its effect; a
// retry after an ambiguous answer then replays the stored result instead of
// applying the effect twice. Append-only: when full, new identities are
// refused rather than a record forgotten that a retry may still need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t ADMIN_OPERATION_SCHEMA_VERSION = 1;
inline constexpr std::size_t ADMIN_OPERATION_MAX_RECORDS = 4096;
inline constexpr std::array<std::string_view, 3> ADMIN_OPERATION_KINDS = {"em_set", "em_adjust", "entitlement_grant"};

class AdminOperationDomainError : public InvalidValueError {
public:
    explicit AdminOperationDomainError(const char* message) : InvalidValueError(message) {}
};

// A known operation id with another request digest or kind. Deliberately
// not an invalid-value error, so handlers of bad input do not absorb it.
class AdminOperationEvidenceConflictError : public std::runtime_error {
public:
    AdminOperationEvidenceConflictError()
        : std::runtime_error("administrator operation identity conflicts with durable state") {}
    // The wallet writers' kind mismatch, a conflict of its own wording.
    explicit AdminOperationEvidenceConflictError(const char* message) : std::runtime_error(message) {}
};

struct AdminOperationRecording {
    json::Value domain;
    json::Value record;
    bool appended = false;
};

json::Value empty_admin_operation_domain();
// {operationId, requestSha256, kind}: both digests 64 upper-case hex.
json::Value normalize_admin_operation_identity(const json::Value& identity);
json::Value normalize_admin_operation_domain(const json::Value& value);
// A copy of the record of the identity's operation id; none when there is
// none. AdminOperationEvidenceConflictError when its digest or kind differs.
std::optional<json::Value> admin_operation_result(const json::Value& domain, const json::Value& identity);
// A recorded identity returns its stored record whatever the arguments;
// otherwise the record is built, checked and appended.
AdminOperationRecording admin_operation_domain_with_result(const json::Value& domain, const json::Value& identity,
                                                           const json::Value& revision, const json::Value& changed,
                                                           const json::Value& before_em, const json::Value& after_em);

}  // namespace brackmoor::server::state
