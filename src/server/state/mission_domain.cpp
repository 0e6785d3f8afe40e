/*
 * Validates the saved mission domain and carries out changes to it. The available, active and
 * completed lists partition the mission IDs, and states holds one matching entry per ID;
 * normalize_mission_domain enforces that agreement, and the activation functions edit lists and
 * states together so that it holds. The GameplayState operations that change something check their
 * arguments, then commit_mission_change picks the stored domain or the validated capture, applies
 * the edit under the writer lock and commits it. A projection is the domain without schemaVersion.
 */
#include "server/state/mission_domain.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "server/state/gameplay_state.hpp"
#include "server/state/value_checks.hpp"

namespace brackmoor::server::state {
namespace {

using detail::has_exact_keys;
using detail::is_int_in;
using json::Array;
using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw InvalidValueError(message); }

constexpr std::string_view AUTO_ACTIVATE = "auto_mission_activate";
constexpr std::string_view FAVOURITE_ONLY = "activate_only_favourite";
constexpr std::string_view HIDE_COMPLETED = "hide_completed_favourite";

constexpr std::int64_t STATE_AVAILABLE = 1;
constexpr std::int64_t STATE_ACTIVE = 2;
constexpr std::int64_t STATE_COMPLETED = 3;

// The three sentences of one id list, by its name.
struct IdListSentences {
    const char* shape;
    const char* invalid;
    const char* duplicate;
};

constexpr IdListSentences AVAILABLE_IDS{"available missions have an unsupported shape",
                                        "available missions contains an invalid ID", "available missions contain a duplicate ID"};
constexpr IdListSentences ACTIVE_IDS{"active missions have an unsupported shape", "active missions contains an invalid ID",
                                     "active missions contain a duplicate ID"};
constexpr IdListSentences COMPLETED_IDS{"completed missions have an unsupported shape",
                                        "completed missions contains an invalid ID", "completed missions contain a duplicate ID"};
constexpr IdListSentences FAVOURITE_IDS{"mission favourites have an unsupported shape",
                                        "mission favourites contains an invalid ID", "mission favourites contain a duplicate ID"};
constexpr IdListSentences OBJECTIVE_IDS{"mission objectives have an unsupported shape",
                                        "mission objectives contains an invalid ID", "mission objectives contain a duplicate ID"};

// Returns the list in its given order, not sorted. 0 is a valid ID, and an empty list passes.
Value normalize_id_list(const Value& v, const IdListSentences& sentences) {
    if (!v.is_array() || v.as_array().size() > MISSION_MAX_IDS) refuse(sentences.shape);
    std::unordered_set<std::int64_t> seen;
    seen.reserve(v.as_array().size());
    for (const Value& id : v.as_array()) {
        if (!is_int_in(id, 0, MISSION_MAX_ID)) refuse(sentences.invalid);
        if (!seen.insert(id.as_int64()).second) refuse(sentences.duplicate);
    }
    return v;
}

// An active entry must carry objectives and the other two kinds must not, so the partition decides
// the shape before the state number is compared with it.
Value normalize_state_entry(const Value& entry, std::int64_t state) {
    const bool active = state == STATE_ACTIVE;
    const bool shaped = active ? has_exact_keys(entry, {"state", "objectives"}) : has_exact_keys(entry, {"state"});
    if (!shaped) refuse("mission state entry has an unsupported shape");
    const Value& given = entry.at("state");
    if (!given.is_int64() || given.as_int64() != state) refuse("mission state entry disagrees with its partition");
    Object out;
    out.insert_or_assign("state", state);
    if (active) out.insert_or_assign("objectives", normalize_id_list(entry.at("objectives"), OBJECTIVE_IDS));
    return Value(std::move(out));
}

std::int64_t binary_preference(const Value& v, const char* sentence) {
    if (!is_int_in(v, 0, 1)) refuse(sentence);
    return v.as_int64();
}

Value active_state() { return Value(Object{{"state", Value(STATE_ACTIVE)}, {"objectives", Value(Array{})}}); }

Array& ids_of(Value& domain, std::string_view key) { return domain.at(key).as_array(); }

}  // namespace

