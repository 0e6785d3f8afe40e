/*
 * Turns the gameplay state of one account into the JSON documents of its community pages.
 * harvest_rows joins several state domains by kill id, and hunt_history groups those rows with
 * collectables and sessions by fingerprint, sorts the hunts and numbers them. latest_expedition
 * and expedition_list reshape the result of hunt_history, while gallery uses the harvest rows
 * directly. Snapshots are kept in local values because the helpers return pointers and references
 * into them. Incomplete optional data tends to become null or be skipped, but dog_inventory throws
 * on inconsistent records.
 */
#include "server/community/community_profiles.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <vector>

#include "common/json/writer.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "server/accounts/records.hpp"
#include "server/community/leaderboards.hpp"
#include "server/community/trophy_media_store.hpp"
#include "shared/achievements_skills/achievements_hunterscore_overlay.hpp"
#include "server/progression/statistics_overlay.hpp"
#include "server/state/dog_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::community {

using json::Array;
using json::Object;
using json::Value;

namespace {

constexpr const char* NOT_RECORDED = "Not recorded";

struct SpeciesEntry {
    std::string name;
    std::string define;
};
using SpeciesTable = std::map<std::int64_t, SpeciesEntry>;

// Gives null both for a value that is not an object and for an absent key, so callers can go down
// a document without checking its shape first. The pointer refers into the object and must not
// outlive it.
const Value* member(const Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

// Lets a caller loop over a missing or wrongly typed member as if it were an empty list. The empty
// array is static, so the returned reference stays valid after the call.
const Array& array_of(const Value* v) {
    static const Array empty;
    return v != nullptr && v->is_array() ? v->as_array() : empty;
}

// Doubles and integers beyond 64 bits give nullopt, so 5.0 is not accepted as the id 5.
std::optional<std::int64_t> int_of(const Value* v) {
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return v->as_int64();
}

// Counts integers beyond 64 bits as numbers too, unlike numeric further down.
bool is_number(const Value* v) { return v != nullptr && (v->is_integer() || v->is_double()); }

// The value must be a number, which callers establish first. The last branch reads the decimal
// digits of an integer beyond 64 bits, and std::stod throws out_of_range if they exceed a double.
double number(const Value& v) {
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_double()) return v.as_double();
    return std::stod(v.as_big_integer().digits);
}

// No table when the catalogue has no binding.
Value binding_of(const store::PurchaseCatalog& catalog) {
    try {
        return catalog.application_binding_payload();
    } catch (const std::exception&) {
        return Value();
    }
}

// Rows without an integer id are skipped, and a later row replaces an earlier one with the same
// id. A missing or empty name becomes the id in decimal, so an entry in the table always has text
// to show.
SpeciesTable species_table(const Value& binding) {
    SpeciesTable table;
    for (const Value& row : array_of(member(binding, "species"))) {
        const auto id = int_of(member(row, "id"));
        if (!id) continue;
        const Value* name = member(row, "name");
        const Value* define = member(row, "define");
        table.insert_or_assign(*id, SpeciesEntry{name != nullptr && name->is_string() && !name->as_string().empty()
                                                     ? name->as_string()
                                                     : std::to_string(*id),
                                                 define != nullptr && define->is_string() ? define->as_string() : ""});
    }
    return table;
}

// On a repeated id the first name stays, the reverse of species_table. Rows without a text name
// are left out, and collectable_row then supplies a general label.
std::map<std::int64_t, std::string> collectable_names(const Value& binding) {
    std::map<std::int64_t, std::string> names;
    for (const Value& row : array_of(member(binding, "collectables"))) {
        const auto id = int_of(member(row, "id"));
        const Value* name = member(row, "name");
        if (id && name != nullptr && name->is_string()) names.try_emplace(*id, name->as_string());
    }
    return names;
}

// Returns `missing` both for an id that is not an integer and for one the table lacks. Harvests
// pass the "Not recorded" text, collectables pass null.
Value species_name(const SpeciesTable& table, const Value& species_id, const Value& missing) {
    if (!species_id.is_int64()) return missing;
    const auto it = table.find(species_id.as_int64());
    return it == table.end() ? missing : Value(it->second.name);
}

// Domain rows by integer killId (later rows replace earlier ones).
std::map<std::int64_t, const Value*> by_kill_id(const Value* domain) {
    std::map<std::int64_t, const Value*> out;
    if (domain == nullptr) return out;
    for (const Value& row : array_of(member(*domain, "records"))) {
        if (const auto kill = int_of(member(row, "killId"))) out.insert_or_assign(*kill, &row);
    }
    return out;
}

const Value* row_for(const std::map<std::int64_t, const Value*>& rows, std::int64_t kill) {
    const auto it = rows.find(kill);
    return it == rows.end() ? nullptr : it->second;
}

// The first of the sources that has the key.
Value first_present(std::initializer_list<std::pair<const Value*, std::string_view>> sources) {
    for (const auto& [row, key] : sources) {
        if (const Value* v = row != nullptr ? member(*row, key) : nullptr) return *v;
    }
    return Value();
}

Value int_or_null(const Value& v) { return v.is_integer() ? v : Value(); }

// Builds both header shapes. The key "membership" adds the membership and the full statistics; any
// other key adds a title instead. The statistics are projected in both cases, because the hunter
// score is computed from them.
Value header_values(const accounts::PublicAccountIdentity& identity, const state::GameplayState& state,
                    const store::PurchaseCatalog& catalog, std::int64_t rank, const FirstPartyHosts& hosts,
                    std::string_view membership_key) {
    const Value collectables = state.collectables_snapshot();
    const Value stats = progression::project_statistics_total_read(state.statistics_snapshot(), &collectables);
    const std::string& username = identity.account().username();
    Object out;
    out.insert_or_assign("avatar", profile_avatar_route(state.profile_snapshot(), hosts));
    out.insert_or_assign("handle", username);
    out.insert_or_assign("hostname", text::lower(username));
    out.insert_or_assign("hunterscore", catalog.hunter_score(stats));
    out.insert_or_assign("id", identity.game_identity().veltane_user_id());
    if (membership_key == "membership") out.insert_or_assign("membership", "Hunter");
    out.insert_or_assign("online", false);
    // A negative rank is shown as 0.
    out.insert_or_assign("rank", std::max<std::int64_t>(rank, 0));
    if (membership_key == "membership") {
        out.insert_or_assign("stats", stats);
    } else {
        out.insert_or_assign("title", "Hunter");
    }
    return Value(std::move(out));
}

std::string photo_url(const std::string& digest) { return std::string(TROPHY_MEDIA_IMAGE_ROUTE) + digest + ".jpg"; }

// One harvest row and the hunt it belongs to.
struct HarvestRow {
    std::string hunt;
    std::int64_t kill_id = 0;
    Value row;
};

// A row without a time sorts as 0. Any other value must be a number, which holds for scored_at
// because harvest_rows passes it through int_or_null.
double sort_time(const Value& v) { return v.is_null() ? 0.0 : number(v); }

// Starts from the harvest records and adds what the other domains hold under the same kill id, so
// a kill without a harvest record gives no row. Photographs are looked up only when both a store
// and an account id are given. The rows come back oldest first, an order hunt_history and
// latest_expedition build on.
std::vector<HarvestRow> harvest_rows(const state::GameplayState& state, const store::PurchaseCatalog& catalog,
                                     const SpeciesTable& species, TrophyMediaStore* store,
                                     const std::optional<std::string>& account_id) {
    std::vector<HarvestRow> rows;
    // This copy must live to the end of the function: the maps and row pointers below all refer
    // into it.
    const Value document = state.document_snapshot();
    const Value* domains = member(document, "domains");
    if (domains == nullptr || !domains->is_object()) return rows;
    const Value* harvest = member(*domains, "harvest");
    const Value* records = harvest != nullptr ? member(*harvest, "records") : nullptr;
    if (records == nullptr || !records->is_object()) return rows;
    // A missing side domain gives an empty map, and its fields then come out as null instead of
    // dropping the harvest.
    const auto scores = by_kill_id(member(*domains, "harvestScores"));
    const auto ranges = by_kill_id(member(*domains, "leaderboardRanges"));
    const auto details = by_kill_id(member(*domains, "trophyDetails"));
    const auto hunts = by_kill_id(member(*domains, "huntDetails"));
    const Value weapons = progression::build_weapon_stats(state.statistics_snapshot());

    for (const auto& [key, record] : records->as_object()) {
        const Value* result = member(record, "result");
        // A record without a result object or an integer kill id cannot be joined to anything and
        // is passed over silently.
        if (result == nullptr || !result->is_object()) continue;
        const auto kill = int_of(member(*result, "kill_id"));
        if (!kill) continue;
        const Value* score = row_for(scores, *kill);
        const Value* range = row_for(ranges, *kill);
        const Value* detail = row_for(details, *kill);
        const Value* hunt = row_for(hunts, *kill);
        // The trophy detail is asked first, then the score row, then the range row. A value that
        // is not an integer becomes null.
        const Value species_id =
            int_or_null(first_present({{detail, "species"}, {score, "baseSpeciesId"}, {range, "baseSpeciesId"}}));

        Array hits;
        for (const Value& hit : array_of(hunt != nullptr ? member(*hunt, "hits") : nullptr)) {
            const Value* d = member(hit, "distance");
            const Value* w = member(hit, "weaponId");
            const Value* o = member(hit, "organ");
            const Value* a = member(hit, "ammoId");
            // A hit needs all four integers. An incomplete one is dropped whole, so the code that
            // reads hits later can fetch each member without checking.
            if (d && w && o && a && d->is_integer() && w->is_integer() && o->is_integer() && a->is_integer()) {
                hits.push_back(Value(Object{{"distance", *d}, {"weapon_id", *w}, {"organ", *o}, {"ammo_id", *a}}));
            }
        }
        const Value* range_cm = range != nullptr ? member(*range, "distanceCm") : nullptr;
        // Runs only when no usable hit was recorded but the distance of the kill is known. It
        // collects the weapon and ammunition pairs whose counter shows that very distance and at
        // least one hit.
        if (hits.empty() && range_cm != nullptr && range_cm->is_integer() && weapons.is_object()) {
            // The only evidence of the shot may be one statistics counter at that distance.
            std::vector<std::pair<std::int64_t, std::int64_t>> matches;
            for (const auto& [weapon_key, ammunition] : weapons.as_object()) {
                if (!ammunition.is_object()) continue;
                for (const auto& [ammo_key, counters] : ammunition.as_object()) {
                    const Value* d = member(counters, "distance");
                    const auto h = int_of(member(counters, "hits"));
                    if (d == nullptr || !(*d == *range_cm) || !h || *h <= 0) continue;
                    try {
                        const Value weapon = Value::integer_from_text(weapon_key);
                        const Value ammo = Value::integer_from_text(ammo_key);
                        // A key that is not integer text raises TypeError, and one beyond 64 bits
                        // fails this test; either way only that pair is passed over.
                        if (weapon.is_int64() && ammo.is_int64()) matches.emplace_back(weapon.as_int64(), ammo.as_int64());
                    } catch (const json::TypeError&) {
                    }
                }
            }
            // Two pairs with the same distance would leave the weapon open, so a hit is made up
            // only from a single match. Its organ is filled in as 0.
            if (matches.size() == 1) {
                hits.push_back(Value(Object{{"distance", *range_cm},
                                            {"weapon_id", matches[0].first},
                                            {"organ", 0},
                                            {"ammo_id", matches[0].second}}));
            }
        }
        Array labels;
        std::set<std::string> seen;
        std::optional<Value> longest;
        for (const Value& hit : hits) {
            const Value& d = hit.at("distance");
            // Stands before the check for repeated weapons, so a second, longer shot with the same
            // weapon still counts. Moved below that check, only the first hit of each weapon would
            // be measured.
            if (!longest || number(d) > number(*longest)) longest = d;
            const Value& weapon = hit.at("weapon_id");
            // Each weapon is listed once, in the order of its first hit.
            if (!seen.insert(weapon.integer_text()).second) continue;
            std::string label = weapon.integer_text();
            // A weapon the catalogue does not hold keeps its id as its label.
            if (catalog.contains(weapon)) {
                const auto& item = catalog.get(weapon);
                label = item.name + (item.variation_name.empty() ? "" : " " + item.variation_name);
            }
            labels.push_back(Value(label));
        }
        // The longest hit takes precedence over the distance in the range row, which serves only
        // when there is no hit at all.
        const Value distance = longest ? *longest : (range_cm != nullptr ? *range_cm : Value());
        Value distance_m;
        if (distance.is_int64()) {
            // Divides by 100 and rounds to two places: 12345 gives 123.45. Without an integer
            // distance the member stays null.
            distance_m = numbers::round_to_decimal_places(exact_quotient(distance.as_int64(), 100), 2);
        }
        Value photo;
        Value thumbnail;
        if (store != nullptr && account_id) {
            try {
                if (const auto media = store->find_record(*account_id, *kill)) {
                    photo = photo_url(media->original.sha256);
                    thumbnail = photo_url(media->thumbnail.sha256);
                }
            } catch (const std::exception&) {
                // A photograph the store cannot read is shown as none.
            }
        }
        // An absent row and an absent key both give null, so the member appears in the output
        // either way.
        auto from = [](const Value* row, std::string_view key) {
            const Value* v = row != nullptr ? member(*row, key) : nullptr;
            return v != nullptr ? *v : Value();
        };
        const Value* result_text = member(*result, "score_text");
        const Value* result_type = member(*result, "score_type");
        Object out;
        out.insert_or_assign("kill_id", *kill);
        out.insert_or_assign("individual", from(result, "individual"));
        out.insert_or_assign("species_id", species_id);
        out.insert_or_assign("species", species_name(species, species_id, Value(NOT_RECORDED)));
        out.insert_or_assign("score", from(result, "score"));
        out.insert_or_assign("score_text", result_text != nullptr && !result_text->is_null() ? *result_text
                                                                                              : Value(NOT_RECORDED));
        out.insert_or_assign("score_type", result_type != nullptr && !result_type->is_null() ? *result_type
                                                                                              : from(score, "scoreType"));
        // The confirmation time of the hunt comes before the times of the score and range rows.
        // Keeping only integers here is what lets sort_time convert any value that is not null.
        out.insert_or_assign("scored_at", int_or_null(first_present({{hunt, "confirmedAt"}, {score, "at"}, {range, "at"}})));
        out.insert_or_assign("gender", from(detail, "gender"));
        out.insert_or_assign("texture", from(detail, "textureId"));
        out.insert_or_assign("weight", from(detail, "weight"));
        out.insert_or_assign("base_texture", from(detail, "baseTexture"));
        out.insert_or_assign("fur_texture", from(detail, "furTexture"));
        out.insert_or_assign("reserve_id", from(detail, "reserveId"));
        out.insert_or_assign("hits", Value(std::move(hits)));
        out.insert_or_assign("weapons_used", Value(std::move(labels)));
        out.insert_or_assign("harvest_value", from(hunt, "harvestValue"));
        out.insert_or_assign("trophy_integrity", from(hunt, "trophyIntegrity"));
        out.insert_or_assign("wound_time", from(hunt, "woundTime"));
        out.insert_or_assign("distance_m", std::move(distance_m));
        out.insert_or_assign("photo", std::move(photo));
        out.insert_or_assign("photo_thumbnail", std::move(thumbnail));
        // The hunt is the part of the record key before the first colon: "AB12:7" belongs to hunt
        // "AB12". A key without a colon is taken whole.
        rows.push_back(HarvestRow{key.substr(0, key.find(':')), *kill, Value(std::move(out))});
    }
    // Oldest first, with the kill id deciding between equal times. Rows without a time count as
    // time 0.
    std::stable_sort(rows.begin(), rows.end(), [](const HarvestRow& a, const HarvestRow& b) {
        const double ta = sort_time(a.row.at("scored_at"));
        const double tb = sort_time(b.row.at("scored_at"));
        return ta != tb ? ta < tb : a.kill_id < b.kill_id;
    });
    return rows;
}

std::string upper(std::string text) {
    // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
    // char value other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

Value collectable_row(const Value& record, const SpeciesTable& species, const std::map<std::int64_t, std::string>& names) {
    auto from = [&](std::string_view key) {
        const Value* v = member(record, key);
        return v != nullptr ? *v : Value();
    };
    const Value type = from("typeId");
    // A type that is not an integer is treated like an unknown one and gets the general name.
    const auto name = type.is_int64() ? names.find(type.as_int64()) : names.end();
    const Value pair = from("doubleAntler");
    Object out;
    out.insert_or_assign("id", from("recordId"));
    out.insert_or_assign("collectable_id", from("collectableId"));
    out.insert_or_assign("type_id", type);
    out.insert_or_assign("name", name != names.end() ? name->second : std::string("Collectible"));
    out.insert_or_assign("category", from("category"));
    out.insert_or_assign("score", from("measurement"));
    out.insert_or_assign("score_text", from("display"));
    out.insert_or_assign("collected_at", from("collectedAt"));
    out.insert_or_assign("species_id", from("speciesId"));
    out.insert_or_assign("species", species_name(species, from("speciesId"), Value()));
    // True becomes "double" and false "single"; a record without that flag gives null, so an
    // unknown state is not shown as single.
    out.insert_or_assign("type", pair.is_bool() ? Value(pair.as_bool() ? "double" : "single") : Value());
    return Value(std::move(out));
}

// The harvests are pointers into the row vector of hunt_history, while the collectables are owned
// here.
struct Hunt {
    std::string fingerprint;
    std::vector<const HarvestRow*> harvests;
    std::vector<Value> collectables;
};

}  // namespace

// Divides with a single rounding to the nearest double, ties to even, even when `a` has more bits
// than a double holds. Converting such an `a` first would round twice. Callers here divide by 100
// or 1000000.
double exact_quotient(std::int64_t a, std::int64_t b) {
    if (b <= 0) throw std::invalid_argument("divisor must be positive");
    constexpr std::int64_t EXACT = std::int64_t{1} << 53;
    // Up to 2^53 the dividend converts exactly, and so do the divisors used here, so one
    // floating-point division is already correctly rounded.
    if (a >= -EXACT && a <= EXACT) return static_cast<double>(a) / static_cast<double>(b);
    const bool negative = a < 0;
    // Adding 1 before negating avoids overflow for the smallest 64-bit value, whose magnitude has
    // no signed 64-bit form. The 1 is given back in unsigned arithmetic.
    const unsigned __int128 n = negative ? static_cast<unsigned __int128>(-(a + 1)) + 1 : static_cast<unsigned __int128>(a);
    // 64 extra bits give the quotient far more than 53 significant bits.
    const unsigned __int128 scaled = n << 64;
    unsigned __int128 q = scaled / static_cast<unsigned __int128>(b);
    // Records that the division left a remainder, so the true quotient lies slightly above q.
    const bool sticky = scaled % static_cast<unsigned __int128>(b) != 0;
    int bits = 0;
    for (unsigned __int128 t = q; t != 0; t >>= 1) ++bits;
    // The dividend exceeds 2^53 here and the divisor is below 2^63, so q has at least 55 bits. The
    // drop is therefore at least 2, and the shift by drop - 1 is valid.
    const int drop = bits - 53;
    unsigned __int128 mantissa = q >> drop;
    const unsigned __int128 rest = q & ((static_cast<unsigned __int128>(1) << drop) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
    // Rounds up above one half. At exactly one half it does so when a remainder was lost or the
    // mantissa is odd. For 9007199254740993 / 1 the rest is exactly half and the mantissa 2^52 is
    // even, so the result is 9007199254740992. A carry up to 2^53 is still exact in a double.
    if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) ++mantissa;
    // Subtracting 64 undoes the shift applied before the division.
    const double value = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(mantissa)), drop - 64);
    return negative ? -value : value;
}

