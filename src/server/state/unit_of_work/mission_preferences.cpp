/*
 * Applies mission setting, favourite and activation commands to an account's stored MISSIONS value
 * by revision compare-and-swap. Each public write first validates the legacy baseline and its
 * arguments, then gives run() two lambdas: one plans the new value from a snapshot, the other
 * recognises the command's effect in a stored value. run() reads, executes and retries, and
 * consults the second lambda when a commit's fate is unknown. Stored values of all three schemas
 * pass through normalize_stored, which hands back a checked value in normal form. Activations
 * write the full projection (schema 3), while setting changes keep the lowest schema that can hold
 * them.
 */
#include "server/state/unit_of_work/mission_preferences.hpp"

#include <optional>
#include <string>
#include <vector>

#include "server/state/mission_domain.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {

// The three sentences of one command kind.
struct detail::MissionCommandTexts {
    // Answers failures that are not retried: an unexpected error, a rejection, or a stored value
    // that cannot be read after an ambiguous commit.
    const char* cannot_commit;
    // Used when execute returned normally but the commit is not the one expected.
    const char* mismatch;
    const char* exhausted;
    // Lets run() turn a "mission_not_available" rejection into a validation error; with false,
    // that code ends as a storage error like the others.
    bool activation;
};

namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view AUTO_ACTIVATE = "auto_mission_activate";
constexpr std::string_view FAVOURITE_ONLY = "activate_only_favourite";
constexpr std::string_view HIDE_COMPLETED = "hide_completed_favourite";
// The activation planner throws this code and run() compares it. The code is what
// run_isolated_planner carries over when it rethrows a rejection, so both ends must use the same
// constant.
constexpr std::string_view NOT_AVAILABLE_CODE = "mission_not_available";
constexpr const char* READ_UNAVAILABLE = "mission preference storage is unavailable";

// The exception is also an InvalidValueError, so handlers for that type catch it. The one thrown
// by storage() passes them by.
[[noreturn]] void invalid(const char* sentence) { throw MissionPreferenceValidationError(sentence); }
[[noreturn]] void storage(const char* sentence) { throw MissionPreferenceStorageError(sentence); }

// A projection as the document's mission rules accept it, in their order.
Value validated_projection(const Value& projection) {
    // The result carries no schemaVersion. state_value relies on that when it stamps the value
    // again.
    Value out = mission_domain_from_projection(projection);
    out.as_object().erase("schemaVersion");
    return out;
}

Value baseline_of(const Value& legacy) {
    try {
        return validated_projection(legacy);
    } catch (const InvalidValueError&) {
        invalid("mission preference projection is invalid");
    }
}

// Takes the result of find() directly: an absent key is a null pointer and counts as invalid.
bool binary(const Value* v) { return v != nullptr && is_int_in(*v, 0, 1); }

// A stored MISSIONS value in normal form, with its schema.
struct StoredMissions {
    std::int64_t schema;
    Value value;
};

// Copies just the three settings, so anything else in the source is dropped and its schemaVersion
// gives way to the argument.
Value preferences_value(std::int64_t schema, const Value& from) {
    Object out;
    out.insert_or_assign("schemaVersion", schema);
    for (auto name : {AUTO_ACTIVATE, FAVOURITE_ONLY, HIDE_COMPLETED}) out.insert_or_assign(name, from.at(name));
    return Value(std::move(out));
}

// The two sources differ when schema 1 is raised to schema 2: settings come from the stored value,
// favourites from the baseline.
Value settings_value(const Value& preferences, const Value& favourites_from) {
    Value out = preferences_value(MISSION_SETTINGS_DOMAIN_SCHEMA_VERSION, preferences);
    out.as_object().insert_or_assign("favourites", favourites_from.at("favourites"));
    return out;
}

Value state_value(const Value& projection) {
    Object out;
    out.insert_or_assign("schemaVersion", MISSION_STATE_DOMAIN_SCHEMA_VERSION);
    // Members are assigned after the stamp, so a projection that still held a schemaVersion would
    // overwrite the 3. Pass one that has been through validated_projection.
    for (const auto& [key, member] : projection.as_object()) out.insert_or_assign(key, member);
    return Value(std::move(out));
}