Value normalize_mission_domain(const Value& domain) {
    if (!has_exact_keys(domain, {"schemaVersion", "available", "states", "hide_completed_favourite", "auto_mission_activate",
                                 "active", "completed", "activate_only_favourite", "favourites"})) {
        refuse("mission state has an unsupported shape");
    }
    if (!is_int_in(domain.at("schemaVersion"), MISSION_DOMAIN_SCHEMA_VERSION, MISSION_DOMAIN_SCHEMA_VERSION)) {
        refuse("mission state has an unsupported schema version");
    }
    Value available = normalize_id_list(domain.at("available"), AVAILABLE_IDS);
    Value active = normalize_id_list(domain.at("active"), ACTIVE_IDS);
    Value completed = normalize_id_list(domain.at("completed"), COMPLETED_IDS);
    Value favourites = normalize_id_list(domain.at("favourites"), FAVOURITE_IDS);

    // The partition of every id, keyed by its decimal text as `states` is.
    std::unordered_map<std::string, std::int64_t> partition;
    partition.reserve(available.as_array().size() + active.as_array().size() + completed.as_array().size());
    for (const auto& [ids, state] : {std::pair<const Value*, std::int64_t>{&available, STATE_AVAILABLE},
                                     {&active, STATE_ACTIVE},
                                     {&completed, STATE_COMPLETED}}) {
        for (const Value& id : ids->as_array()) {
            // Repeats inside one list are already refused, so a failed insert means that the ID
            // sits in two lists. Favourites stay out, since they hold group IDs, which may equal a
            // mission ID.
            if (!partition.emplace(std::to_string(id.as_int64()), state).second) refuse("mission partitions overlap");
        }
    }

    const Value& states = domain.at("states");
    if (!states.is_object() || states.as_object().size() > MISSION_MAX_IDS) refuse("mission states have an unsupported shape");
    // Equal sizes together with the containment test below prove that both key sets are the same.
    // With IDs 3 and 7, states keyed 3 and 8 pass the size test and fail on 8. The cap on states
    // thereby also caps the three lists taken together.
    if (states.as_object().size() != partition.size()) refuse("mission states do not match mission partitions");
    for (const auto& member : states.as_object()) {
        if (!partition.contains(member.first)) refuse("mission states do not match mission partitions");
    }
    Object normal_states;
    normal_states.reserve(partition.size());
    for (const auto& [key, entry] : states.as_object()) {
        normal_states.insert_or_assign(key, normalize_state_entry(entry, partition.at(key)));
    }

    const std::int64_t hide = binary_preference(domain.at(HIDE_COMPLETED), "hide-completed preference is not binary");
    const std::int64_t automatic = binary_preference(domain.at(AUTO_ACTIVATE), "automatic-activation preference is not binary");
    const std::int64_t only = binary_preference(domain.at(FAVOURITE_ONLY), "favourite-only preference is not binary");
    // Both may be 0, but not both 1; set_mission_preference_in keeps to this by switching the
    // other one off.
    if (automatic == 1 && only == 1) refuse("automatic and favourite-only activation conflict");

    Object out;
    out.reserve(9);
    out.insert_or_assign("schemaVersion", MISSION_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("available", std::move(available));
    out.insert_or_assign("states", Value(std::move(normal_states)));
    out.insert_or_assign(HIDE_COMPLETED, hide);
    out.insert_or_assign(AUTO_ACTIVATE, automatic);
    out.insert_or_assign("active", std::move(active));
    out.insert_or_assign("completed", std::move(completed));
    out.insert_or_assign(FAVOURITE_ONLY, only);
    out.insert_or_assign("favourites", std::move(favourites));
    return Value(std::move(out));
}

// The exact key check refuses a projection that already has a schemaVersion, so the version added
// here cannot overwrite a given one.
Value mission_domain_from_projection(const Value& projection) {
    if (!has_exact_keys(projection, {"available", "states", "hide_completed_favourite", "auto_mission_activate", "active",
                                     "completed", "activate_only_favourite", "favourites"})) {
        refuse("mission projection has an unsupported shape");
    }
    Value domain = projection;
    domain.as_object().insert_or_assign("schemaVersion", MISSION_DOMAIN_SCHEMA_VERSION);
    return normalize_mission_domain(domain);
}

Value mission_projection_from_domain(const Value& domain) {
    Value out = normalize_mission_domain(domain);
    out.as_object().erase("schemaVersion");
    return out;
}

// The name is checked before set_mission_preference_in writes through at(). The change is made on
// a normalised copy, which is normalised once more before it is returned.
Value set_mission_preference(const Value& domain, std::string_view preference, const Value& value) {
    if (!detail::mission_preference_name_known(preference)) refuse("mission preference is unsupported");
    if (!is_int_in(value, 0, 1)) refuse("mission preference is not binary");
    Value out = normalize_mission_domain(domain);
    detail::set_mission_preference_in(out, preference, value.as_int64());
    return normalize_mission_domain(out);
}

std::int64_t normalize_mission_id(const Value& value) {
    if (!is_int_in(value, 0, MISSION_MAX_ID)) refuse("mission ID contains an invalid ID");
    return value.as_int64();
}

std::int64_t normalize_mission_group_id(const Value& value) {
    if (!is_int_in(value, 0, MISSION_MAX_ID)) refuse("mission group ID contains an invalid ID");
    return value.as_int64();
}

namespace detail {

bool mission_preference_name_known(std::string_view preference) noexcept {
    return preference == AUTO_ACTIVATE || preference == FAVOURITE_ONLY || preference == HIDE_COMPLETED;
}

// Expects a normalised domain. List and state entry change together: with available 4, 7, 9 and
// active 2, activating 7 gives available 4, 9 and active 2, 7, and the entry of 7 becomes active
// with no objectives. An ID that is not available returns false and leaves the domain as it was.
bool activate_mission_in(Value& domain, std::int64_t mission_id) {
    Array& available = ids_of(domain, "available");
    for (auto it = available.begin(); it != available.end(); ++it) {
        if (it->is_int64() && it->as_int64() == mission_id) {
            available.erase(it);
            ids_of(domain, "active").emplace_back(mission_id);
            domain.at("states").as_object().insert_or_assign(std::to_string(mission_id), active_state());
            return true;
        }
    }
    return false;
}

std::size_t activate_all_missions_in(Value& domain) {
    Array moved = std::move(ids_of(domain, "available"));
    // A moved-from array has no promised content, so the member is set to an empty list
    // explicitly.
    domain.at("available") = Value(Array{});
    Array& active = ids_of(domain, "active");
    Object& states = domain.at("states").as_object();
    for (Value& id : moved) {
        // The state key is made before the ID is moved away. moved keeps its length, as its
        // elements are moved from but not removed, so size() at the end is the number activated.
        states.insert_or_assign(std::to_string(id.as_int64()), active_state());
        active.push_back(std::move(id));
    }
    return moved.size();
}

// Asking for what is already so changes nothing: adding a present ID does not repeat it, and
// removing an absent one is accepted. The return after erase is needed because the iterator is no
// longer valid.
void set_mission_favourite_in(Value& domain, std::int64_t group_id, bool favourite) {
    Array& favourites = ids_of(domain, "favourites");
    for (auto it = favourites.begin(); it != favourites.end(); ++it) {
        if (it->is_int64() && it->as_int64() == group_id) {
            if (!favourite) favourites.erase(it);
            return;
        }
    }
    if (favourite) favourites.emplace_back(group_id);
}

void set_mission_preference_in(Value& domain, std::string_view preference, std::int64_t value) {
    domain.at(preference) = Value(value);
    // Switching a preference off leaves the others alone. Switching automatic activation on sets
    // favourite-only to 0 and the reverse, because the normaliser refuses both at 1; hiding
    // completed missions affects neither.
    if (value != 1) return;
    if (preference == AUTO_ACTIVATE) domain.at(FAVOURITE_ONLY) = Value(0);
    if (preference == FAVOURITE_ONLY) domain.at(AUTO_ACTIVATE) = Value(0);
}

}  // namespace detail

// ---- GameplayState mission operations ----

namespace {

// The one commit of every accepted mission change: the stored domain, or the
// validated capture before the first change, with the change applied, is
// committed even when the change leaves it as it was.
template <class Change>
void commit_mission_change(GameplayState& state, const Value& captured, Change&& change) {
    // Validated before the lock is taken, so a malformed capture is refused without holding up
    // other writers, even when a stored domain would be used instead.
    Value baseline = mission_domain_from_projection(captured);
    // Held from the read to the commit, so that no other change made under this lock can come
    // between them and be overwritten.
    auto lock = state.writer_lock();
    auto stored = state.stored_domain("mission");
    Value domain = stored ? std::move(*stored) : std::move(baseline);
    // If change throws, commit_domains is not reached and the edited domain is dropped.
    change(domain);
    std::map<std::string, Value> changes;
    changes.emplace("mission", std::move(domain));
    state.commit_domains(std::move(changes));
}

}  // namespace

std::pair<Value, bool> GameplayState::mission_projection(const Value& captured) const {
    // A malformed capture fails even when a domain is stored.
    Value baseline = mission_domain_from_projection(captured);
    auto stored = stored_domain("mission");
    Value domain = stored ? std::move(*stored) : std::move(baseline);
    domain.as_object().erase("schemaVersion");
    // The flag tells whether the result came from the store. Moving the value out of stored does
    // not empty the optional, so has_value() still answers that.
    return {std::move(domain), stored.has_value()};
}

void GameplayState::activate_mission(const Value& captured, const Value& mission_id) {
    const std::int64_t id = normalize_mission_id(mission_id);
    commit_mission_change(*this, captured, [id](Value& domain) {
        // The refusal is thrown inside the change, hence under the lock and before the commit, so
        // availability is judged on the very domain that would be committed.
        if (!detail::activate_mission_in(domain, id)) refuse("mission is not available for activation");
    });
}

// The number moved is not used: having nothing available is no error, and the unchanged domain is
// committed all the same.
void GameplayState::activate_all_available_missions(const Value& captured) {
    commit_mission_change(*this, captured, [](Value& domain) { detail::activate_all_missions_in(domain); });
}

void GameplayState::update_mission_favourite(const Value& captured, const Value& group_id, const Value& favourite) {
    const std::int64_t group = normalize_mission_group_id(group_id);
    // Arguments are checked first, so a bad one is refused before the capture is looked at or the
    // lock taken.
    if (!is_int_in(favourite, 0, 1)) refuse("mission favourite is not binary");
    const bool flag = favourite.as_int64() == 1;
    commit_mission_change(*this, captured,
                          [group, flag](Value& domain) { detail::set_mission_favourite_in(domain, group, flag); });
}

void GameplayState::update_mission_preference(const Value& captured, std::string_view preference, const Value& value) {
    if (!detail::mission_preference_name_known(preference)) refuse("mission preference is unsupported");
    if (!is_int_in(value, 0, 1)) refuse("mission preference is not binary");
    // The lambda below holds name by reference, which works because commit_mission_change runs it
    // before returning.
    const std::string name(preference);
    const std::int64_t setting = value.as_int64();
    commit_mission_change(*this, captured,
                          [&name, setting](Value& domain) { detail::set_mission_preference_in(domain, name, setting); });
}

}  // namespace brackmoor::server::state