Value public_hunter(const accounts::PublicAccountIdentity& identity, const state::GameplayState& state,
                    const store::PurchaseCatalog& catalog, std::int64_t rank, const FirstPartyHosts& hosts) {
    return header_values(identity, state, catalog, rank, hosts, "membership");
}

Value friend_row(const accounts::PublicAccountIdentity& identity, const state::GameplayState& state,
                 const store::PurchaseCatalog& catalog, std::int64_t rank, const FirstPartyHosts& hosts) {
    return header_values(identity, state, catalog, rank, hosts, "title");
}

// Counts the triggers of all achievement rows, so an achievement with three triggers adds three.
// The hunter score comes from the same projection as in header_values, so profile and header show
// the same score for the same state.
Value user_profile(const state::GameplayState& state, const store::PurchaseCatalog& catalog) {
    const Value statistics = state.statistics_snapshot();
    const Value collectables = state.collectables_snapshot();
    progression::AchievementStatsSources sources;
    sources.statistics_state = &statistics;
    std::int64_t earned = 0;
    const Value rows = progression::build_achievement_stats(state.progression_snapshot(), sources);
    for (const Value& row : array_of(&rows)) {
        earned += static_cast<std::int64_t>(array_of(member(row, "triggers")).size());
    }
    const Value stats = progression::project_statistics_total_read(statistics, &collectables);
    return Value(Object{{"background", ""},
                        {"earned_achievements", earned},
                        {"hunterscore", catalog.hunter_score(stats)},
                        {"ribbon", ""}});
}

