// One writer per pure transition of the record-keeping and heartbeat credit
// domains. Each holds the writer lock from its read of the stored domain to
// its one commit, and commits nothing when the transition changes nothing.
#include <utility>

#include "server/state/dog_domain.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/gameplay_ids.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/harvest_reward_domain.hpp"
#include "server/state/hunt_session_domain.hpp"
#include "server/state/hunt_telemetry_domain.hpp"
#include "server/state/leaderboard_range_domain.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/purchases_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "server/state/statistics_domain.hpp"
#include "server/state/taxidermy_domain.hpp"
#include "server/state/trophy_lodge_domain.hpp"

namespace brackmoor::server::state {
namespace {

using json::Object;
using json::Value;

// Turns a raw session id into its fingerprint or throws. Both callers run it before they take the
// writer lock, so a malformed id fails without waiting for other writers.
gameplay_ids::HuntSessionFingerprint session_fingerprint_of(std::string_view game_session_id) {
    auto session = gameplay_ids::HuntSessionFingerprint::of_session_id(game_session_id);
    if (!session) throw HarvestDomainError("harvest session is invalid");
    return std::move(*session);
}

}  // namespace

// Runs one pure transition on the domain stored under key, or on the one empty() builds when
// nothing is stored, and commits only if the result says it changed. If the transition throws, the
// commit is not reached and the lock is released as the exception leaves. The return value tells
// whether a commit was made, so false means the call had no effect.
template <class Transition>
bool GameplayState::commit_transition(std::string_view key, Value (*empty)(), Transition&& transition) {
    auto lock = writer_lock();
    const Value* stored = stored_locked(key);
    // The domain from empty() is a temporary that ends with this statement, so a transition has to
    // return a domain of its own and not a reference into its argument.
    auto next = stored != nullptr ? transition(*stored) : transition(empty());
    if (!next.changed) return false;
    std::map<std::string, Value> changes;
    changes.emplace(std::string(key), std::move(next.domain));
    commit_normal_domains(changes);
    return true;
}

// The empty domain is built on each call, as it is an argument, whether or not lodges are stored.
Value GameplayState::trophy_lodges_snapshot() const { return domain_or("trophyLodges", empty_trophy_lodge_domain()); }

bool GameplayState::start_hunt_session(std::string_view game_session_id, std::int64_t started_at_us,
                                       std::optional<std::int64_t> reserve_id, bool multiplayer,
                                       std::optional<bool> is_host) {
    // The fingerprint, not the raw id, is what the domain receives. It is a local that outlives
    // the commit, so the lambda can hold it by reference.
    const auto session = session_fingerprint_of(game_session_id);
    return commit_transition("huntSessions", empty_hunt_sessions_domain, [&](const Value& d) {
        return hunt_sessions_domain_with_start(d, session.text(), started_at_us, reserve_id, multiplayer, is_host);
    });
}

// The ended hunt's kept telemetry goes in the same commit: no harvest of it
// can follow.
bool GameplayState::end_hunt_session(std::string_view game_session_id, std::int64_t ended_at_us) {
    // Written out without commit_transition because two domains have to land in one commit. A
    // domain that is not stored is skipped instead of being created empty: there is no session to
    // end or telemetry to drop in it.
    const auto session = session_fingerprint_of(game_session_id);
    auto lock = writer_lock();
    std::map<std::string, Value> changes;
    if (const Value* sessions = stored_locked("huntSessions")) {
        auto ended = hunt_sessions_domain_with_end(*sessions, session.text(), ended_at_us);
        if (ended.changed) changes.emplace("huntSessions", std::move(ended.domain));
    }
    if (const Value* telemetry = stored_locked("huntTelemetry")) {
        auto forgotten = hunt_telemetry_domain_without_session(*telemetry, session.text());
        if (forgotten.changed) changes.emplace("huntTelemetry", std::move(forgotten.domain));
    }
    // Either change is enough for a commit. If the session entry is unchanged but telemetry of it
    // was still kept, only huntTelemetry is written and the result is true.
    if (changes.empty()) return false;
    commit_normal_domains(changes);
    return true;
}

// Replaces the message of an InvalidValueError from the transition with one fixed text.
bool GameplayState::apply_feeder_refill(const FeederRefill& fill) {
    return commit_transition("feederRefills", empty_feeder_refills_domain, [&](const Value& d) {
        try {
            // The try block encloses only the transition, so an error raised by the commit itself
            // reaches the caller unchanged.
            return domain_with_refill(d, fill);
        } catch (const InvalidValueError&) {
            throw InvalidValueError("feeder refill mutation is invalid");
        }
    });
}

// Accepts a dog report only if the purchase ledger has a grant with the same guid and item id,
// then records the metadata under that guid. It throws for an unknown dog, so false means only
// that the report changed nothing.
bool GameplayState::record_purchased_dog_report(const Value& guid, const Value& item_id, const Value& metadata) {
    // Both values must be plain 64-bit integers before they are compared with the ledger; the guid
    // is also read with as_int64 further down.
    if (!guid.is_int64() || !item_id.is_int64()) throw DogDomainError("purchased dog identity is invalid");
    auto lock = writer_lock();
    // The grant is looked up under the same lock as the commit, so a report
    // is never bound to a grant that is not in the ledger.
    bool granted = false;
    // With no stored purchases there is nothing to match, and the report is refused below.
    if (const Value* purchases = stored_locked("purchases")) {
        for (const Value& grant : purchases->at("grants").as_array()) {
            // Both members must match within one grant. With grants of guid 7, item 3 and guid 8,
            // item 4, a report of guid 7, item 4 is refused.
            if (grant.at("guid") == guid && grant.at("item_id") == item_id) {
                granted = true;
                break;
            }
        }
    }
    if (!granted) throw DogDomainError("dog report does not match a purchase grant");
    // commit_transition takes the writer lock again while this method still holds it, so the lock
    // must allow its holder to re-enter. Releasing it before this call would let the ledger change
    // between lookup and commit.
    return commit_transition("dogs", empty_dogs_domain,
                             [&](const Value& d) { return dogs_domain_with_report(d, guid.as_int64(), metadata); });
}

// Thresholds, reward and achievement ids go into the same transition as the harvest, so whatever
// it grants is committed together with the record of that harvest.
bool GameplayState::record_ethical_harvest_and_unlock(std::string_view operation_id,
                                                      std::span<const std::int64_t> thresholds, std::int64_t reward,
                                                      std::int64_t at, const AchievementIds& ids) {
    return commit_transition("progression", empty_progression_domain, [&](const Value& d) {
        return progression_domain_with_ethical_harvest(d, operation_id, thresholds, reward, at, ids);
    });
}

// Works on the same progression domain as record_ethical_harvest_and_unlock, so the shared lock
// makes the two take turns. An absent reached value is passed on as absent, not as zero.
bool GameplayState::record_symbol_ethical_harvest_and_unlock(std::string_view operation_id,
                                                             std::span<const std::int64_t> thresholds,
                                                             std::int64_t reward, std::int64_t at,
                                                             const AchievementIds& ids,
                                                             std::optional<std::int64_t> reached) {
    return commit_transition("progression", empty_progression_domain, [&](const Value& d) {
        return progression_domain_with_symbol_ethical_harvest(d, operation_id, thresholds, reward, at, ids, reached);
    });
}

// Returns the pickup's record along with whether this call created it. The record comes back in
// both cases, so a caller does not need a second read when created is false.
std::pair<Value, bool> GameplayState::record_collectable(std::string_view operation_id, const CollectablePickup& pickup) {
    Value record;
    const bool created = commit_transition("collectables", empty_collectables_domain, [&](const Value& d) {
        CollectableTransition next = collectables_domain_with_record(d, operation_id, pickup);
        // commit_transition returns only a bool, so the record leaves through the captured
        // variable. This is reliable because the transition runs exactly once in each call that
        // returns.
        record = std::move(next.record);
        // The created flag takes the place of the changed flag: a pickup that was not created
        // commits nothing, and the returned domain is dropped.
        return DomainTransition{std::move(next.domain), next.created};
    });
    return {std::move(record), created};
}

// A commit of its own, apart from record_harvest_statistics_weapon: a caller that needs both
// entries makes both calls, and each reports separately whether it changed anything.
bool GameplayState::record_harvest_statistics_kill(std::string_view operation_id, std::int64_t species_id) {
    return commit_transition("statistics", empty_statistics_domain, [&](const Value& d) {
        return statistics_domain_with_harvest_kill(d, operation_id, species_id);
    });
}

// The operation id goes to the transition with the values, as in the other statistics writers here
// that take one; this method does not look for repeats itself.
bool GameplayState::record_harvest_statistics_weapon(std::string_view operation_id, std::int64_t weapon_id,
                                                     std::int64_t ammunition_id, std::int64_t distance_cms) {
    return commit_transition("statistics", empty_statistics_domain, [&](const Value& d) {
        return statistics_domain_with_weapon_harvest(d, operation_id, weapon_id, ammunition_id, distance_cms);
    });
}

bool GameplayState::record_statistics_spot(std::string_view operation_id, std::int64_t species_id) {
    return commit_transition("statistics", empty_statistics_domain,
                             [&](const Value& d) { return statistics_domain_with_spot(d, operation_id, species_id); });
}

bool GameplayState::record_statistics_track(std::string_view operation_id, std::int64_t species_id) {
    return commit_transition("statistics", empty_statistics_domain,
                             [&](const Value& d) { return statistics_domain_with_track(d, operation_id, species_id); });
}

// Goes to a different transition from a weapon harvest and carries no distance.
bool GameplayState::record_statistics_miss(std::string_view operation_id, std::int64_t weapon_id,
                                           std::int64_t ammunition_id) {
    return commit_transition("statistics", empty_statistics_domain, [&](const Value& d) {
        return statistics_domain_with_weapon_miss(d, operation_id, weapon_id, ammunition_id);
    });
}

// Unlike the other statistics writers this one takes no operation id. It expects the fingerprint
// text itself; passing a raw session id is not the way to call it, since nothing here converts
// one.
bool GameplayState::record_statistics_movement(std::string_view session_fingerprint, std::int64_t xpos,
                                               std::int64_t ypos, std::int64_t zpos, std::int64_t clock_seconds) {
    // The heartbeat holds the fingerprint, the form stored everywhere; an
    // anchor stored under a raw id is another session and re-baselines once.
    const auto session = gameplay_ids::HuntSessionFingerprint::from_text(session_fingerprint);
    if (!session) throw HarvestDomainError("harvest session is invalid");
    auto lock = writer_lock();
    // Without a stored domain there is no ledger to spare, so the complete transition runs and
    // commits the usual way. The lock taken above is still held, which means commit_transition
    // re-enters it and also finds nothing stored.
    if (stored_locked("statistics") == nullptr) {
        return commit_transition("statistics", empty_statistics_domain, [&](const Value& d) {
            return statistics_normal_domain_with_movement(d, session->text(), xpos, ypos, zpos, clock_seconds);
        });
    }
    // The ledger stays as stored: it is neither copied nor moved.
    DomainTransition next = statistics_normal_domain_with_movement_unledgered(*stored_locked("statistics"),
                                                                              session->text(), xpos, ypos, zpos,
                                                                              clock_seconds);
    if (!next.changed) return false;
    // The empty last argument is the roll: a movement adds no operation to appliedOps. The domain
    // has to land through this call and not commit_normal_domains, because the transition did not
    // carry the ledger over.
    land_rolled_locked("statistics", "appliedOps", std::move(next.domain), {});
    return true;
}

bool GameplayState::record_harvest_reward(std::string_view operation_id, std::int64_t kill_id, double css) {
    return commit_transition("harvestRewards", empty_harvest_reward_domain, [&](const Value& d) {
        return harvest_reward_domain_with_reward(d, operation_id, kill_id, css);
    });
}

bool GameplayState::record_taxidermy(std::string_view operation_id, std::int64_t kill_id, std::string_view currency,
                                     std::optional<std::string_view> timestamp, bool is_skull) {
    // The string is made before commit_transition takes the lock, so this allocation does not
    // lengthen the time other writers wait.
    const std::string operation(operation_id);
    return commit_transition("taxidermy", empty_taxidermy_domain, [&](const Value& d) {
        return taxidermy_domain_with_record(d, operation, kill_id, currency, timestamp, is_skull);
    });
}

bool GameplayState::record_hunt_detail(std::string_view operation_id, const HuntDetailRecord& record) {
    const std::string operation(operation_id);
    return commit_transition("huntDetails", empty_hunt_detail_domain, [&](const Value& d) {
        return hunt_detail_domain_with_record(d, operation, record);
    });
}

bool GameplayState::record_trophy_detail(std::string_view operation_id, const TrophyDetailRecord& record) {
    const std::string operation(operation_id);
    return commit_transition("trophyDetails", empty_trophy_detail_domain, [&](const Value& d) {
        return trophy_detail_domain_with_record(d, operation, record);
    });
}

// The JSON values are passed on as received; this method checks none of them itself.
bool GameplayState::create_lodge(const Value& lodge_id, const Value& lodge_type_define, const Value& name) {
    return commit_transition("trophyLodges", empty_trophy_lodge_domain, [&](const Value& d) {
        // The state:: prefix is required. Inside this member function a bare create_lodge would
        // find the member of that name, not the free function that holds the transition.
        return state::create_lodge(d, lodge_id, lodge_type_define, name);
    });
}

bool GameplayState::replace_lodge_animal_slots(const Value& lodge_id, const Value& animal_slots) {
    return commit_transition("trophyLodges", empty_trophy_lodge_domain,
                             [&](const Value& d) { return replace_animal_slots(d, lodge_id, animal_slots); });
}

// Animal and weapon slots, each with its own replace value, go through one transition, so a change
// to both lands in a single commit and readers of the stored domain do not meet one half alone.
bool GameplayState::replace_lodge_slots(const Value& lodge_id, const Value& animal_slots, const Value& replace_animal,
                                        const Value& weapon_slots, const Value& replace_weapon) {
    return commit_transition("trophyLodges", empty_trophy_lodge_domain, [&](const Value& d) {
        return replace_slots(d, lodge_id, animal_slots, replace_animal, weapon_slots, replace_weapon);
    });
}

// Name, lock and style are applied by one transition and reported by one result: true says that
// something changed, not which of the three.
bool GameplayState::write_lodge_settings(const Value& lodge_id, const Value& name, const Value& locked,
                                         const Value& style_id) {
    return commit_transition("trophyLodges", empty_trophy_lodge_domain,
                             [&](const Value& d) { return apply_settings(d, lodge_id, name, locked, style_id); });
}

// The whole span of variants is handled in one transition, so one operation id covers them all and
// they share one commit.
bool GameplayState::record_weapon_skill_progress(std::string_view operation_id, std::span<const std::int64_t> variant_ids,
                                                 double increment) {
    return commit_transition("skills", empty_skills_domain, [&](const Value& d) {
        return skills_domain_with_weapon_progress(d, operation_id, variant_ids, increment);
    });
}

bool GameplayState::record_spotting_skill_progress(std::string_view operation_id, std::int64_t species_id,
                                                   double increment) {
    return commit_transition("skills", empty_skills_domain, [&](const Value& d) {
        return skills_domain_with_spotting_progress(d, operation_id, species_id, increment);
    });
}

bool GameplayState::record_tracking_skill_progress(std::string_view operation_id, std::int64_t species_id,
                                                   double increment) {
    return commit_transition("skills", empty_skills_domain, [&](const Value& d) {
        return skills_domain_with_tracking_progress(d, operation_id, species_id, increment);
    });
}

// A batch transition over a stored ledger domain lands with its ledger
// rolled in place rather than copied (land_rolled_locked); a first domain
// has no ledger to copy and lands as the others do.
template <class Rolled>
auto GameplayState::commit_rolled_transition(std::string_view key, std::string_view ledger_key, Value (*empty)(),
                                             Rolled&& rolled) {
    auto lock = writer_lock();
    // The callable fills the roll by reference to describe the change to the ledger, while its
    // result carries the rest of the domain and the outcomes.
    detail::LedgerRoll roll;
    const Value* stored = stored_locked(key);
    if (stored == nullptr) {
        // Kept in a named variable, unlike in commit_transition, because its ledger is read again
        // after the transition has returned.
        const Value first = empty();
        auto next = rolled(first, roll);
        if (next.changed) {
            // The ledger must be completed before the commit: the transition reports its entries
            // only in the roll, and committing without this step would lose them.
            next.domain.at(ledger_key) = Value(detail::rolled_ledger(first.at(ledger_key).as_array(), std::move(roll)));
            std::map<std::string, Value> changes;
            changes.emplace(std::string(key), std::move(next.domain));
            commit_normal_domains(changes);
        }
        // The outcomes are returned even when nothing changed, so the caller can still tell what
        // became of its batch. The explicit move avoids copying them, as a member of a local is
        // not moved automatically on return.
        return std::move(next.outcomes);
    }
    auto next = rolled(*stored, roll);
    // The landing call may replace the stored domain, so the stored pointer must not be used after
    // it.
    if (next.changed) land_rolled_locked(key, ledger_key, std::move(next.domain), std::move(roll));
    return std::move(next.outcomes);
}

// The batch takes the lock once and makes at most one commit. An exception from the transition
// leaves none of the credits stored.
std::vector<SkillCreditOutcome> GameplayState::record_skill_credits(std::span<const SkillCredit> credits) {
    return commit_rolled_transition("skills", "appliedOps", empty_skills_domain,
                                    [&](const Value& d, detail::LedgerRoll& roll) {
                                        return skills_normal_domain_with_credits_rolled(d, credits, roll);
                                    });
}

// Shares the statistics domain and its appliedOps ledger with the single-event writers above; only
// the way the ledger lands differs.
std::vector<CreditOutcome> GameplayState::record_statistics_credits(std::span<const StatisticsCredit> credits) {
    return commit_rolled_transition("statistics", "appliedOps", empty_statistics_domain,
                                    [&](const Value& d, detail::LedgerRoll& roll) {
                                        return statistics_normal_domain_with_credits_rolled(d, credits, roll);
                                    });
}

bool GameplayState::record_harvest_score(std::string_view operation_id, const HarvestScore& score) {
    return commit_transition("harvestScores", empty_harvest_score_domain,
                             [&](const Value& d) { return harvest_score_domain_with_record(d, operation_id, score); });
}

bool GameplayState::record_leaderboard_range(std::string_view operation_id, std::int64_t kill_id,
                                             std::int64_t base_species_id, std::int64_t distance_cm, std::int64_t at) {
    const std::string operation(operation_id);
    return commit_transition("leaderboardRanges", empty_leaderboard_range_domain, [&](const Value& d) {
        return leaderboard_range_domain_with_record(d, operation, kill_id, base_species_id, distance_cm, at);
    });
}

// Normalizes before taking the lock, so a bad appearance throws early. Comparing the normal form
// also means that input differing only in ways normalization removes does not cause a commit.
bool GameplayState::set_profile_appearance(const Value& appearance) {
    Value normal = normalize_appearance(appearance);
    auto lock = writer_lock();
    const Value* stored = stored_locked("profile");
    // With no stored profile the comparison is made against a default Value in place of an
    // appearance.
    const Value current = stored != nullptr ? stored->at("appearance") : Value();
    if (current == normal) return false;
    std::map<std::string, Value> changes;
    // The profile is built anew from these two members, not edited in place.
    changes.emplace("profile", Value(Object{{"schemaVersion", PROFILE_DOMAIN_SCHEMA_VERSION}, {"appearance", std::move(normal)}}));
    commit_domains(std::move(changes));
    return true;
}

bool GameplayState::set_license_accepted(const Value& accepted) {
    auto lock = writer_lock();
    const Value* stored = stored_locked("settings");
    // The transition returns no changed flag, so the whole result is compared with the stored
    // domain. The conditional yields a temporary, which means a stored domain is copied here and
    // the original stays intact for that comparison.
    Value next = settings_domain_with_license(stored != nullptr ? *stored : empty_settings_domain(), accepted);
    // With no stored domain the first call always commits.
    if (stored != nullptr && next == *stored) return false;
    std::map<std::string, Value> changes;
    changes.emplace("settings", std::move(next));
    commit_domains(std::move(changes));
    return true;
}

}  // namespace brackmoor::server::state
