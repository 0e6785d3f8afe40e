/*
 * Validates the stored harvest scores and adds a new score to them. Both paths meet in one record
 * check, which tests the fields and rebuilds the record with its two scores narrowed to binary32,
 * so a new record has the same form as a stored one. The shared kill-keyed helpers then take the
 * normalized records together with this domain's capacity, messages and refusal function. The
 * stored domain is checked before the new score is looked at.
 */
#include "server/state/harvest_score_domain.hpp"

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

using Checks = detail::DomainChecks<HarvestScoreDomainError>;
[[noreturn]] void refuse(const char* message) { Checks::refuse(message); }
constexpr auto require_int = &Checks::require_int;

// The nearest binary32 value, held as a double, within 0 to 10^12.
std::optional<double> narrowed(const Value& v) {
    // Turned away before the numeric conversion, so true can never pass as a score of 1.
    if (v.is_bool()) return std::nullopt;
    const auto d = detail::number_as_double(v);
    if (!d) return std::nullopt;
    double out = 0.0;
    try {
        out = numbers::round_to_binary32(*d);
    } catch (const numbers::NumberError&) {
        // An empty result instead of a throw lets the caller name the field at fault, raw score or
        // css.
        return std::nullopt;
    }
    // The range applies to the narrowed value, not the input. 1000000020000 narrows to
    // 999999995904 and passes, while the next binary32 value, 1000000061440, is refused.
    if (out < 0.0 || out > HARVEST_SCORE_MAX_VALUE) return std::nullopt;
    return out;
}

Value normal_record(const Value& record) {
    // All nine keys must be there, including scoreType when there is no type; the at() calls below
    // depend on it.
    if (!has_exact_keys(record, {"operationId", "killId", "individual", "baseSpeciesId", "rawScore", "css", "scoreType",
                                 "scoreText", "at"})) {
        refuse("harvest score record has an unsupported shape");
    }
    const Value& operation = record.at("operationId");
    if (!operation.is_string() || !gameplay_ids::is_operation_id(operation.as_string())) {
        refuse("harvest score operation id is invalid");
    }
    const auto kill = require_int(record.at("killId"), 1, MAX_INT63, "harvest score kill id is invalid");
    const auto individual = require_int(record.at("individual"), 1, MAX_INT31, "harvest score individual is invalid");
    const auto base = require_int(record.at("baseSpeciesId"), 0, MAX_INT31, "harvest score base species id is invalid");
    const auto raw = narrowed(record.at("rawScore"));
    if (!raw) refuse("harvest score raw score is invalid");
    const auto css = narrowed(record.at("css"));
    if (!css) refuse("harvest score css is invalid");
    const Value& type = record.at("scoreType");
    // A record without a type holds null. An empty string is refused, so absence has a single
    // stored form.
    if (!type.is_null() && !detail::is_printable_text(type, 1, 8)) refuse("harvest score type is invalid");
    const Value& text = record.at("scoreText");
    if (!detail::is_printable_text(text, 1, 256)) refuse("harvest score text is invalid");
    const auto at = require_int(record.at("at"), 0, MAX_INT63, "harvest score timestamp is invalid");

    Object out;
    out.reserve(9);
    out.insert_or_assign("operationId", operation);
    out.insert_or_assign("killId", kill);
    out.insert_or_assign("individual", individual);
    out.insert_or_assign("baseSpeciesId", base);
    // The narrowed value is stored, so an input of 0.1 is kept as about 0.100000001490116.
    // Narrowing that again changes nothing, which keeps repeated normalization stable.
    out.insert_or_assign("rawScore", *raw);
    out.insert_or_assign("css", *css);
    out.insert_or_assign("scoreType", type);
    out.insert_or_assign("scoreText", text);
    out.insert_or_assign("at", at);
    return Value(std::move(out));
}

constexpr detail::KillRecordText DUPLICATES{"harvest score state contains a duplicate operation id",
                                           "harvest score state contains a duplicate kill id"};
constexpr detail::KillRecordConflictText CONFLICTS{"harvest score operation id cannot be reused with new fields",
                                                   "harvest score kill id cannot be reused with new fields",
                                                   "harvest score record capacity is exhausted"};

Value domain_of(Array records) { return detail::records_domain(HARVEST_SCORE_DOMAIN_SCHEMA_VERSION, std::move(records)); }

}  // namespace

Value empty_harvest_score_domain() { return domain_of(Array{}); }

Value normalize_harvest_score_domain(const Value& value) {
    if (!has_exact_keys(value, {"schemaVersion", "records"})) refuse("harvest score state has an unsupported shape");
    // Version 1 is the only one accepted, so unlike the reward domain there is no older form to
    // convert.
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("harvest score state has an unsupported schema version");
    const Value& records = value.at("records");
    // The array test has to come first because as_array() is called on the same value. A
    // collection of exactly the maximum size still passes.
    if (!records.is_array() || records.as_array().size() > HARVEST_SCORE_MAX_RECORDS) {
        refuse("harvest score state has an unsupported record collection");
    }
    return domain_of(detail::kill_keyed_records(records.as_array(), normal_record, DUPLICATES, refuse));
}

DomainTransition harvest_score_domain_with_record(const Value& domain, std::string_view operation_id,
                                                  const HarvestScore& score) {
    Value current = normalize_harvest_score_domain(domain);
    Object fields;
    fields.reserve(9);
    fields.insert_or_assign("operationId", std::string(operation_id));
    fields.insert_or_assign("killId", score.kill_id);
    fields.insert_or_assign("individual", score.individual);
    fields.insert_or_assign("baseSpeciesId", score.base_species_id);
    fields.insert_or_assign("rawScore", score.raw_score);
    fields.insert_or_assign("css", score.css);
    // A missing type is written as an explicit null, since leaving the key out would fail the
    // exact shape check in normal_record.
    fields.insert_or_assign("scoreType", score.score_type ? Value(*score.score_type) : Value());
    fields.insert_or_assign("scoreText", score.score_text);
    fields.insert_or_assign("at", score.at);
    // The caller's score gets its range checks here, so a kill id of 0 or a negative css throws
    // before the merge. The scores also leave this call narrowed, in the same form as those in the
    // normalized domain.
    Value candidate = normal_record(Value(std::move(fields)));

    return detail::with_kill_keyed_record(std::move(current), std::move(candidate), HARVEST_SCORE_MAX_RECORDS,
                                          CONFLICTS, refuse);
}

}  // namespace brackmoor::server::state
