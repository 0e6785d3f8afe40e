/*
 * Keeps counters per species and per weapon and ammunition, plus movement totals, in one JSON
 * domain. Counter credits go through apply_credit, which works on a copy of the row and uses a
 * ledger of operation ids to skip replays. Movement has no ledger entry: each reading is compared
 * with an anchor holding the last position and clock of the session. Both paths come as layers,
 * from one that normalises its input to one that returns an empty ledger for the caller to fill.
 * The normal-form layers read members without checking them, so they must be given a normalised
 * domain.
 */
#include "server/state/statistics_domain.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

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

// Lowest signed 32-bit value, used for the movement axes; the other numbers checked here start at
// 0.
constexpr std::int64_t MIN_INT31 = -2147483648LL;

using Checks = detail::DomainChecks<StatisticsDomainError>;
[[noreturn]] void refuse(const char* message) { Checks::refuse(message); }
// require_int takes a JSON value and returns the integer it holds; require_arg checks a plain
// integer argument.
constexpr auto require_int = &Checks::require_int;
constexpr auto require_arg = &Checks::require_arg;

// Ties a row's key to the sentence used when its value is bad. One table drives both the reading
// of stored rows and the making of new ones, so the two have the same keys in the same order.
struct Field {
    const char* key;
    const char* message;
};

// The keys are listed again in the shape check of normal_animal. A key added to just one of the
// two places would make rows fail, either in that check or in the lookup by normal_row.
constexpr Field ANIMAL_FIELDS[] = {
    {"kills", "statistics kills is invalid"},
    {"ethical_kills", "statistics ethical kills is invalid"},
    {"spots", "statistics spots is invalid"},
    {"tracks", "statistics tracks is invalid"},
};
// These keys must match the shape check in normal_weapons in the same way.
constexpr Field WEAPON_FIELDS[] = {
    {"kills", "statistics weapon kills is invalid"},
    {"ethical_kills", "statistics weapon ethical kills is invalid"},
    {"hits", "statistics weapon hits is invalid"},
    {"misses", "statistics weapon misses is invalid"},
    {"distance", "statistics weapon distance is invalid"},
};

template <std::size_t N>
Value normal_row(const Value& row, const Field (&fields)[N]) {
    // The caller has already checked the exact key set, so each lookup succeeds. The row is
    // rebuilt in table order, whatever order the input had.
    Object out;
    out.reserve(N);
    for (const Field& f : fields) out.insert_or_assign(f.key, require_int(row.at(f.key), 0, MAX_INT63, f.message));
    return Value(std::move(out));
}

template <std::size_t N>
Value zero_row(const Field (&fields)[N]) {
    Object out;
    out.reserve(N);
    for (const Field& f : fields) out.insert_or_assign(f.key, std::int64_t{0});
    return Value(std::move(out));
}

// Refuses a key that does not parse as a canonical decimal id, with the sentence of the map being
// read.
std::int64_t key_id(std::string_view key, const char* message) {
    const auto id = gameplay_ids::parse_canonical_decimal_key(key);
    if (!id) refuse(message);
    return *id;
}

Value normal_animal(const Value& animal) {
    // The size is checked before the walk, so an oversized map is refused without reading its
    // rows.
    if (!animal.is_object() || animal.as_object().size() > STATISTICS_MAX_SPECIES) {
        refuse("statistics state has an unsupported animal map");
    }
    std::vector<std::pair<std::int64_t, Value>> rows;
    rows.reserve(animal.as_object().size());
    for (const auto& [key, row] : animal.as_object()) {
        const std::int64_t id = key_id(key, "statistics species key is invalid");
        if (!has_exact_keys(row, {"kills", "ethical_kills", "spots", "tracks"})) {
            refuse("statistics animal row has an unsupported shape");
        }
        // Rows are collected with their parsed ids so that they can be arranged by number; as
        // text, "10" would come before "9".
        rows.emplace_back(id, normal_row(row, ANIMAL_FIELDS));
    }
    return detail::object_by_numeric_key(std::move(rows));
}

