/*
 * Builds and checks the small stored object that holds the EM adjustment. Both public functions
 * end in wallet_of, so an empty and a normalized wallet have the same keys in the same order.
 */
#include "server/state/admin_wallet_domain.hpp"

#include "server/state/record_value_checks.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

// Takes a double, so the adjustment is stored as a float whatever number form the input had.
json::Value wallet_of(double adjustment) {
    return json::Value(json::Object{{"schemaVersion", ADMIN_WALLET_SCHEMA_VERSION}, {"emAdjustment", adjustment}});
}

}  // namespace

json::Value empty_admin_wallet_domain() { return wallet_of(0.0); }

json::Value normalize_admin_wallet_domain(const json::Value& value) {
    if (!detail::has_exact_keys(value, {"schemaVersion", "emAdjustment"})) {
        throw AdminWalletDomainError("administrator wallet state has an unsupported shape");
    }
    if (!detail::is_int_in(value.at("schemaVersion"), 1, 1)) {
        throw AdminWalletDomainError("administrator wallet state has an unsupported schema version");
    }
    // A missing result means the value is no number within the limits; it is refused, not clamped.
    const auto adjustment = detail::number_in(value.at("emAdjustment"), -MAX_ADMIN_EM_ADJUSTMENT, MAX_ADMIN_EM_ADJUSTMENT);
    if (!adjustment) throw AdminWalletDomainError("administrator wallet adjustment is invalid");
    return wallet_of(*adjustment);
}

}  // namespace brackmoor::server::state
