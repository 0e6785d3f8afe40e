/*
 * Checks the stored ledger of EM payments and adds one payment to it, working out the amount from
 * the CSS. Stored rows and a new row pass through the same record check, so both obey one set of
 * limits and end in one shape. Adding normalizes the stored domain first, then rounds the CSS,
 * then checks the new row; a failure at any of these steps throws before the row is merged.
 */
#include "server/state/harvest_reward_domain.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "common/numbers.hpp"
#include "server/state/credit_domain_support.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using detail::MAX_INT31;
using detail::MAX_INT63;
using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw HarvestRewardDomainError(message); }

// The amount goes under emAwarded whatever key it was read from, which is how a version 1 row
// becomes a version 2 row.
Value reward_row(std::string operation_id, std::int64_t kill_id, std::int64_t amount) {
    Object out;
    out.reserve(3);
    out.insert_or_assign("operationId", std::move(operation_id));
    out.insert_or_assign("killId", kill_id);
    out.insert_or_assign("emAwarded", amount);
    return Value(std::move(out));
}

// amount_key is the one amount key the row may carry, so a row with the other version's key fails
// the shape check. The at() calls below rely on that check.
Value normal_record(const Value& record, std::string_view amount_key) {
    if (!has_exact_keys(record, {"operationId", "killId", amount_key})) refuse("harvest reward record has an unsupported shape");
    const Value& operation = record.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) {
        refuse("harvest reward operation id is invalid");
    }
    if (!is_int_in(record.at("killId"), 1, MAX_INT63)) refuse("harvest reward kill id is invalid");
    // Zero is a valid amount because a CSS below 0.5 pays nothing, while kill ids start at 1.
    if (!is_int_in(record.at(amount_key), 0, MAX_INT31)) refuse("harvest reward em awarded is invalid");
    return reward_row(operation.as_string(), record.at("killId").as_int64(), record.at(amount_key).as_int64());
}

constexpr detail::KillRecordText DUPLICATES{"harvest reward state contains a duplicate operation id",
                                           "harvest reward state contains a duplicate kill id"};
constexpr detail::KillRecordConflictText CONFLICTS{"harvest reward operation id cannot be reused with a new amount",
                                                   "harvest reward kill id cannot be reused with a new amount",
                                                   "harvest reward record capacity is exhausted"};

Value domain_of(Array records) { return detail::records_domain(HARVEST_REWARD_DOMAIN_SCHEMA_VERSION, std::move(records)); }

}  // namespace

std::int64_t round_half_up_em(double css) {
    double narrowed = 0.0;
    try {
        // Narrowing comes before the half test and can decide it: 0.49999999 becomes 0.5 here and
        // pays 1.
        narrowed = numbers::round_to_binary32(css);
    } catch (const numbers::NumberError&) {
        refuse("harvest reward css is invalid");
    }
    if (narrowed < 0.0) refuse("harvest reward css is invalid");
    if (narrowed >= 2147483648.0) {
        // Whole from here on and below 2^128: compared exactly with 10^28,
        // the most digits the rounding admits.
        using U128 = unsigned __int128;
        // The product needs the 128-bit type, since 10^28 does not fit in 64 bits. Both outcomes
        // refuse; the limit only selects the message.
        const U128 limit = static_cast<U128>(10000000000000ULL) * static_cast<U128>(1000000000000000ULL);
        if (static_cast<U128>(narrowed) >= limit) refuse("harvest reward css is invalid");
        refuse("harvest reward amount is out of range");
    }
    // 7.5 splits into 7 and 0.5 and gives 8. The largest binary32 value below 2^31 is 2147483520,
    // and values that large have no fraction, so the added 1 cannot carry the result out of range.
    const double whole = std::floor(narrowed);
    const double fraction = narrowed - whole;  // exact
    return static_cast<std::int64_t>(whole) + (fraction >= 0.5 ? 1 : 0);
}

Value empty_harvest_reward_domain() { return domain_of(Array{}); }

Value normalize_harvest_reward_domain(const Value& value) {
    if (!has_exact_keys(value, {"schemaVersion", "records"})) refuse("harvest reward state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 2)) refuse("harvest reward state has an unsupported schema version");
    const std::string_view amount_key = value.at("schemaVersion").as_int64() == 1 ? "gmAwarded" : "emAwarded";
    const Value& records = value.at("records");
    if (!records.is_array() || records.as_array().size() > HARVEST_REWARD_MAX_RECORDS) {
        refuse("harvest reward state has an unsupported record collection");
    }
    const auto normal = [amount_key](const Value& record) { return normal_record(record, amount_key); };
    return domain_of(detail::kill_keyed_records(records.as_array(), normal, DUPLICATES, refuse));
}

DomainTransition harvest_reward_domain_with_reward(const Value& domain, std::string_view operation_id,
                                                   std::int64_t kill_id, double css) {
    Value current = normalize_harvest_reward_domain(domain);
    const std::int64_t amount = round_half_up_em(css);
    // The row holds the rounded amount and not the CSS, so 32.1 and 32.4 build the same row with
    // 32, while 32.5 builds one with 33.
    Value candidate = normal_record(reward_row(std::string(operation_id), kill_id, amount), "emAwarded");
    return detail::with_kill_keyed_record(std::move(current), std::move(candidate), HARVEST_REWARD_MAX_RECORDS,
                                          CONFLICTS, refuse);
}

}  // namespace brackmoor::server::state