Value normal_weapons(const Value& weapons) {
    if (!weapons.is_object() || weapons.as_object().size() > STATISTICS_MAX_WEAPONS) {
        refuse("statistics state has an unsupported weapon map");
    }
    std::vector<std::pair<std::int64_t, Value>> out;
    out.reserve(weapons.as_object().size());
    for (const auto& [key, ammunition] : weapons.as_object()) {
        const std::int64_t weapon = key_id(key, "statistics item key is invalid");
        // The ammunition limit applies to each weapon separately, and the weapon limit above to
        // the outer map.
        if (!ammunition.is_object() || ammunition.as_object().size() > STATISTICS_MAX_AMMO_PER_WEAPON) {
            refuse("statistics state has an unsupported ammunition map");
        }
        std::vector<std::pair<std::int64_t, Value>> rows;
        rows.reserve(ammunition.as_object().size());
        for (const auto& [ammo_key, row] : ammunition.as_object()) {
            const std::int64_t ammo = key_id(ammo_key, "statistics item key is invalid");
            if (!has_exact_keys(row, {"kills", "ethical_kills", "hits", "misses", "distance"})) {
                refuse("statistics weapon row has an unsupported shape");
            }
            rows.emplace_back(ammo, normal_row(row, WEAPON_FIELDS));
        }
        // The inner map is finished before it is stored under its weapon, so both levels end up in
        // numeric key form.
        out.emplace_back(weapon, detail::object_by_numeric_key(std::move(rows)));
    }
    return detail::object_by_numeric_key(std::move(out));
}

// Used for stored totals as well as new ones. The movement code compares the two with ==, so both
// need the same shape.
Value totals_of(std::int64_t distance, std::int64_t duration) {
    return Value(Object{{"distance", distance}, {"duration", duration}});
}

// Shared by the reader and the movement update for the same reason: an unchanged reading must
// compare equal to the stored anchor.
Value movement_of(std::string_view session, std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t elapsed) {
    Object out;
    out.reserve(5);
    out.insert_or_assign("session", std::string(session));
    out.insert_or_assign("x", x);
    out.insert_or_assign("y", y);
    out.insert_or_assign("z", z);
    out.insert_or_assign("elapsed", elapsed);
    return Value(std::move(out));
}

using Counter = StatisticsCounter;

// Decides what a credit's numbers mean: for these counters `first` is a species id in "animal",
// for the others it is a weapon id and `second` an ammunition id, both in "weapon".
bool is_species_counter(Counter counter) {
    return counter == Counter::kill || counter == Counter::spot || counter == Counter::track;
}

void check_credit(const StatisticsCredit& credit) {
    if (!gameplay_ids::is_operation_id(credit.operation_id)) refuse("statistics operation id is invalid");
    if (is_species_counter(credit.counter)) {
        require_arg(credit.first, 0, MAX_INT31, "statistics species id is invalid");
    } else {
        require_arg(credit.first, 0, MAX_INT31, "statistics weapon id is invalid");
        require_arg(credit.second, 0, MAX_INT31, "statistics ammunition id is invalid");
        // Distance matters to a weapon kill alone, so it is not checked for a miss; species
        // credits have neither `second` nor distance checked.
        if (credit.counter == Counter::weapon_kill) {
            require_arg(credit.distance, 0, MAX_INT63, "statistics distance is invalid");
        }
    }
}

void bump(Value& row, const char* key, const char* exhausted) {
    Value& field = row.at(key);
    // Tested before adding, since going past the 63-bit maximum would be signed overflow.
    if (field.as_int64() == MAX_INT63) refuse(exhausted);
    field = Value(field.as_int64() + 1);
}