// Merges three sources under one fingerprint: harvest rows, collectables and recorded sessions.
// Hunts are then sorted by start, numbered from the oldest and returned newest first.
Value hunt_history(const state::GameplayState& state, const store::PurchaseCatalog& catalog, TrophyMediaStore* store,
                   std::optional<std::string> account_id) {
    const Value binding = binding_of(catalog);
    const SpeciesTable species = species_table(binding);
    const auto names = collectable_names(binding);
    // The hunts below keep pointers to these elements, so the vector must not grow or be reordered
    // from here on.
    const std::vector<HarvestRow> rows = harvest_rows(state, catalog, species, store, account_id);
    std::map<std::string, Hunt> hunts;
    for (const HarvestRow& row : rows) {
        Hunt& hunt = hunts[row.hunt];
        hunt.harvests.push_back(&row);
    }
    const Value collectable_domain = state.collectables_snapshot();
    for (const Value& record : array_of(member(collectable_domain, "records"))) {
        const Value* session = member(record, "sessionFingerprint");
        if (session == nullptr || !session->is_string()) continue;
        // The fingerprint of a collectable is upper-cased, while harvest key prefixes and session
        // keys are used as they stand. This is what brings the same hunt together under one map
        // key. Records without a text fingerprint belong to no hunt and are skipped.
        hunts[upper(session->as_string())].collectables.push_back(collectable_row(record, species, names));
    }
    const Value session_domain = state.hunt_sessions_snapshot();
    const Value* sessions = member(session_domain, "sessions");
    if (sessions != nullptr && sessions->is_object()) {
        // The bare index creates an entry if there is none, so a session in which nothing was
        // harvested or collected still appears as a hunt.
        for (const auto& [fingerprint, interval] : sessions->as_object()) hunts[fingerprint];
    }

    struct Built {
        Value hunt;
        double started = 0;
        double first_id = 0;
    };
    std::vector<Built> built;
    for (auto& [fingerprint, hunt] : hunts) {
        // Orders finds by time and then by record id, with 0 standing in for either when it is not
        // a number.
        std::stable_sort(hunt.collectables.begin(), hunt.collectables.end(), [](const Value& a, const Value& b) {
            const double ta = is_number(&a.at("collected_at")) ? number(a.at("collected_at")) : 0.0;
            const double tb = is_number(&b.at("collected_at")) ? number(b.at("collected_at")) : 0.0;
            if (ta != tb) return ta < tb;
            const double ia = is_number(&a.at("id")) ? number(a.at("id")) : 0.0;
            const double ib = is_number(&b.at("id")) ? number(b.at("id")) : 0.0;
            return ia < ib;
        });
        Value started;
        Value ended;
        Value reserve;
        Value multiplayer;
        Value is_host;
        const Value* interval = sessions != nullptr && sessions->is_object() ? sessions->find(fingerprint) : nullptr;
        if (interval != nullptr) {
            const auto start = int_of(member(*interval, "startedAtUs"));
            const auto end = int_of(member(*interval, "endedAtUs"));
            // Microseconds become seconds: 1700000000500000 gives 1700000000.5. Times from a
            // session are therefore doubles, while those inferred in the other branch stay
            // integers, a difference the duration in latest_expedition depends on.
            if (start) started = exact_quotient(*start, 1000000);
            if (end) ended = exact_quotient(*end, 1000000);
            auto from = [&](std::string_view key) {
                const Value* v = member(*interval, key);
                return v != nullptr ? *v : Value();
            };
            reserve = from("reserveId");
            multiplayer = from("multiplayer");
            is_host = from("isHost");
        } else {
            // Without a recorded session the interval runs from the earliest to the latest timed
            // item. A single item makes start and end equal, and with no timed item both stay
            // null.
            std::vector<Value> times;
            for (const HarvestRow* row : hunt.harvests) {
                if (row->row.at("scored_at").is_integer()) times.push_back(row->row.at("scored_at"));
            }
            for (const Value& c : hunt.collectables) {
                if (c.at("collected_at").is_integer()) times.push_back(c.at("collected_at"));
            }
            if (!times.empty()) {
                auto less = [](const Value& a, const Value& b) { return number(a) < number(b); };
                started = *std::min_element(times.begin(), times.end(), less);
                ended = *std::max_element(times.begin(), times.end(), less);
            }
        }
        // When the session gives no integer reserve, the harvests supply it. The loop does not
        // stop at a match, so the latest harvest with an integer reserve decides.
        if (!reserve.is_integer()) {
            reserve = Value();
            for (const HarvestRow* row : hunt.harvests) {
                if (row->row.at("reserve_id").is_integer()) reserve = row->row.at("reserve_id");
            }
        }
        // Anything but a boolean becomes null, which keeps "unknown" apart from false.
        if (!multiplayer.is_bool()) multiplayer = Value();
        if (!is_host.is_bool()) is_host = Value();
        Array harvests;
        for (const HarvestRow* row : hunt.harvests) harvests.push_back(row->row);
        // Breaks ties between hunts with equal start: the smallest kill id, or without harvests
        // the smallest numeric collectable id, or 0 if there is neither.
        double first_id = 0;
        if (!hunt.harvests.empty()) {
            std::int64_t smallest = hunt.harvests.front()->kill_id;
            for (const HarvestRow* row : hunt.harvests) smallest = std::min(smallest, row->kill_id);
            first_id = static_cast<double>(smallest);
        } else {
            bool any = false;
            for (const Value& c : hunt.collectables) {
                if (!is_number(&c.at("id"))) continue;
                first_id = any ? std::min(first_id, number(c.at("id"))) : number(c.at("id"));
                any = true;
            }
        }
        Object out;
        out.insert_or_assign("started_at", started);
        out.insert_or_assign("ended_at", ended);
        out.insert_or_assign("harvests", Value(std::move(harvests)));
        out.insert_or_assign("collectables", Value(Array(hunt.collectables.begin(), hunt.collectables.end())));
        out.insert_or_assign("reserve_id", reserve);
        out.insert_or_assign("multiplayer", multiplayer);
        out.insert_or_assign("is_host", is_host);
        built.push_back(Built{Value(std::move(out)), started.is_null() ? 0.0 : number(started), first_id});
    }
    // Oldest first. A hunt without a start counts as 0, so it comes before hunts with a positive
    // start and gets a lower number.
    std::stable_sort(built.begin(), built.end(), [](const Built& a, const Built& b) {
        return a.started != b.started ? a.started < b.started : a.first_id < b.first_id;
    });
    Array out;
    const auto total = static_cast<std::int64_t>(built.size());
    // Walks backwards so the newest hunt is output first and still has the highest id: of three
    // hunts, built[2] comes first as id 3. The ids are positions, not stored keys, so a hunt added
    // later with an earlier start shifts the ids of those after it.
    for (std::int64_t i = total - 1; i >= 0; --i) {
        Value hunt = std::move(built[static_cast<std::size_t>(i)].hunt);
        hunt.as_object().insert_or_assign("id", i + 1);
        out.push_back(std::move(hunt));
    }
    return Value(Object{{"hunts", Value(std::move(out))}, {"total", total}});
}

