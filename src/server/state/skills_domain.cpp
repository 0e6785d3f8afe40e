/*
 * Adds fractional skill increments to per-id number maps in a JSON domain, using a ledger of
 * operation ids to recognise repeats. A credit passes check_credit, the ledger lookup and
 * check_room before credit_key writes it, so a refused one touches neither map nor ledger. The
 * three progress functions send one credit through the batch code by way of single. The batch
 * functions differ in whether they normalise their input and in who puts the ledger back.
 */
#include "server/state/skills_domain.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/state/gameplay_ids.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::MAX_INT31;
using json::Array;
using json::Object;
using json::Value;
using MapText = detail::SkillMapText;

[[noreturn]] void refuse(const char* message) { throw SkillsDomainError(message); }

void check_increment(double increment) {
    // The finite test catches NaN and infinity; zero is refused too, so an accepted credit is
    // meant to raise its value.
    if (!std::isfinite(increment) || !(increment > 0.0) || increment > SKILLS_MAX_INCREMENT) {
        refuse("skills increment is invalid");
    }
}

const MapText& text_of(SkillBranch branch) {
    switch (branch) {
        case SkillBranch::spotting: return detail::SKILLS_SPOTTING_MAP;
        case SkillBranch::tracking: return detail::SKILLS_TRACKING_MAP;
        case SkillBranch::weapon: break;
    }
    return detail::SKILLS_WEAPON_MAP;
}

// Refusals here are SkillsDomainError, which the batch loops store in the credit's outcome. The
// std::invalid_argument for a species credit without exactly one id is not caught there and ends
// the whole batch.
void check_credit(const SkillCredit& credit) {
    if (!gameplay_ids::is_operation_id(credit.operation_id)) refuse("skills operation id is invalid");
    if (credit.branch == SkillBranch::weapon) {
        if (credit.ids.empty() || credit.ids.size() > SKILLS_MAX_FANOUT) refuse("skills weapon variant ids are invalid");
        // At most 256 ids, usually one or two: a scan of the earlier ids
        // costs less than a set built for every credit.
        for (std::size_t i = 0; i < credit.ids.size(); ++i) {
            const std::int64_t id = credit.ids[i];
            if (id < 0 || id > MAX_INT31) refuse("skills weapon variant id is invalid");
            // Searches the ids before position i; finding nothing yields the end of that range.
            // For 7, 9, 7 the third id is found at position 0, so the credit is refused.
            if (std::find(credit.ids.begin(), credit.ids.begin() + static_cast<std::ptrdiff_t>(i), id) !=
                credit.ids.begin() + static_cast<std::ptrdiff_t>(i)) {
                refuse("skills weapon variant ids contain a duplicate");
            }
        }
    } else {
        // One species id; an empty list is a caller's fault, not a species.
        if (credit.ids.size() != 1) throw std::invalid_argument("skill credit names no single species");
        if (credit.ids.front() < 0 || credit.ids.front() > MAX_INT31) refuse(text_of(credit.branch).bad_species);
    }
    check_increment(credit.increment);
}

// A missing branch map and a missing key both read as 0.0, the value a first credit starts from.
double value_at(const Object* map, std::int64_t id) {
    const Value* stored = map != nullptr ? map->find(std::to_string(id)) : nullptr;
    return stored != nullptr ? stored->as_double() : 0.0;
}

// Refuses, before anything changes, exactly where adding the increment key
// by key would: a new key at capacity, or a total past the bound.
void check_room(const Object* map, const SkillCredit& credit, const MapText& text) {
    // Counts the keys this credit would add as it goes. With one place left and two new ids, the
    // first takes the place and the second is refused, before either is written. This relies on
    // check_credit having ruled out duplicate ids, which would be counted twice.
    std::size_t size = map != nullptr ? map->size() : 0;
    for (const std::int64_t id : credit.ids) {
        const Value* stored = map != nullptr ? map->find(std::to_string(id)) : nullptr;
        if (stored == nullptr && size >= text.capacity) refuse(text.full);
        if (stored == nullptr) ++size;
        const double total = (stored != nullptr ? stored->as_double() : 0.0) + credit.increment;
        if (!std::isfinite(total) || total > SKILLS_MAX_VALUE) refuse(text.exhausted);
    }
}

void credit_key(Object& map, std::int64_t id, double increment) {
    const std::string key = std::to_string(id);
    const Value* stored = map.find(key);
    map.insert_or_assign(key, (stored != nullptr ? stored->as_double() : 0.0) + increment);
}

DomainTransition single(const Value& domain, SkillCredit credit) {
    auto next = skills_domain_with_credits(domain, std::span<const SkillCredit>(&credit, 1));
    // A batch records a refusal instead of throwing it; a single transition has one caller to
    // tell, so it throws the stored exception again.
    if (next.outcomes.front().refusal) std::rethrow_exception(next.outcomes.front().refusal);
    return {std::move(next.domain), next.changed};
}

}  // namespace

Value empty_skills_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", SKILLS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("weapon", Value(Object{}));
    out.insert_or_assign("appliedOps", Value(Array{}));
    return Value(std::move(out));
}

Value normalize_skills_domain(const Value& value) { return normal_skills_record(value, refuse); }

SkillsCreditsTransition skills_domain_with_credits(const Value& domain, std::span<const SkillCredit> credits) {
    return detail::credits_on_normal_domain<SkillsDomainError, SkillsCreditsTransition>(
        domain, credits, normalize_skills_domain, skills_normal_domain_with_credits);
}