// One counter credit on the working domain; its row is changed on a copy,
// so a refusal leaves the domain as it was. False for a replay.
bool apply_credit(Object& domain, detail::WorkingLedger& ledger, const StatisticsCredit& credit) {
    // Checked before the ledger lookup, so a malformed credit is reported as refused even if its
    // operation id is known.
    check_credit(credit);
    if (ledger.contains(credit.operation_id)) return false;
    if (is_species_counter(credit.counter)) {
        // "animal" is a required member of a normal domain, so the lookup is used without a null
        // test; "weapon" is optional and is tested below.
        Object& animal = domain.find("animal")->as_object();
        const std::string key = std::to_string(credit.first);
        const Value* stored = animal.find(key);
        // The limit blocks new species only: at full capacity, those already present keep
        // counting.
        if (stored == nullptr && animal.size() >= STATISTICS_MAX_SPECIES) {
            refuse("statistics species capacity is exhausted");
        }
        // Two counters may be raised, and the second can refuse after the first has succeeded. The
        // copy is then dropped and the stored row keeps both old values.
        Value row = stored != nullptr ? *stored : zero_row(ANIMAL_FIELDS);
        constexpr const char* exhausted = "statistics species counter is exhausted";
        if (credit.counter == Counter::kill) {
            bump(row, "kills", exhausted);
            bump(row, "ethical_kills", exhausted);
        } else {
            bump(row, credit.counter == Counter::spot ? "spots" : "tracks", exhausted);
        }
        // Placed after the last check that can refuse, so a refused credit does not leave its
        // operation id in the ledger as if it had counted.
        ledger.append(credit.operation_id, STATISTICS_RETAINED_OPERATIONS);
        animal.insert_or_assign(key, std::move(row));
        return true;
    }
    Value* weapons = domain.find("weapon");
    const std::string weapon_key = std::to_string(credit.first);
    // Each missing level is left null for now. Creating the maps here would leave empty ones
    // behind if a later check refused the credit.
    Value* ammunition = weapons != nullptr ? weapons->find(weapon_key) : nullptr;
    // A weapon map that does not exist yet has no size to test, and a known weapon needs no new
    // place.
    if (ammunition == nullptr && weapons != nullptr && weapons->as_object().size() >= STATISTICS_MAX_WEAPONS) {
        refuse("statistics weapon capacity is exhausted");
    }
    const std::string ammo_key = std::to_string(credit.second);
    const Value* stored = ammunition != nullptr ? ammunition->find(ammo_key) : nullptr;
    if (stored == nullptr && ammunition != nullptr &&
        ammunition->as_object().size() >= STATISTICS_MAX_AMMO_PER_WEAPON) {
        refuse("statistics ammunition capacity is exhausted");
    }
    Value row = stored != nullptr ? *stored : zero_row(WEAPON_FIELDS);
    constexpr const char* exhausted = "statistics weapon counter is exhausted";
    if (credit.counter == Counter::weapon_kill) {
        bump(row, "kills", exhausted);
        bump(row, "ethical_kills", exhausted);
        bump(row, "hits", exhausted);
        // Distance is a maximum, not a sum. With 12000 stored, a kill at 9000 leaves it alone and
        // one at 15000 replaces it.
        if (credit.distance > row.at("distance").as_int64()) row.at("distance") = Value(credit.distance);
    } else {
        bump(row, "misses", exhausted);
    }
    ledger.append(credit.operation_id, STATISTICS_RETAINED_OPERATIONS);
    // From here on nothing refuses. A null `weapons` means `ammunition` is null too, as it was
    // looked up through it, so both levels are then created, outer one first.
    if (weapons == nullptr) weapons = &domain.insert_or_assign("weapon", Value(Object{}));
    if (ammunition == nullptr) ammunition = &weapons->as_object().insert_or_assign(weapon_key, Value(Object{}));
    ammunition->as_object().insert_or_assign(ammo_key, std::move(row));
    return true;
}