// Joins purchase grants, inventory slots and dog metadata by guid, and groups the dogs by item id.
// A missing list or a broken identity throws instead of being skipped, so no partial inventory is
// returned.
Value dog_inventory(const state::GameplayState& state, const store::PurchaseCatalog& catalog) {
    const Value purchases = state.purchases_snapshot();
    const Value inventory = state.inventory_snapshot();
    const Value* grants = member(purchases, "grants");
    if (grants == nullptr || !grants->is_array()) throw CommunityProfileError("purchased dog grants are unavailable");
    const Value* mapping = member(inventory, "mapping");
    if (mapping == nullptr || !mapping->is_array()) {
        throw CommunityProfileError("purchased dog inventory mapping is unavailable");
    }
    std::map<std::int64_t, std::int64_t> slots;
    for (const Value& row : mapping->as_array()) {
        const auto guid = int_of(member(row, "item_guid"));
        const auto slot = int_of(member(row, "slot_id"));
        if (!guid || !slot) throw CommunityProfileError("purchased dog inventory mapping is invalid");
        // If a guid is mapped twice, the last slot counts.
        slots.insert_or_assign(*guid, *slot);
    }
    const auto metadata = state::dogs_metadata_by_guid(state.dogs_snapshot());
    std::set<std::int64_t> dog_guids;
    Object out;
    for (const Value& grant : grants->as_array()) {
        if (!grant.is_object()) throw CommunityProfileError("purchased dog grant is invalid");
        const auto guid = int_of(member(grant, "guid"));
        const Value* item_id = member(grant, "item_id");
        if (!guid || item_id == nullptr || !item_id->is_int64()) {
            throw CommunityProfileError("purchased dog grant identity is invalid");
        }
        const auto& item = catalog.get(*item_id);  // an unknown item fails the projection
        // Other goods are passed over only after their identity and catalogue entry were checked,
        // so one malformed grant of any kind fails the whole call.
        if (item.client_type != state::DOG_CLIENT_TYPE) continue;
        dog_guids.insert(*guid);
        const auto slot = slots.find(*guid);
        const auto stored = metadata.find(*guid);
        const std::string key = item_id->integer_text();
        Value* dogs = out.find(key);
        // The first dog of an item opens its list; further grants of the same item are appended to
        // it.
        if (dogs == nullptr) dogs = &out.insert_or_assign(key, Value(Array{}));
        // A dog without a mapping row gets the default slot from the catalogue, and one without
        // stored metadata gets an empty object.
        dogs->as_array().push_back(Value(Object{
            {"slot", slot != slots.end() ? slot->second : catalog.default_slot(*item_id)},
            {"units", 1},
            {"metadata", stored != metadata.end() ? stored->second : Value(Object{})},
            {"id", *guid},
            {"location", Value()}}));
    }
    // The check in the other direction: stored metadata must belong to a granted dog. It has to
    // wait until the loop above has collected every dog guid.
    for (const auto& [guid, stored] : metadata) {
        if (!dog_guids.contains(guid)) {
            throw CommunityProfileError("dog metadata references an unavailable purchase grant");
        }
    }
    return Value(std::move(out));
}