SkillsCreditsTransition skills_normal_domain_with_credits(const Value& normal, std::span<const SkillCredit> credits) {
    detail::LedgerRoll roll;
    SkillsCreditsTransition out = skills_normal_domain_with_credits_rolled(normal, credits, roll);
    // The domain is null when nothing changed, so there is no ledger member to fill in that case.
    if (out.changed) out.domain.at("appliedOps") = Value(detail::rolled_ledger(normal.at("appliedOps").as_array(), std::move(roll)));
    return out;
}

SkillsCreditsTransition skills_normal_domain_with_credits_rolled(const Value& normal, std::span<const SkillCredit> credits,
                                                                 detail::LedgerRoll& roll) {
    SkillsCreditsTransition out;
    out.outcomes.resize(credits.size());
    const Object& stored = normal.as_object();
    detail::WorkingLedger ledger(normal.at("appliedOps").as_array(), credits.size());
    // Replays and refusals change nothing: a resent heartbeat's credits are
    // settled here on the stored domain, without a working copy.
    std::size_t first_new = 0;
    for (; first_new < credits.size(); ++first_new) {
        const SkillCredit& credit = credits[first_new];
        SkillCreditOutcome& outcome = out.outcomes[first_new];
        try {
            check_credit(credit);
        } catch (const SkillsDomainError&) {
            outcome.refusal = std::current_exception();
            continue;
        }
        // The first valid credit with an unknown id ends this pass; it and the credits after it
        // are handled by the second loop, where earlier credits can affect later ones.
        if (!ledger.contains(credit.operation_id)) break;
        if (credit.branch != SkillBranch::weapon) {
            const Value* map = stored.find(text_of(credit.branch).key);
            // Nothing has been credited yet in this pass, so the stored value is the right one to
            // report for a replay.
            outcome.before = outcome.after = value_at(map != nullptr ? &map->as_object() : nullptr, credit.ids.front());
        }
    }
    if (first_new == credits.size()) return out;

    // The working copy leaves the ledger out: the working ledger rebuilds it.
    Object root;
    root.reserve(stored.size());
    for (const auto& [key, value] : stored) root.insert_or_assign(key, key == "appliedOps" ? Value(Array{}) : value);
    for (std::size_t i = first_new; i < credits.size(); ++i) {
        const SkillCredit& credit = credits[i];
        SkillCreditOutcome& outcome = out.outcomes[i];
        const MapText& text = text_of(credit.branch);
        try {
            // Credits after the first new one have not been checked yet, so the check is made here
            // for each of them.
            check_credit(credit);
            Value* map_value = root.find(text.key);
            Object* map = map_value != nullptr ? &map_value->as_object() : nullptr;
            const bool species = credit.branch != SkillBranch::weapon;
            // Set before the ledger and room checks so that a replay or a full map still reports
            // the current value. From 0.5, two new credits of 0.25 for one species report 0.5 to
            // 0.75, then 0.75 to 1.0.
            if (species) outcome.before = outcome.after = value_at(map, credit.ids.front());
            if (ledger.contains(credit.operation_id)) continue;
            // Must come before the ledger append and the creation of the map: a refusal would
            // otherwise use up the operation id or leave an empty branch behind.
            check_room(map, credit, text);
            ledger.append(credit.operation_id, SKILLS_RETAINED_OPERATIONS);
            if (map == nullptr) {
                root.insert_or_assign(text.key, Value(Object{}));
                // The pointer is fetched afresh for each credit and after this insertion, so none
                // is kept across a change to root's members.
                map = &root.find(text.key)->as_object();
            }
            for (const std::int64_t id : credit.ids) credit_key(*map, id, credit.increment);
            if (species) outcome.after = value_at(map, credit.ids.front());
            outcome.credited = true;
            out.changed = true;
        } catch (const SkillsDomainError&) {
            outcome.refusal = std::current_exception();
        }
    }
    // Reached when the credits left for the second loop were all refused or replayed: roll stays
    // as the caller passed it and the domain stays null.
    if (!out.changed) return out;
    // The ledger is valid by construction (a normal one, trimmed, plus new
    // ids not in it): the rest is normalised around an empty one.
    roll = ledger.take_roll();
    // Brings keys and branch maps added by the credits into normal form. This is outside the
    // per-credit try, so a refusal here would reach the caller.
    out.domain = normalize_skills_domain(Value(std::move(root)));
    return out;
}

DomainTransition skills_domain_with_weapon_progress(const Value& domain, std::string_view operation_id,
                                                    std::span<const std::int64_t> variant_ids, double increment) {
    return single(domain, {SkillBranch::weapon, std::string(operation_id),
                           std::vector<std::int64_t>(variant_ids.begin(), variant_ids.end()), increment});
}

DomainTransition skills_domain_with_spotting_progress(const Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id, double increment) {
    // The inner braces make a vector holding this one id, not a vector of that length.
    return single(domain, {SkillBranch::spotting, std::string(operation_id), {species_id}, increment});
}

DomainTransition skills_domain_with_tracking_progress(const Value& domain, std::string_view operation_id,
                                                      std::int64_t species_id, double increment) {
    return single(domain, {SkillBranch::tracking, std::string(operation_id), {species_id}, increment});
}

}  // namespace brackmoor::server::state