// The defaults serve counters that have no second id or distance; check_credit does not look at
// the values that a counter leaves unused. A refusal recorded by the batch is thrown again for the
// single caller.
DomainTransition with_counter(const Value& domain, std::string_view operation_id, Counter counter, std::int64_t first,
                              std::int64_t second = 0, std::int64_t distance = 0) {
    const StatisticsCredit credit{counter, std::string(operation_id), first, second, distance};
    auto next = statistics_domain_with_credits(domain, std::span<const StatisticsCredit>(&credit, 1));
    if (next.outcomes.front().refusal) std::rethrow_exception(next.outcomes.front().refusal);
    return {std::move(next.domain), next.changed};
}

}  // namespace

// Whole part of the straight-line distance between two points: differences of 3, 4 and 0 give 5,
// while 1, 1 and 1 give 1, from a root of about 1.73.
std::int64_t detail::movement_step(std::int64_t x0, std::int64_t y0, std::int64_t z0, std::int64_t x1, std::int64_t y1,
                                   std::int64_t z1) {
    using U128 = unsigned __int128;
    auto square = [](std::int64_t a, std::int64_t b) {
        const std::int64_t d = a - b;  // |d| < 2^32 for 32-bit axes
        const U128 m = static_cast<U128>(d < 0 ? -d : d);
        return m * m;
    };
    // Each square can come close to 2^64, so the sum needs the 128-bit type. The root stays below
    // 2^33 and fits the result easily.
    const U128 sum = square(x1, x0) + square(y1, y0) + square(z1, z0);
    // A double holds 53 significant bits, fewer than a large sum needs, so this is an estimate.
    // The loops step it down, then up, to the largest integer whose square does not exceed the
    // sum. For a sum of 0 neither loop runs.
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(sum)));
    while (static_cast<U128>(root) * root > sum) --root;
    while (static_cast<U128>(root + 1) * (root + 1) <= sum) ++root;
    return static_cast<std::int64_t>(root);
}