namespace {

// Narrower than is_number: integers beyond 64 bits give nullopt, as do null and text.
std::optional<double> numeric(const Value& v) {
    if (v.is_int64() || v.is_double()) return number(v);
    return std::nullopt;
}

// "2023-11-14T22:13:20+00:00" for an integer time, else null.
Value iso_time(const Value& v) {
    if (!v.is_int64()) return Value();
    const std::time_t t = static_cast<std::time_t>(v.as_int64());
    std::tm utc{};
    // gmtime_r returns null when the year does not fit. Limiting years to 1 to 9999 keeps the year
    // at four digits.
    if (::gmtime_r(&t, &utc) == nullptr || utc.tm_year + 1900 < 1 || utc.tm_year + 1900 > 9999) return Value();
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return Value(std::string(buffer));
}

Value times_ten(const Value& v) {
    if (v.is_int64()) return Value(v.as_int64() * 10);
    if (v.is_double()) return Value(v.as_double() * 10);
    return v;
}

// Serves both as the answer when no hunt is found and as the frame that latest_expedition fills,
// so the two replies have the same members.
Value empty_expedition_stats() {
    return Value(Object{{"data", Value(Object{{"achievements", Value(Array{})},
                                             {"weapon", Value(Object{})},
                                             {"animal", Value(Object{})},
                                             {"collectables", Value(Object{})}})},
                        {"distance", 0},
                        {"duration", 0}});
}

}  // namespace