// The baseline with the stored settings laid over it, validated again.
Value overlay(const Value& baseline, const StoredMissions& stored) {
    Value out = baseline;
    for (auto name : {AUTO_ACTIVATE, FAVOURITE_ONLY, HIDE_COMPLETED}) out.at(name) = stored.value.at(name);
    // Schema 1 has no favourites, so the baseline's stay in place.
    if (stored.schema == MISSION_SETTINGS_DOMAIN_SCHEMA_VERSION) out.at("favourites") = stored.value.at("favourites");
    try {
        // Parts that are valid alone may not fit together, so the combined projection goes through
        // the mission rules once more.
        return validated_projection(out);
    } catch (const InvalidValueError&) {
        invalid("mission preference domain is invalid");
    }
}

// Serves stored values and also values about to be written. Schema 3 is checked by itself, schema
// 2 against the baseline, and schema 1 by its keys and ranges. An unacceptable value raises a
// validation error and is not repaired.
StoredMissions normalize_stored(const Value& stored, const Value& baseline) {
    const Value* schema = stored.is_object() ? stored.find("schemaVersion") : nullptr;
    // A non-object, a missing version and an unknown one such as 4 are refused alike, before any
    // other key is looked at.
    if (schema == nullptr || !is_int_in(*schema, 1, 3)) invalid("mission preference domain is invalid");
    const std::int64_t version = schema->as_int64();
    if (version == MISSION_STATE_DOMAIN_SCHEMA_VERSION) {
        Value projection = stored;
        projection.as_object().erase("schemaVersion");
        try {
            return {version, state_value(validated_projection(projection))};
        } catch (const InvalidValueError&) {
            invalid("mission preference domain is invalid");
        }
    }
    const bool settings = version == MISSION_SETTINGS_DOMAIN_SCHEMA_VERSION;
    // The key set must match exactly: a schema 1 value that carries favourites is refused, not
    // trimmed.
    const bool shaped =
        settings ? has_exact_keys(stored, {"schemaVersion", AUTO_ACTIVATE, FAVOURITE_ONLY, HIDE_COMPLETED, "favourites"})
                 : has_exact_keys(stored, {"schemaVersion", AUTO_ACTIVATE, FAVOURITE_ONLY, HIDE_COMPLETED});
    // The shape test comes first, and the integer reads below depend on these range checks.
    if (!shaped || !binary(stored.find(AUTO_ACTIVATE)) || !binary(stored.find(FAVOURITE_ONLY)) ||
        !binary(stored.find(HIDE_COMPLETED))) {
        invalid("mission preference domain is invalid");
    }
    if (!settings) {
        // The two activation modes exclude each other: auto 1 with favourite-only 1 is refused,
        // while 1 with 0, or 0 with 0, passes.
        if (stored.at(AUTO_ACTIVATE).as_int64() == 1 && stored.at(FAVOURITE_ONLY).as_int64() == 1) {
            invalid("mission preference domain is invalid");
        }
        return {version, preferences_value(version, stored)};
    }
    // Favourites are only valid as part of a projection: lay them over the
    // baseline and rebuild the value from what the projection rules accept.
    const Value projection = overlay(baseline, {version, stored});
    // The projection served for checking; its mission lists are dropped here and the value stays
    // at schema 2.
    return {version, settings_value(projection, projection)};
}

// The projection a write starts from.
Value full_projection(const GameplaySnapshot& snapshot, const Value& baseline) {
    if (!snapshot.has_domain(GameplayDomain::MISSIONS)) return baseline;
    StoredMissions stored = normalize_stored(snapshot.domain(GameplayDomain::MISSIONS), baseline);
    // From schema 3 on, the stored value is the whole projection and the baseline contributes
    // nothing. The stamp is removed so that every return path has the same shape.
    if (stored.schema == MISSION_STATE_DOMAIN_SCHEMA_VERSION) {
        stored.value.as_object().erase("schemaVersion");
        // A member of a local is not moved implicitly, so without std::move the projection would
        // be copied.
        return std::move(stored.value);
    }
    // For schemas 1 and 2 the mission lists still come from the baseline.
    return overlay(baseline, stored);
}