// "weapon", "totals" and "movement" are left out; they appear with the first weapon credit or
// movement reading.
Value empty_statistics_domain() {
    Object out;
    out.insert_or_assign("schemaVersion", STATISTICS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("animal", Value(Object{}));
    out.insert_or_assign("appliedOps", Value(Array{}));
    return Value(std::move(out));
}

Value normalize_statistics_domain(const Value& value) {
    bool shaped = value.is_object();
    if (shaped) {
        const Object& o = value.as_object();
        // These three members are required. The loop below admits three optional ones and turns
        // any other key into a refusal.
        shaped = o.contains("schemaVersion") && o.contains("animal") && o.contains("appliedOps");
        for (const auto& [key, v] : o) {
            if (key != "schemaVersion" && key != "animal" && key != "appliedOps" && key != "weapon" && key != "totals" &&
                key != "movement") {
                shaped = false;
            }
        }
    }
    // Must come before the first at() below, which relies on the required members being there.
    if (!shaped) refuse("statistics state has an unsupported shape");
    if (!is_int_in(value.at("schemaVersion"), 1, 1)) refuse("statistics state has an unsupported schema version");
    Value animal = normal_animal(value.at("animal"));
    detail::check_ledger(value.at("appliedOps"), STATISTICS_MAX_OPERATIONS,
                         {"statistics state has an unsupported operation ledger", "statistics operation id is invalid",
                          "statistics state contains a duplicate operation id"},
                         refuse);
    // The members are inserted in the normal key order, which the movement update repeats when it
    // rebuilds a domain by hand.
    Object out;
    out.insert_or_assign("schemaVersion", STATISTICS_DOMAIN_SCHEMA_VERSION);
    out.insert_or_assign("animal", std::move(animal));
    // An optional member stays absent if it was absent, and an empty weapon map stays present, so
    // normalising adds no members.
    if (const Value* weapons = value.find("weapon")) out.insert_or_assign("weapon", normal_weapons(*weapons));
    if (const Value* totals = value.find("totals")) {
        if (!has_exact_keys(*totals, {"distance", "duration"})) refuse("statistics totals have an unsupported shape");
        const auto distance = require_int(totals->at("distance"), 0, MAX_INT63, "statistics total distance is invalid");
        const auto duration = require_int(totals->at("duration"), 0, MAX_INT63, "statistics total duration is invalid");
        out.insert_or_assign("totals", totals_of(distance, duration));
    }
    if (const Value* movement = value.find("movement")) {
        if (!has_exact_keys(*movement, {"session", "x", "y", "z", "elapsed"})) {
            refuse("statistics movement has an unsupported shape");
        }
        const Value& session = movement->at("session");
        // Session ids follow the same format rule as operation ids. The type is tested first
        // because as_string is meant for a string.
        if (!session.is_string() || !gameplay_ids::is_operation_id(session.as_string())) {
            refuse("statistics session id is invalid");
        }
        const auto x = require_int(movement->at("x"), MIN_INT31, MAX_INT31, "statistics movement x is invalid");
        const auto y = require_int(movement->at("y"), MIN_INT31, MAX_INT31, "statistics movement y is invalid");
        const auto z = require_int(movement->at("z"), MIN_INT31, MAX_INT31, "statistics movement z is invalid");
        const auto elapsed =
            require_int(movement->at("elapsed"), 0, MAX_INT63, "statistics movement clock anchor is invalid");
        out.insert_or_assign("movement", movement_of(session.as_string(), x, y, z, elapsed));
    }
    // The ledger has been checked above and is copied as it stands, keeping the order of its ids.
    out.insert_or_assign("appliedOps", value.at("appliedOps"));
    return Value(std::move(out));
}

StatisticsCreditsTransition statistics_domain_with_credits(const Value& domain,
                                                           std::span<const StatisticsCredit> credits) {
    return detail::credits_on_normal_domain<StatisticsDomainError, StatisticsCreditsTransition>(
        domain, credits, normalize_statistics_domain, statistics_normal_domain_with_credits);
}

// Fills in the ledger that the rolled version leaves empty. It is built from the untouched input
// ledger, so `normal` must outlive the call to the inner function.
StatisticsCreditsTransition statistics_normal_domain_with_credits(const Value& normal,
                                                                  std::span<const StatisticsCredit> credits) {
    detail::LedgerRoll roll;
    StatisticsCreditsTransition out = statistics_normal_domain_with_credits_rolled(normal, credits, roll);
    if (out.changed) out.domain.at("appliedOps") = Value(detail::rolled_ledger(normal.at("appliedOps").as_array(), std::move(roll)));
    return out;
}

StatisticsCreditsTransition statistics_normal_domain_with_credits_rolled(const Value& normal,
                                                                         std::span<const StatisticsCredit> credits,
                                                                         detail::LedgerRoll& roll) {
    StatisticsCreditsTransition out;
    out.outcomes.resize(credits.size());
    detail::WorkingLedger ledger(normal.at("appliedOps").as_array(), credits.size());
    // Replays and refusals change nothing: a resent heartbeat's credits are
    // settled here on the stored domain, without a working copy.
    std::size_t first_new = 0;
    // Goes on past refusals and replays and stops at the first valid credit whose id is unknown. A
    // batch made up of the first two kinds returns with a null domain and `roll` as it was passed
    // in.
    for (; first_new < credits.size(); ++first_new) {
        try {
            check_credit(credits[first_new]);
        } catch (const StatisticsDomainError&) {
            out.outcomes[first_new].refusal = std::current_exception();
            continue;
        }
        if (!ledger.contains(credits[first_new].operation_id)) break;
    }
    if (first_new == credits.size()) return out;

    // The working copy leaves the ledger out: the working ledger rebuilds it.
    Object next;
    next.reserve(normal.as_object().size());
    for (const auto& [key, value] : normal.as_object()) {
        next.insert_or_assign(key, key == "appliedOps" ? Value(Array{}) : value);
    }
    for (std::size_t i = first_new; i < credits.size(); ++i) {
        try {
            // A replay returns false and a refusal leaves the default, so `credited` is true just
            // for credits that counted.
            out.outcomes[i].credited = apply_credit(next, ledger, credits[i]);
            // Once set, the flag stays set: a replay after a counted credit must not hide the
            // change.
            out.changed = out.changed || out.outcomes[i].credited;
        } catch (const StatisticsDomainError&) {
            out.outcomes[i].refusal = std::current_exception();
        }
    }
    if (!out.changed) return out;
    // The ledger is valid by construction (a normal one, trimmed, plus new
    // ids not in it): the rest is normalised around an empty one.
    roll = ledger.take_roll();
    // Rows added by credits are put into numeric key form here. The call is outside the per-credit
    // try, so an error would end the batch instead of being stored in an outcome.
    out.domain = normalize_statistics_domain(Value(std::move(next)));
    return out;
}

DomainTransition statistics_domain_with_harvest_kill(const Value& domain, std::string_view operation_id,
                                                     std::int64_t species_id) {
    return with_counter(domain, operation_id, Counter::kill, species_id);
}

DomainTransition statistics_domain_with_spot(const Value& domain, std::string_view operation_id, std::int64_t species_id) {
    return with_counter(domain, operation_id, Counter::spot, species_id);
}

DomainTransition statistics_domain_with_track(const Value& domain, std::string_view operation_id,
                                              std::int64_t species_id) {
    return with_counter(domain, operation_id, Counter::track, species_id);
}

DomainTransition statistics_domain_with_weapon_harvest(const Value& domain, std::string_view operation_id,
                                                       std::int64_t weapon_id, std::int64_t ammunition_id,
                                                       std::int64_t distance_cms) {
    // The distance takes part in the row's maximum; it is not added to the movement totals.
    return with_counter(domain, operation_id, Counter::weapon_kill, weapon_id, ammunition_id, distance_cms);
}

DomainTransition statistics_domain_with_weapon_miss(const Value& domain, std::string_view operation_id,
                                                    std::int64_t weapon_id, std::int64_t ammunition_id) {
    return with_counter(domain, operation_id, Counter::weapon_miss, weapon_id, ammunition_id);
}

DomainTransition statistics_domain_with_movement(const Value& domain, std::string_view session_id, std::int64_t xpos,
                                                 std::int64_t ypos, std::int64_t zpos, std::int64_t clock_seconds) {
    Value input = normalize_statistics_domain(domain);
    DomainTransition out = statistics_normal_domain_with_movement(input, session_id, xpos, ypos, zpos, clock_seconds);
    // The inner call returns null for an unchanged reading. This version hands back the normalised
    // input instead, so its caller gets a usable domain either way.
    if (!out.changed) out.domain = std::move(input);
    return out;
}

DomainTransition statistics_normal_domain_with_movement(const Value& normal, std::string_view session_id,
                                                        std::int64_t xpos, std::int64_t ypos, std::int64_t zpos,
                                                        std::int64_t clock_seconds) {
    DomainTransition out =
        statistics_normal_domain_with_movement_unledgered(normal, session_id, xpos, ypos, zpos, clock_seconds);
    // The ledger is copied only for a changed domain, and unaltered, since movement readings are
    // not recorded in it.
    if (out.changed) out.domain.at("appliedOps") = normal.at("appliedOps");
    return out;
}

DomainTransition statistics_normal_domain_with_movement_unledgered(const Value& normal, std::string_view session_id,
                                                                   std::int64_t xpos, std::int64_t ypos,
                                                                   std::int64_t zpos, std::int64_t clock_seconds) {
    if (!gameplay_ids::is_operation_id(session_id)) refuse("statistics session id is invalid");
    require_arg(xpos, MIN_INT31, MAX_INT31, "statistics movement x is invalid");
    require_arg(ypos, MIN_INT31, MAX_INT31, "statistics movement y is invalid");
    require_arg(zpos, MIN_INT31, MAX_INT31, "statistics movement z is invalid");
    // The clock is a time of day that starts again at 0, which is why the elapsed time below is
    // worked out modulo one day.
    require_arg(clock_seconds, 0, STATISTICS_SECONDS_PER_DAY - 1, "statistics movement clock seconds is invalid");

    const Object& in = normal.as_object();
    const Value* stored_totals = in.find("totals");
    const Value* anchor = in.find("movement");
    Value totals = stored_totals != nullptr ? *stored_totals : totals_of(0, 0);
    Value movement;
    // The first reading of a session only sets the anchor. The gap from the previous session's
    // last position and time is not counted.
    if (anchor == nullptr || anchor->at("session").as_string() != session_id) {
        movement = movement_of(session_id, xpos, ypos, zpos, clock_seconds);
    } else {
        const std::int64_t step = detail::movement_step(anchor->at("x").as_int64(), anchor->at("y").as_int64(),
                                                        anchor->at("z").as_int64(), xpos, ypos, zpos);
        const std::int64_t elapsed = anchor->at("elapsed").as_int64();
        // C++ keeps the sign of the dividend, so a clock that passed midnight gives a negative
        // remainder. With a day of 86400 seconds, an anchor at 86390 and a reading at 20 give
        // -86370, which becomes 30. The remainder is also needed because a stored anchor clock may
        // be larger than one day.
        std::int64_t wrapped = (clock_seconds - elapsed) % STATISTICS_SECONDS_PER_DAY;
        if (wrapped < 0) wrapped += STATISTICS_SECONDS_PER_DAY;
        std::int64_t credited = 0;
        std::int64_t anchor_clock = clock_seconds;
        // Three cases: a short step forward is credited, a short step back keeps the anchor's
        // clock, and any other gap restarts from the new clock without credit. The distance is
        // added in all three.
        if (wrapped <= STATISTICS_MAX_DURATION_ADVANCE_SECONDS) {
            credited = wrapped;
        } else if (elapsed - clock_seconds >= 1 && elapsed - clock_seconds <= STATISTICS_MAX_DURATION_ADVANCE_SECONDS) {
            // With the anchor at 500 and a reading at 490, moving the anchor back would make a
            // later reading at 510 credit 20 seconds instead of 10.
            anchor_clock = elapsed;  // stale or out of order: keep the anchor's clock
        }
        const std::int64_t distance = totals.at("distance").as_int64();
        const std::int64_t duration = totals.at("duration").as_int64();
        // Compares with the room left, because adding first could overflow. Nothing has been
        // stored yet, so a refusal leaves the input domain as it was.
        if (step > MAX_INT63 - distance || credited > MAX_INT63 - duration) refuse("statistics total counter is exhausted");
        totals = totals_of(distance + step, duration + credited);
        movement = movement_of(session_id, xpos, ypos, zpos, anchor_clock);
    }
    // A resent reading changes nothing and copies nothing.
    if (stored_totals != nullptr && anchor != nullptr && *stored_totals == totals && *anchor == movement) {
        return {Value(), false};
    }
    // Every other member is normal already: the domain is rebuilt in its
    // normal key order around the two new members.
    Object out;
    // Leaves room for "totals" and "movement", which the input may not have yet.
    out.reserve(in.size() + 2);
    out.insert_or_assign("schemaVersion", in.at("schemaVersion"));
    out.insert_or_assign("animal", in.at("animal"));
    if (const Value* weapons = in.find("weapon")) out.insert_or_assign("weapon", *weapons);
    out.insert_or_assign("totals", std::move(totals));
    out.insert_or_assign("movement", std::move(movement));
    // Left empty so that no long ledger is copied here; the caller has to put the stored one back
    // or keep it in place.
    out.insert_or_assign("appliedOps", Value(Array{}));
    return {Value(std::move(out)), true};
}

}  // namespace brackmoor::server::state