// Picks one hunt from the history and derives from it the kill list, the counters by weapon,
// animal and collectable type, and the antler list. Without a matching hunt it returns the same
// outer members with empty lists and a null expedition.
Value latest_expedition(const state::GameplayState& state, const store::PurchaseCatalog& catalog,
                        std::int64_t legacy_user_id, std::optional<std::int64_t> expedition_id, TrophyMediaStore* store,
                        std::optional<std::string> account_id) {
    const Value history = hunt_history(state, catalog, store, std::move(account_id));
    const Value* hunt = nullptr;
    for (const Value& candidate : history.at("hunts").as_array()) {
        // Without an id the first candidate is taken, which is the newest hunt. With an id, the
        // number given by hunt_history must match.
        if (!expedition_id || candidate.at("id") == Value(*expedition_id)) {
            hunt = &candidate;
            break;
        }
    }
    if (hunt == nullptr) {
        return Value(Object{{"stats", empty_expedition_stats()},
                            {"antler_collectables", Value(Array{})},
                            {"kills", Value(Array{})},
                            {"expedition", Value()}});
    }
    const Array& harvests = hunt->at("harvests").as_array();
    // A negative score marks a kill as disqualified. A missing or non-numeric score does not.
    auto disqualified = [](const Value& row) {
        const auto score = numeric(row.at("score"));
        return score && *score < 0;
    };
    Array kills;
    // The rows are stored oldest first, so the reverse walk lists the newest kill first.
    for (auto it = harvests.rbegin(); it != harvests.rend(); ++it) {
        const Value& row = *it;
        const bool out = disqualified(row);
        Array hits;
        for (const Value& hit : row.at("hits").as_array()) {
            // Scales a copy, because the loop over weapons further down reads the original
            // distances and scales them itself.
            Value scaled = hit;
            scaled.at("distance") = times_ten(hit.at("distance"));
            hits.push_back(std::move(scaled));
        }
        const Value& integrity = row.at("trophy_integrity");
        const Value& value = row.at("harvest_value");
        const Value& wound = row.at("wound_time");
        const Value& type = row.at("score_type");
        // A disqualified kill keeps its entry but shows a null score and is not ethical. Missing
        // integrity and harvest values become 100.0, and a missing time becomes 0.
        Object kill{{"ethical", !out},
                    {"trophy_integrity", numeric(integrity) ? integrity : Value(100.0)},
                    {"score", out ? Value() : row.at("score")},
                    {"wound_time", wound.is_null() ? Value(0.0) : wound},
                    {"confirmTs", row.at("scored_at").is_null() ? Value(0) : row.at("scored_at")},
                    {"photo", row.at("photo")},
                    {"photo_thumbnail", row.at("photo_thumbnail")},
                    {"harvest_value", numeric(value) ? value : Value(100.0)},
                    {"scoreType", type.is_null() ? Value("") : type}};
        kills.push_back(Value(Object{{"hits", Value(std::move(hits))},
                                     {"expeditionId", hunt->at("id")},
                                     {"speciesName", row.at("species")},
                                     {"weight", row.at("weight").is_null() ? Value(0) : row.at("weight")},
                                     {"gender", row.at("gender").is_integer() ? row.at("gender") : Value(0)},
                                     {"kill", Value(std::move(kill))},
                                     {"userId", legacy_user_id},
                                     {"species", row.at("species_id")},
                                     {"texture", row.at("texture").is_integer() ? row.at("texture") : Value(0)},
                                     {"id", row.at("kill_id")}}));
    }
    Object weapons;
    Object animals;
    for (const Value& row : harvests) {
        const bool out = disqualified(row);
        // Remembers the counter of the last listed hit, which alone is credited with the kill.
        // Every hit raises a hit count, including hits on a disqualified animal.
        Value* last = nullptr;
        for (const Value& hit : row.at("hits").as_array()) {
            Value* by_weapon = weapons.find(hit.at("weapon_id").integer_text());
            if (by_weapon == nullptr) by_weapon = &weapons.insert_or_assign(hit.at("weapon_id").integer_text(), Value(Object{}));
            Value* entry = by_weapon->find(hit.at("ammo_id").integer_text());
            if (entry == nullptr) {
                entry = &by_weapon->as_object().insert_or_assign(
                    hit.at("ammo_id").integer_text(),
                    Value(Object{{"distance", 0}, {"hits", 0}, {"misses", 0}, {"ethical_kills", 0}}));
            }
            const Value distance = times_ten(hit.at("distance"));
            if (number(distance) > number(entry->at("distance"))) entry->at("distance") = distance;
            entry->at("hits") = Value(entry->at("hits").as_int64() + 1);
            last = entry;
        }
        // A harvest without hits credits no weapon, though the animal counter below still counts
        // it.
        if (!out && last != nullptr) last->at("ethical_kills") = Value(last->at("ethical_kills").as_int64() + 1);
        if (row.at("species_id").is_int64()) {
            const std::string key = row.at("species_id").integer_text();
            Value* entry = animals.find(key);
            // The species entry is created for a disqualified kill as well, which then leaves its
            // count of ethical kills as it was.
            if (entry == nullptr) {
                entry = &animals.insert_or_assign(key, Value(Object{{"spots", 0}, {"tracks", 0}, {"ethical_kills", 0}}));
            }
            if (!out) entry->at("ethical_kills") = Value(entry->at("ethical_kills").as_int64() + 1);
        }
    }
    Object collectables;
    Array antlers;
    for (const Value& row : hunt->at("collectables").as_array()) {
        const Value& type = row.at("type_id");
        const auto measurement = numeric(row.at("score"));
        const Value& id = row.at("id");
        // A find without an integer type, a numeric measurement or an integer id is left out of
        // both the totals and the antler list. The list entries of hunt_history still contain it.
        if (!type.is_int64() || !measurement || !id.is_int64()) continue;
        const std::string key = type.integer_text();
        Value* entry = collectables.find(key);
        if (entry == nullptr) {
            // The measurement is a double and the sum starts as 0.0, because the updates below
            // read both with as_double.
            entry = &collectables.insert_or_assign(
                key, Value(Object{{"collected", 0}, {"max", *measurement}, {"sum", 0.0}, {"max_id", id}}));
        }
        entry->at("collected") = Value(entry->at("collected").as_int64() + 1);
        // Only a strictly larger measurement replaces the maximum, so on a tie max_id stays with
        // the earlier find.
        if (*measurement > entry->at("max").as_double()) {
            entry->at("max") = *measurement;
            entry->at("max_id") = id;
        }
        // Rounded after every find, as the game's own totals are.
        entry->at("sum") = numbers::round_to_decimal_places(entry->at("sum").as_double() + *measurement, 6);
        if (row.at("category") == Value("ANTLER")) {
            antlers.push_back(Value(Object{{"id", id},
                                           {"species", row.at("species_id")},
                                           {"type", row.at("type")},
                                           {"score", *measurement},
                                           {"ts", iso_time(row.at("collected_at"))}}));
        }
    }
    const Value& started = hunt->at("started_at");
    const Value& ended = hunt->at("ended_at");
    const Value start = started.is_null() ? Value(0) : started;
    // A missing end falls back to the start, which makes the duration 0 instead of a negative
    // span.
    const Value end = ended.is_null() ? start : ended;
    Value duration(0);
    // Two integer times give an integer duration: 100 to 160 gives 60. Otherwise the difference is
    // a double, so 100.5 to 160.75 gives 60.25. An end before the start leaves 0 in both branches.
    if (start.is_int64() && end.is_int64()) {
        duration = Value(std::max<std::int64_t>(0, end.as_int64() - start.as_int64()));
    } else if (number(end) - number(start) > 0) {
        duration = Value(number(end) - number(start));
    }
    const Value& reserve = hunt->at("reserve_id");
    Value stats = empty_expedition_stats();
    stats.at("data").at("weapon") = Value(std::move(weapons));
    stats.at("data").at("animal") = Value(std::move(animals));
    stats.at("data").at("collectables") = Value(std::move(collectables));
    stats.at("duration") = std::move(duration);
    return Value(Object{{"stats", std::move(stats)},
                        {"antler_collectables", Value(std::move(antlers))},
                        {"kills", Value(std::move(kills))},
                        {"expedition", Value(Object{{"map", 0},
                                                    {"z", 0.0},
                                                    {"x", 0.0},
                                                    {"y", 0.0},
                                                    {"location_id", Value()},
                                                    {"end_ts", end},
                                                    {"start_ts", number(start)},
                                                    {"id", hunt->at("id")},
                                                    {"reserve", reserve.is_null() ? Value(0) : reserve}})}});
}