bool same_missions(const GameplaySnapshot& a, const GameplaySnapshot& b) {
    if (a.revision() != b.revision() || a.has_domain(GameplayDomain::MISSIONS) != b.has_domain(GameplayDomain::MISSIONS)) {
        return false;
    }
    // Presence is already known to be equal, so testing one side guards both domain() calls. Two
    // snapshots without the domain count as the same.
    return !a.has_domain(GameplayDomain::MISSIONS) ||
           json_values_equal(a.domain(GameplayDomain::MISSIONS), b.domain(GameplayDomain::MISSIONS));
}

bool contains_id(const Value& ids, std::int64_t id) {
    for (const Value& element : ids.as_array()) {
        if (element.is_int64() && element.as_int64() == id) return true;
    }
    return false;
}

// The plan touches MISSIONS alone and carries one audit fact. The outcome must equal the one given
// to run(), which checks the commit against it.
GameplayPlan missions_plan(Value value, const Value& outcome, const GameplayAuditFact& fact) {
    GameplayDomainMap changes;
    changes.emplace(GameplayDomain::MISSIONS, std::move(value));
    return GameplayPlan(changes, outcome, {fact});
}

std::int64_t checked_id(const Value& id, const char* sentence) {
    if (!is_int_in(id, 0, MISSION_MAX_ID)) invalid(sentence);
    return id.as_int64();
}

std::int64_t checked_binary(const Value& value) {
    if (!is_int_in(value, 0, 1)) invalid("mission preference value is invalid");
    return value.as_int64();
}

// The fact's action and exact data key set.
bool fact_shaped(const GameplayAuditFact& fact, std::string_view action, std::initializer_list<std::string_view> keys) {
    // The validators test this first, so their later at() calls name keys known to be present.
    return fact.action() == action && has_exact_keys(fact.data_view(), keys);
}

}  // namespace

// ---- audit facts ----

GameplayAuditFact mission_preference_audit_fact(std::string_view preference, const Value& value) {
    if (!detail::mission_preference_name_known(preference)) invalid("mission preference is unsupported");
    const std::int64_t v = checked_binary(value);
    GameplayAuditFact fact("mission.preference.set", Value(Object{{"preference", Value(preference)}, {"value", Value(v)}}));
    // A new fact passes the same public validator as any other, which keeps builder and validator
    // in agreement.
    validate_mission_preference_audit_fact(fact);
    return fact;
}

void validate_mission_preference_audit_fact(const GameplayAuditFact& fact) {
    const Value& data = fact.data_view();
    if (!fact_shaped(fact, "mission.preference.set", {"preference", "value"}) || !data.at("preference").is_string() ||
        !detail::mission_preference_name_known(data.at("preference").as_string()) || !binary(data.find("value"))) {
        invalid("mission preference audit fact is invalid");
    }
}

GameplayAuditFact mission_favourite_audit_fact(const Value& group_id, const Value& value) {
    // Both arguments are checked before the fact exists, so commands that build it first can read
    // them as integers afterwards.
    const std::int64_t group = checked_id(group_id, "mission favourite group is invalid");
    const std::int64_t v = checked_binary(value);
    GameplayAuditFact fact("mission.favourite.set", Value(Object{{"group_id", Value(group)}, {"value", Value(v)}}));
    validate_mission_favourite_audit_fact(fact);
    return fact;
}

void validate_mission_favourite_audit_fact(const GameplayAuditFact& fact) {
    const Value& data = fact.data_view();
    if (!fact_shaped(fact, "mission.favourite.set", {"group_id", "value"}) ||
        !is_int_in(data.at("group_id"), 0, MISSION_MAX_ID) || !binary(data.find("value"))) {
        invalid("mission favourite audit fact is invalid");
    }
}

GameplayAuditFact mission_activate_audit_fact(const Value& mission_id) {
    const std::int64_t id = checked_id(mission_id, "mission activation ID is invalid");
    GameplayAuditFact fact("mission.activate", Value(Object{{"mission_id", Value(id)}}));
    validate_mission_activate_audit_fact(fact);
    return fact;
}

void validate_mission_activate_audit_fact(const GameplayAuditFact& fact) {
    if (!fact_shaped(fact, "mission.activate", {"mission_id"}) ||
        !is_int_in(fact.data_view().at("mission_id"), 0, MISSION_MAX_ID)) {
        invalid("mission activation audit fact is invalid");
    }
}