// Reduces each hunt to one summary row with counts in place of its harvests and collectables. A
// hunt counts as single-player unless multiplayer is exactly true, so an unknown value gives 1.
Value expedition_list(const state::GameplayState& state, const store::PurchaseCatalog& catalog) {
    const Value history = hunt_history(state, catalog);
    std::vector<Value> entries;
    for (const Value& hunt : history.at("hunts").as_array()) {
        const Value& started = hunt.at("started_at");
        const Value& ended = hunt.at("ended_at");
        const Value& reserve = hunt.at("reserve_id");
        entries.push_back(Value(Object{
            {"map", 0},
            {"kills", static_cast<std::int64_t>(hunt.at("harvests").as_array().size())},
            {"singleplayer", hunt.at("multiplayer") == Value(true) ? 0 : 1},
            {"end_ts", ended.is_null() ? Value(0) : ended},
            {"start_ts", started.is_null() ? Value(0) : started},
            {"collectables", static_cast<std::int64_t>(hunt.at("collectables").as_array().size())},
            {"location_id", Value()},
            {"id", hunt.at("id")},
            {"reserve", reserve.is_integer() ? reserve : Value(0)}}));
    }
    // Missing starts were replaced by 0 above, so number() has a value to convert. The sort is
    // stable, so hunts with equal start keep the history's order, higher id first.
    std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
        return number(a.at("start_ts")) > number(b.at("start_ts"));
    });
    return Value(Object{{"expeditions", Value(Array(entries.begin(), entries.end()))},
                        {"total", static_cast<std::int64_t>(entries.size())}});
}

// Lists the account's stored photographs and cuts out one page. Without a limit the page runs from
// the offset to the end, and an offset past the end gives an empty page.
Value gallery(const state::GameplayState& state, const store::PurchaseCatalog& catalog, TrophyMediaStore& store,
              std::string_view account_id, std::int64_t offset, std::optional<std::int64_t> limit) {
    if (offset < 0) throw CommunityProfileError("gallery offset is invalid");
    if (limit && (*limit < 1 || *limit > GALLERY_MAX_LIMIT)) throw CommunityProfileError("gallery limit is invalid");
    const SpeciesTable species = species_table(binding_of(catalog));
    // No store is passed, as the photographs are read from the media records below and looking
    // them up for each harvest would be wasted work.
    const std::vector<HarvestRow> rows = harvest_rows(state, catalog, species, nullptr, std::nullopt);
    std::map<std::int64_t, const Value*> harvest_by_kill;
    // The map points into `rows`, which must stay unchanged, and keeps the first row if a kill id
    // occurs twice.
    for (const HarvestRow& row : rows) harvest_by_kill.emplace(row.kill_id, &row.row);
    Array photos;
    for (const TrophyMediaRecord& record : store.records_for_account(account_id)) {
        Value animal;
        std::int64_t type = 1;
        // Ids below the base are kill ids: such a photograph is of type 2 and carries its animal.
        // Ids from the base upwards stay type 1 with a null animal.
        if (record.kill_id < PROFILE_CAMERA_MEDIA_ID_BASE) {
            const auto harvest = harvest_by_kill.find(record.kill_id);
            if (harvest == harvest_by_kill.end()) continue;  // a Trophy Shot of no known harvest
            type = 2;
            const Value& row = *harvest->second;
            const Value& score = row.at("score");
            const bool number_score = is_number(&score);
            // A negative score gives scoreType -1 and anything else 0. The score itself is sent as
            // text, "0" when it is not a number.
            animal = Value(Object{{"scoreType", number_score && number(score) < 0 ? -1 : 0},
                                  {"species_id", row.at("species_id").is_int64() ? row.at("species_id") : Value(0)},
                                  {"score", number_score ? json::to_python_default_json(score) : std::string("0")},
                                  {"id", record.kill_id},
                                  {"species", species_name(species, row.at("species_id"), Value(NOT_RECORDED))}});
        }
        photos.push_back(Value(Object{{"url", photo_url(record.original.sha256)},
                                      {"label", Value()},
                                      {"thumbnail", photo_url(record.thumbnail.sha256)},
                                      {"animal", std::move(animal)},
                                      {"type", type},
                                      {"id", record.kill_id}}));
    }
    // Taken before paging, so the total tells how many photographs there are and not how many the
    // page holds.
    const auto total = static_cast<std::int64_t>(photos.size());
    Array page;
    // An offset of 20 with a limit of 10 gives the indexes 20 to 29. The test against total comes
    // first, so a huge offset ends the loop before offset + limit is computed.
    for (std::int64_t i = offset; i < total && (!limit || i < offset + *limit); ++i) {
        page.push_back(std::move(photos[static_cast<std::size_t>(i)]));
    }
    return Value(Object{{"photos", Value(std::move(page))}, {"total", total}});
}

// Goes over score rows and range rows separately, so the best score and the longest shot of a
// species may come from different kills. A species found in only one of the two domains lacks the
// members of the other.
Value personal_bests(const state::GameplayState& state, const store::PurchaseCatalog& catalog) {
    const SpeciesTable species = species_table(binding_of(catalog));
    struct Best {
        std::int64_t species_id;
        Object record;
        std::optional<double> score;
        std::optional<double> shot;
    };
    std::vector<Best> bests;
    // Finds the entry of a species or adds one, named by its id if the table lacks it. The
    // reference points into a vector that the next call may reallocate, so it must be used up
    // before best_of is called again.
    auto best_of = [&](std::int64_t id) -> Best& {
        for (Best& b : bests) {
            if (b.species_id == id) return b;
        }
        Object record;
        record.insert_or_assign("species_id", id);
        const auto named = species.find(id);
        record.insert_or_assign("species", named != species.end() ? named->second.name : std::to_string(id));
        bests.push_back(Best{id, std::move(record), std::nullopt, std::nullopt});
        return bests.back();
    };
    auto from = [](const Value& row, std::string_view key) {
        const Value* v = member(row, key);
        return v != nullptr ? *v : Value();
    };
    const Value score_domain = state.harvest_scores_snapshot();
    for (const Value& row : array_of(member(score_domain, "records"))) {
        const auto id = int_of(member(row, "baseSpeciesId"));
        const Value* raw = member(row, "rawScore");
        if (!id || !is_number(raw)) continue;
        Best& b = best_of(*id);
        // Only a strictly better score replaces the stored one, so on a tie the earlier row keeps
        // its kill id and time.
        if (b.score && !(number(*raw) > *b.score)) continue;
        b.score = number(*raw);
        b.record.insert_or_assign("best_score", *raw);
        b.record.insert_or_assign("score_kill_id", from(row, "killId"));
        b.record.insert_or_assign("score_at", from(row, "at"));
    }
    const Value range_domain = state.leaderboard_ranges_snapshot();
    for (const Value& row : array_of(member(range_domain, "records"))) {
        const auto id = int_of(member(row, "baseSpeciesId"));
        const auto cm = int_of(member(row, "distanceCm"));
        if (!id || !cm) continue;
        const double metres = numbers::round_to_decimal_places(exact_quotient(*cm, 100), 2);
        Best& b = best_of(*id);
        // The same rule for shots, compared in the rounded metres that are shown.
        if (b.shot && !(metres > *b.shot)) continue;
        b.shot = metres;
        b.record.insert_or_assign("longest_shot_m", metres);
        b.record.insert_or_assign("distance_kill_id", from(row, "killId"));
        b.record.insert_or_assign("distance_at", from(row, "at"));
    }
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < bests.size(); ++i) {
        // Sorts by the case-folded name without changing the name shown. The index leads back to
        // the entry, so the records need not move during the sort.
        order.emplace_back(text::casefold(bests[i].record.at("species").as_string()), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Array records;
    // Each index occurs once in the order, so every record is moved out exactly once.
    for (const auto& [key, index] : order) records.push_back(Value(std::move(bests[index].record)));
    return Value(Object{{"records", Value(std::move(records))}});
}

// Zero and negative times count as not recorded, whereas iso_time would format 0 as a date in
// 1970. Seconds are dropped, not rounded: 1700000000 gives "2023-11-14 22:13 UTC".
std::string format_timestamp(const Value& value) {
    if (!value.is_int64() || value.as_int64() <= 0) return NOT_RECORDED;
    const std::time_t t = static_cast<std::time_t>(value.as_int64());
    std::tm utc{};
    if (::gmtime_r(&t, &utc) == nullptr || utc.tm_year + 1900 > 9999) return NOT_RECORDED;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min);
    return buffer;
}

}  // namespace brackmoor::server::community