GameplayAuditFact mission_activate_all_audit_fact(std::int64_t count) {
    // Zero is allowed: activating all with nothing available still commits, with a count of 0.
    if (count < 0 || count > static_cast<std::int64_t>(MISSION_MAX_IDS)) invalid("mission activation count is invalid");
    GameplayAuditFact fact("mission.activate_all", Value(Object{{"count", Value(count)}}));
    validate_mission_activate_all_audit_fact(fact);
    return fact;
}

void validate_mission_activate_all_audit_fact(const GameplayAuditFact& fact) {
    if (!fact_shaped(fact, "mission.activate_all", {"count"}) ||
        !is_int_in(fact.data_view().at("count"), 0, static_cast<std::int64_t>(MISSION_MAX_IDS))) {
        invalid("mission activate-all audit fact is invalid");
    }
}

// ---- the unit of work ----

namespace {

constexpr detail::MissionCommandTexts PREFERENCE_TEXTS{"mission preference storage is unavailable",
                                                       "mission preference commit result is invalid",
                                                       "mission preference storage retry limit was reached", false};
constexpr detail::MissionCommandTexts FAVOURITE_TEXTS{"mission favourite storage is unavailable",
                                                      "mission favourite commit result is invalid",
                                                      "mission favourite storage retry limit was reached", false};
// The only command kind with the flag set, because its planner is the one that rejects with the
// "not available" code.
constexpr detail::MissionCommandTexts ACTIVATION_TEXTS{"mission activation storage is unavailable",
                                                       "mission activation commit result is invalid",
                                                       "mission activation storage retry limit was reached", true};
constexpr detail::MissionCommandTexts ACTIVATE_ALL_TEXTS{"mission activate-all storage is unavailable",
                                                         "mission activate-all commit result is invalid",
                                                         "mission activate-all storage retry limit was reached", false};

}  // namespace

MissionPreferenceUnitOfWork::MissionPreferenceUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository> repository,
                                                         int max_attempts)
    : repository_(std::move(repository)), max_attempts_(max_attempts) {
    // Tests the member, since the parameter has already been moved from.
    if (!repository_) throw std::invalid_argument("gameplay unit-of-work repository is invalid");
    // A bound of 0 would skip run()'s loop and make every write report exhausted retries without
    // trying.
    if (max_attempts_ < 1 || max_attempts_ > MISSION_PREFERENCE_MAX_ATTEMPTS) {
        throw MissionPreferenceValidationError("mission preference retry bound is invalid");
    }
}

std::pair<Value, bool> MissionPreferenceUnitOfWork::project(std::string_view account_id, const Value& legacy_projection) const {
    // Refused before any storage access, like every write.
    const Value baseline = baseline_of(legacy_projection);
    std::optional<GameplaySnapshot> snapshot;
    try {
        // A failed read is reported at once; the retries in run() belong to writes.
        snapshot.emplace(repository_->snapshot(account_id));
    } catch (...) {
        storage(READ_UNAVAILABLE);
    }
    if (!snapshot->has_domain(GameplayDomain::MISSIONS)) return {baseline, false};
    // Stands outside the try block, so an invalid stored value surfaces as a validation error
    // rather than as unavailable storage.
    return {full_projection(*snapshot, baseline), true};
}

// Returns once the write is confirmed, either by the expected commit or by the postcondition after
// an ambiguous one; every other ending throws.
template <class MakePlan, class Postcondition>
void MissionPreferenceUnitOfWork::run(const detail::MissionCommandTexts& texts, std::string_view account_id,
                                      const Value& baseline, const Value& outcome, MakePlan&& make_plan,
                                      Postcondition&& postcondition) const {
    // A failed preflight read uses up an attempt just as a failed execute does: with a bound of 8,
    // two conflicts leave six tries.
    for (int attempt = 0; attempt < max_attempts_; ++attempt) {
        std::optional<GameplaySnapshot> preflight;
        try {
            preflight.emplace(repository_->snapshot(account_id));
        } catch (const GameplayRevisionConflictError&) {
            continue;
        } catch (const GameplayStorageUnavailableError&) {
            continue;
        } catch (...) {
            storage(texts.cannot_commit);
        }
        // Binds the write to the revision just read. If another commit gets in between, the
        // resulting conflict leads to a new read and a new plan.
        const GameplayCommand command(preflight->revision());
        const GameplayPlanner planner = [&](const GameplaySnapshot& snapshot) {
            // The plan must start from the state the preflight saw. This sentence stays internal:
            // the error ends in the catch-all below, which answers with cannot_commit.
            if (!same_missions(snapshot, *preflight)) storage("mission planner snapshot changed");
            return make_plan(snapshot);
        };

        std::optional<GameplayCommit> commit;
        try {
            commit.emplace(repository_->execute(account_id, command, planner));
        } catch (const GameplayRevisionConflictError&) {
            continue;
        } catch (const GameplayStorageUnavailableError&) {
            continue;
        } catch (const GameplayCommitAmbiguousError&) {
            // The write may or may not have landed, so the stored value is read again before
            // deciding whether to repeat it.
            std::optional<GameplaySnapshot> fresh;
            try {
                fresh.emplace(repository_->snapshot(account_id));
            } catch (...) {
                storage(READ_UNAVAILABLE);
            }
            // Nothing is stored, so the write is not there and can be tried again.
            if (!fresh->has_domain(GameplayDomain::MISSIONS)) continue;
            std::optional<StoredMissions> stored;
            try {
                stored.emplace(normalize_stored(fresh->domain(GameplayDomain::MISSIONS), baseline));
            } catch (const InvalidValueError&) {
                // A value that cannot be read confirms nothing, so the command stops. The sibling
                // handlers below do not catch an exception thrown in this one.
                storage(texts.cannot_commit);
            }
            // Judges the effect, not who wrote it: an equal result from another writer also ends
            // the command.
            if (postcondition(*stored)) return;
            continue;
        } catch (const GameplayCommandRejectedError& rejected) {
            if (texts.activation && rejected.code() == NOT_AVAILABLE_CODE) invalid("mission is not available for activation");
            storage(texts.cannot_commit);
        } catch (...) {
            storage(texts.cannot_commit);
        }

        // Not retried, because execute has already reported a commit; repeating it could write
        // twice.
        if (!detail::is_expected_commit(*commit, preflight->revision(), GameplayDomain::MISSIONS, outcome)) {
            storage(texts.mismatch);
        }
        return;
    }
    // Reached when every attempt ended in a conflict, unavailable storage or an unconfirmed
    // ambiguous commit.
    storage(texts.exhausted);
}

std::int64_t MissionPreferenceUnitOfWork::set_preference(std::string_view account_id, const Value& legacy_projection,
                                                         std::string_view preference, const Value& value) const {
    const Value baseline = baseline_of(legacy_projection);
    const GameplayAuditFact fact = mission_preference_audit_fact(preference, value);
    // Relies on the fact builder above having checked that the value is the integer 0 or 1.
    const std::int64_t setting = value.as_int64();
    const std::string name(preference);
    const Value outcome(setting);

    run(
        PREFERENCE_TEXTS, account_id, baseline, outcome,
        [&](const GameplaySnapshot& snapshot) {
            // A stored value keeps its schema, while a first write starts at schema 1 from the
            // baseline's settings.
            Value current = snapshot.has_domain(GameplayDomain::MISSIONS)
                                ? normalize_stored(snapshot.domain(GameplayDomain::MISSIONS), baseline).value
                                : preferences_value(MISSION_PREFERENCE_DOMAIN_SCHEMA_VERSION, baseline);
            detail::set_mission_preference_in(current, name, setting);
            // Normalising before the commit stops a value that later reads would refuse. If auto
            // is 1 and favourite-only is set to 1, a schema 1 plan passes only with auto back at
            // 0.
            return missions_plan(normalize_stored(current, baseline).value, outcome, fact);
        },
        [&](const StoredMissions& stored) {
            const Value& view = stored.value;
            if (view.at(name).as_int64() != setting) return false;
            // Switching one mode on must also have left the other off; switching either off
            // demands nothing more.
            if (setting == 1 && name == AUTO_ACTIVATE) return view.at(FAVOURITE_ONLY).as_int64() == 0;
            if (setting == 1 && name == FAVOURITE_ONLY) return view.at(AUTO_ACTIVATE).as_int64() == 0;
            return true;
        });
    return setting;
}

bool MissionPreferenceUnitOfWork::set_favourite(std::string_view account_id, const Value& legacy_projection,
                                                const Value& group_id, const Value& value) const {
    const Value baseline = baseline_of(legacy_projection);
    const GameplayAuditFact fact = mission_favourite_audit_fact(group_id, value);
    const std::int64_t group = group_id.as_int64();
    const bool favourite = value.as_int64() == 1;
    const Value outcome(true);

    run(
        FAVOURITE_TEXTS, account_id, baseline, outcome,
        [&](const GameplaySnapshot& snapshot) {
            Value current;
            if (!snapshot.has_domain(GameplayDomain::MISSIONS)) {
                current = settings_value(baseline, baseline);
            } else {
                StoredMissions stored = normalize_stored(snapshot.domain(GameplayDomain::MISSIONS), baseline);
                // Schema 1 moves up to schema 2 with the baseline's favourites.
                current = stored.schema == MISSION_PREFERENCE_DOMAIN_SCHEMA_VERSION ? settings_value(stored.value, baseline)
                                                                                    : std::move(stored.value);
            }
            // Both branches above yield schema 2 or 3, so a favourites list is present to edit.
            detail::set_mission_favourite_in(current, group, favourite);
            return missions_plan(normalize_stored(current, baseline).value, outcome, fact);
        },
        [&](const StoredMissions& stored) {
            // This command writes schema 2 or higher, so a schema 1 value cannot hold its effect
            // and has no favourites to look in.
            if (stored.schema == MISSION_PREFERENCE_DOMAIN_SCHEMA_VERSION) return false;
            // Works for removal too: with group 7, value 0 and favourites 3 and 9, the lookup
            // gives false, which equals the wanted false.
            return contains_id(stored.value.at("favourites"), group) == favourite;
        });
    return true;
}

bool MissionPreferenceUnitOfWork::activate_mission(std::string_view account_id, const Value& legacy_projection,
                                                   const Value& mission_id) const {
    const Value baseline = baseline_of(legacy_projection);
    const GameplayAuditFact fact = mission_activate_audit_fact(mission_id);
    const std::int64_t id = mission_id.as_int64();
    const Value outcome(true);

    run(
        ACTIVATION_TEXTS, account_id, baseline, outcome,
        [&](const GameplaySnapshot& snapshot) {
            Value projection = full_projection(snapshot, baseline);
            // It must be a rejection: run_isolated_planner turns any other exception into a
            // general planning error and the code would be lost.
            if (!detail::activate_mission_in(projection, id)) throw GameplayCommandRejectedError(std::string(NOT_AVAILABLE_CODE));
            // Validation also strips any schemaVersion, as state_value needs.
            return missions_plan(state_value(validated_projection(projection)), outcome, fact);
        },
        [&](const StoredMissions& stored) {
            if (stored.schema != MISSION_STATE_DOMAIN_SCHEMA_VERSION) return false;
            // A mission already completed counts as activated as well.
            return contains_id(stored.value.at("active"), id) || contains_id(stored.value.at("completed"), id);
        });
    return true;
}

bool MissionPreferenceUnitOfWork::activate_all_available(std::string_view account_id, const Value& legacy_projection) const {
    const Value baseline = baseline_of(legacy_projection);
    const Value outcome(true);

    run(
        ACTIVATE_ALL_TEXTS, account_id, baseline, outcome,
        [&](const GameplaySnapshot& snapshot) {
            Value projection = full_projection(snapshot, baseline);
            const std::size_t moved = detail::activate_all_missions_in(projection);
            // The count depends on the snapshot, so this fact is built inside the planner and anew
            // on each attempt, unlike those of the other commands.
            const GameplayAuditFact fact = mission_activate_all_audit_fact(static_cast<std::int64_t>(moved));
            return missions_plan(state_value(validated_projection(projection)), outcome, fact);
        },
        [&](const StoredMissions& stored) {
            // An empty available list is the whole effect looked for; the number of missions moved
            // plays no part.
            return stored.schema == MISSION_STATE_DOMAIN_SCHEMA_VERSION && stored.value.at("available").as_array().empty();
        });
    return true;
}

}  // namespace brackmoor::server::state
