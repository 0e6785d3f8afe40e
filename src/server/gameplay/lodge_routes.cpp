/*
 * Serves the trophy lodge routes: it matches the path, checks a write's body, then reads or
 * changes gameplay state and builds the response. A write must pass match_lodge_route and
 * check_lodge_write_body before lodge_write or lodge_settings, which look up its fields without
 * checking their shape again. The public reads first resolve a user id to an account and then work
 * inside a registry callback, while the pool and the writes are handed their state. Lodge details
 * also pass through a cache keyed by account, lodge and version. State that cannot be read mostly
 * ends as a 503 through state_step, and a refused write as a 403.
 */
#include "server/gameplay/lodge_routes.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/json/reader.hpp"
#include "server/accounts/account_service.hpp"
#include "server/accounts/errors.hpp"
#include "server/app/route_table.hpp"
#include "server/community/lodge_slot_catalog.hpp"
#include "server/community/trophy_pool.hpp"
#include "server/form_fields.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/trophy_lodge_domain.hpp"
#include "server/state/trophy_lodge_wire.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::gameplay {

// Never raised: the labels under which a short pool or room is noted.
class TrophyPoolJoinIncomplete : public std::logic_error {
public:
    TrophyPoolJoinIncomplete() : std::logic_error("trophy pool join is incomplete") {}
};
class TrophyLodgeSlotUnresolved : public std::logic_error {
public:
    TrophyLodgeSlotUnresolved() : std::logic_error("trophy lodge slot is unresolved") {}
};

namespace {

using json::Array;
using json::Object;
using json::Value;

// The largest signed 64-bit value, 9223372036854775807, has 19 digits. The cap does not replace
// the range check: 9999999999999999999 passes route_id, and only stored_id turns it away. Leading
// zeros count, so a 20-character id fails even when its value is small.
constexpr std::size_t MAX_ROUTE_ID_DIGITS = 19;
constexpr std::size_t MAX_DIAGNOSTIC_REASON = 32;

// Both helpers are noreturn so that value-returning callers, such as the last handler of
// state_step, need no return after them.
[[noreturn]] void bad_request() { throw server::detail::BadRequest(); }
[[noreturn]] void unavailable() { throw server::detail::AccountStateUnavailable(); }

// Tests the spelling only. Signs, spaces and slashes all fail, so a further path segment can never
// be taken as part of an id.
bool route_id(std::string_view text) {
    return !text.empty() && text.size() <= MAX_ROUTE_ID_DIGITS &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A route id as a stored id; above the signed 64-bit range it names nothing.
std::optional<std::int64_t> stored_id(std::string_view digits) {
    return form_fields::ascii_decimal(digits, 0, std::numeric_limits<std::int64_t>::max());
}

// Runs a read or write step: the dispatcher's own errors and an allocation
// failure pass, any other failure of state, domain or join is 503.
template <class F>
auto state_step(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const server::detail::BadRequest&) {
        // Handlers are tried in order, so these rethrows must stay above the std::exception one;
        // below it, an allocation failure would become a 503.
        throw;
    } catch (const server::detail::AccountStateUnavailable&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
}

// The body is encoded before any response exists, so a document that cannot be encoded gives a
// whole 503 and never a 200 with part of a body.
Response encoded(const Value& document, std::string_view content_type) {
    std::string body;
    try {
        body = state::encode_lodge_json(document);
    } catch (const state::InvalidValueError&) {
        return server::detail::error(503, "contract_unavailable");
    }
    return Response{200, {{"Content-Type", std::string(content_type)}}, std::move(body)};
}

Response write_ok() { return Response{200, {{"Content-Type", "text/plain"}, {"Content-Length", "0"}}, ""}; }

// An unknown lodge and slots the domain rejects share this one answer; the client cannot tell them
// apart.
Response write_refused() { return server::detail::error(403, "lodge_write_refused"); }

community::SpeciesDefines species_defines(const LodgeCollaborators& c) {
    // Without scoring the set is empty and the trophy joins still run with it.
    if (c.scoring == nullptr) return {};
    return community::SpeciesDefines(c.scoring->species_defines().begin(), c.scoring->species_defines().end());
}

// The account's trophy blocks by kill id, built once per read.
std::map<std::int64_t, Value> trophy_join(const LodgeCollaborators& c, const state::GameplayState& state) {
    return community::trophy_details_index(community::rows_by_kill_id(state.trophy_details_snapshot()),
                                           community::rows_by_kill_id(state.harvest_scores_snapshot()),
                                           community::rows_by_kill_id(state.taxidermy_snapshot()), species_defines(c));
}

// Returns a reference into `domain`, so the caller must keep that value alive while using the
// list. A missing or malformed list throws instead of passing for an empty one; inside state_step
// that becomes a 503.
const Value& lodge_list(const Value& domain) {
    const Value* lodges = domain.is_object() ? domain.find("lodges") : nullptr;
    if (lodges == nullptr || !lodges->is_array()) throw std::invalid_argument("trophy lodge state is invalid");
    return *lodges;
}

// `lodges` must be an array, as lodge_list ensures. Entries without an integer id are skipped, the
// first match wins, and the pointer is valid only as long as the list.
const Value* find_lodge(const Value& lodges, std::int64_t lodge_id) {
    for (const Value& lodge : lodges.as_array()) {
        const Value* id = lodge.is_object() ? lodge.find("id") : nullptr;
        if (id != nullptr && id->is_int64() && id->as_int64() == lodge_id) return &lodge;
    }
    return nullptr;
}

// Every item id the account owns: its testing grant's inventory and every
// row of its purchase ledger.
std::set<std::int64_t> owned_item_ids(const state::GameplayState& state) {
    // A set, so an item found in both the grant and the ledger is looked up once.
    std::set<std::int64_t> ids;
    auto collect = [&](const Value* rows) {
        if (rows == nullptr || !rows->is_array()) return;
        for (const Value& row : rows->as_array()) {
            const Value* id = row.is_object() ? row.find("item_id") : nullptr;
            if (id != nullptr && id->is_int64()) ids.insert(id->as_int64());
        }
    };
    const Value grant = state.testing_grant_snapshot();
    if (grant.is_object()) {
        const Value* inventory = grant.find("inventory");
        if (inventory != nullptr && inventory->is_object()) collect(inventory->find("items"));
    }
    const Value purchases = state.purchases_snapshot();
    // The ledger is either a bare array or an object with its rows under `grants`. Any other shape
    // passes null, which collect ignores.
    collect(purchases.is_array() ? &purchases : (purchases.is_object() ? purchases.find("grants") : nullptr));
    return ids;
}

// The stored lodge with `weapon_slots_unlocked` derived from the engine's
// rule and what the account owns; stored as is without a rule to apply.
Value with_weapon_unlock(const LodgeCollaborators& c, const state::GameplayState& state, const Value& lodge) {
    if (c.engine == nullptr || c.catalog == nullptr) return lodge;
    const Value& engine = lodge.at("lodge_engine_id");
    if (!engine.is_int64() || !c.engine->has_weapon_unlock_rule(engine.as_int64())) return lodge;
    // A rule that names no item unlocks the slots for everyone, so the flag starts true. With a
    // define it starts false, and one owned item must match: with ids 5 and 9 owned and only 9
    // carrying the define, 5 changes nothing and 9 sets the flag and ends the loop.
    bool unlocked = true;
    if (const std::optional<std::string> define = c.engine->weapon_slots_item_define(engine.as_int64())) {
        unlocked = false;
        for (std::int64_t item_id : owned_item_ids(state)) {
            try {
                // The try sits inside the loop so that an unknown id skips itself alone and later
                // ids are still tested.
                if (c.catalog->get(Value(item_id)).define == *define) {
                    unlocked = true;
                    break;
                }
            } catch (const store::PurchaseCatalogError&) {
                // An id the catalogue does not know unlocks nothing.
            }
        }
    }
    // Works on a copy, so the derived flag replaces any stored one in the answer without reaching
    // durable state.
    Value out = lodge;
    out.as_object().insert_or_assign("weapon_slots_unlocked", unlocked);
    return out;
}

// The account of a public read, or none: an unknown user, an id outside
// the legacy range, or no account world composed.
std::optional<std::string> public_lodge_account_id(const LodgeCollaborators& c, std::string_view user_id) {
    if (c.accounts == nullptr || c.registry == nullptr) return std::nullopt;
    const std::optional<std::int64_t> id = stored_id(user_id);
    if (!id) return std::nullopt;
    if (c.detail_cache != nullptr) {
        if (std::optional<std::string> known = c.detail_cache->account_for_user(*id)) return known;
    }
    try {
        std::optional<std::string> account = c.accounts->account_id_for_veltane_user_id(*id);
        // Only a found account is remembered. An unknown user is asked for again on the next read,
        // so an account that appears later is not hidden by an earlier miss.
        if (account && c.detail_cache != nullptr) c.detail_cache->remember_account(*id, *account);
        return account;
    } catch (const accounts::AccountValidationError&) {
        // An id the account service rejects counts as an unknown user, whereas the last handler
        // reports a failed lookup as 503 so that it does not look like a missing player.
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        unavailable();
    }
}

// "trophy_lodge.animal_slots." and the refusal's first 32 characters with
// spaces as underscores.
std::string write_refusal_label(const std::exception& error) {
    // For example "no such lodge" becomes "trophy_lodge.animal_slots.no_such_lodge". The prefix
    // stays the same when the refused body held only weapon slots.
    std::string reason(error.what());
    if (reason.size() > MAX_DIAGNOSTIC_REASON) reason.resize(MAX_DIAGNOSTIC_REASON);
    std::replace(reason.begin(), reason.end(), ' ', '_');
    return "trophy_lodge.animal_slots." + reason;
}

// Carries the outcome out of state_step so that lodge_detail can choose the status: missing gives
// 404, unencodable gives 503 contract_unavailable. `answer.body` is set only for answered.
struct DetailRead {
    enum class Kind { missing, answered, unencodable };
    Kind kind = Kind::missing;
    LodgeDetailCache::Answer answer;
};

// What a detail answer depends on besides the lodge id: the document's
// epoch and revision and the catalogues it is joined with.
LodgeDetailCache::Version detail_version(const LodgeCollaborators& c, const state::GameplayState& state) {
    // Whatever else build_lodge_detail comes to read must be added here too, or a cached answer
    // could outlive a change to it.
    return LodgeDetailCache::Version{state.document_epoch(), state.revision(), c.engine, c.catalog, c.scoring};
}

// The joined and encoded detail of one lodge, read under the caller's lease.
DetailRead build_lodge_detail(const LodgeCollaborators& c, const state::GameplayState& state, std::int64_t id) {
    // `lodge` points into this snapshot, so it has to stay a named local.
    const Value domain = state.trophy_lodges_snapshot();
    const Value* lodge = find_lodge(lodge_list(domain), id);
    if (lodge == nullptr) return DetailRead{};
    const Value unlocked = with_weapon_unlock(c, state, *lodge);
    const std::map<std::int64_t, Value> trophies = trophy_join(c, state);
    const Value& engine = unlocked.at("lodge_engine_id");
    // Returns nothing for a placement whose trophy id is not an integer, whose trophy has no
    // joined block, or whose slot has no mount type. Without an engine catalogue that is every
    // placement.
    const state::LodgeSlotProjector project = [&](const Value& placement) -> std::optional<Value> {
        const Value& trophy = placement.at("trophy_id");
        if (!trophy.is_int64() || c.engine == nullptr) return std::nullopt;
        const auto block = trophies.find(trophy.as_int64());
        if (block == trophies.end()) return std::nullopt;
        const std::optional<community::MountType> mount = c.engine->mount(engine, placement.at("slot_id"));
        if (!mount) return std::nullopt;
        return state::project_animal_slot(placement, block->second, mount->is_full_body, mount->can_rotate);
    };
    const Value out = state::project_lodge_detail(unlocked, project);
    // Compares the counts before and after projection to detect dropped slots: 6 stored and 4
    // projected sets short_of_slots. An output without the list counts as 0.
    const std::size_t stored = unlocked.at("animal_slots").as_array().size();
    const Value* slots = out.find("animal_slots");
    const std::size_t projected = slots != nullptr ? slots->as_array().size() : 0;
    DetailRead read{DetailRead::Kind::answered, {}};
    try {
        read.answer.body = std::make_shared<const std::string>(state::encode_lodge_json(out));
    } catch (const state::InvalidValueError&) {
        // Caught here because state_step would report it as state_unavailable, while an encoding
        // failure is answered as contract_unavailable.
        return DetailRead{DetailRead::Kind::unencodable, {}};
    }
    read.answer.short_of_slots = projected < stored;
    return read;
}

}  // namespace

std::optional<LodgeRouteMatch> match_lodge_route(std::string_view method, std::string_view route) {
    constexpr std::string_view prefix = "/game/user/";
    if (!route.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = route.substr(prefix.size());
    if (method == "GET") {
        if (rest == "trophies") return LodgeRouteMatch{LodgeRoute::trophy_pool, "", ""};
        // For "/game/user/42/lodges/7" the rest is "42/lodges/7": the first slash gives user "42"
        // and tail "lodges/7", and dropping the 7 characters of "lodges/" leaves lodge "7".
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos || !route_id(rest.substr(0, slash))) return std::nullopt;
        const std::string user(rest.substr(0, slash));
        const std::string_view tail = rest.substr(slash + 1);
        if (tail == "lodges") return LodgeRouteMatch{LodgeRoute::collection, user, ""};
        if (tail.starts_with("lodges/") && route_id(tail.substr(7))) {
            return LodgeRouteMatch{LodgeRoute::detail, user, std::string(tail.substr(7))};
        }
        return std::nullopt;
    }
    if (method == "PUT") {
        if (!rest.starts_with("lodges/")) return std::nullopt;
        std::string_view id = rest.substr(7);
        LodgeRoute kind = LodgeRoute::write;
        // The 9-character suffix goes before the digit check, so "7/settings" is tested as "7".
        // Left in place, it would make every settings path fail route_id.
        if (id.ends_with("/settings")) {
            id.remove_suffix(9);
            kind = LodgeRoute::settings;
        }
        if (!route_id(id)) return std::nullopt;
        return LodgeRouteMatch{kind, "", std::string(id)};
    }
    return std::nullopt;
}

json::Value check_lodge_write_body(LodgeRoute route, std::string_view body) {
    // Checked before parsing, so an oversized body costs no parse; a body of exactly the limit
    // passes.
    if (body.size() > MAX_LODGE_BODY_BYTES) bad_request();
    Value parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::Error&) {
        bad_request();
    }
    if (!parsed.is_object()) bad_request();
    const Object& object = parsed.as_object();
    if (route == LodgeRoute::settings) {
        // Three members that include these three names leave no room for another key. The types of
        // the values are not checked here.
        if (object.size() != 3 || !object.contains("name") || !object.contains("locked") ||
            !object.contains("style_id")) {
            bad_request();
        }
    } else {
        // An absent list is accepted but an explicit null is not, since it is present and no
        // array. Other keys are ignored, and an empty object passes.
        for (std::string_view key : {"animal_slots", "weapon_slots"}) {
            const Value* slots = parsed.find(key);
            if (slots != nullptr && !slots->is_array()) bad_request();
        }
    }
    return parsed;
}

Response trophy_pool(const LodgeCollaborators& c, const state::GameplayState& state) {
    const auto [pool, ledger] = state_step([&] {
        // Kept in a variable because its size is the number of trophies the pool should show.
        const community::RowsByKillId taxidermy = community::rows_by_kill_id(state.taxidermy_snapshot());
        Array rows = community::project_trophy_pool(community::rows_by_kill_id(state.trophy_details_snapshot()),
                                                    community::rows_by_kill_id(state.harvest_scores_snapshot()),
                                                    taxidermy, species_defines(c),
                                                    community::placement_index(
                                                        lodge_list(state.trophy_lodges_snapshot())));
        return std::pair{Value(std::move(rows)), taxidermy.size()};
    });
    // A short pool is still answered: with 10 taxidermy records and 9 projected rows, the client
    // gets the 9 and the gap is noted.
    if (pool.as_array().size() < ledger && c.diagnostics != nullptr) {
        c.diagnostics->note_refusal("trophy_pool.join", TrophyPoolJoinIncomplete());
    }
    return encoded(pool, community::TROPHY_POOL_CONTENT_TYPE);
}

Response lodge_collection(const LodgeCollaborators& c, std::string_view user_id) {
    const std::optional<std::string> account = public_lodge_account_id(c, user_id);
    // Starts as an empty array, so an unknown user gets a 200 with an empty list, unlike the 404
    // of lodge_detail.
    Value lodges = Value(Array{});
    if (account) {
        lodges = state_step([&] {
            Value out;
            c.registry->read_shown(*account, [&](const state::GameplayState& s) {
                // The projection must finish within this one expression, because the list it
                // points to belongs to the snapshot.
                out = state::project_lodge_collection(&lodge_list(s.trophy_lodges_snapshot()));
            });
            return out;
        });
    }
    return encoded(lodges, state::LODGE_COLLECTION_CONTENT_TYPE);
}

Response lodge_detail(const LodgeCollaborators& c, std::string_view user_id, std::string_view lodge_id) {
    const std::optional<std::string> account = public_lodge_account_id(c, user_id);
    const std::optional<std::int64_t> id = stored_id(lodge_id);
    if (!account || !id) return server::detail::error(404, "not_found");
    // The read is of one revision whole: the answer built is kept under
    // that revision's version once the read is done.
    const DetailRead read = state_step([&] {
        DetailRead out;
        LodgeDetailCache::Version version;
        bool built = false;
        c.registry->read_shown(*account, [&](const state::GameplayState& s) {
            // The callback sets the version, `built` and the result afresh, so the three always
            // describe the same run.
            version = detail_version(c, s);
            built = false;
            if (c.detail_cache != nullptr) {
                if (std::optional<LodgeDetailCache::Answer> hit = c.detail_cache->find(*account, *id, version)) {
                    out = DetailRead{DetailRead::Kind::answered, std::move(*hit)};
                    return;
                }
            }
            out = build_lodge_detail(c, s, *id);
            built = true;
        });
        // Stores only a freshly built answer. Cache hits, missing lodges and encoding failures are
        // left out, so those failures are worked out again on each read.
        if (built && out.kind == DetailRead::Kind::answered && c.detail_cache != nullptr) {
            c.detail_cache->store(*account, *id, version, out.answer);
        }
        return out;
    });
    if (read.kind == DetailRead::Kind::missing) return server::detail::error(404, "not_found");
    if (read.kind == DetailRead::Kind::unencodable) return server::detail::error(503, "contract_unavailable");
    // The flag travels inside the cached answer, so a hit on a short lodge reaches this note as
    // well.
    if (read.answer.short_of_slots && c.diagnostics != nullptr) {
        c.diagnostics->note_refusal("trophy_lodge.animal_slots.slot_not_projectable", TrophyLodgeSlotUnresolved());
    }
    return Response{200, {{"Content-Type", std::string(state::LODGE_CONTENT_TYPE)}}, *read.answer.body};
}

Response lodge_write(const LodgeCollaborators& c, state::GameplayState& state, std::string_view lodge_id,
                     const json::Value& body) {
    const Value* animals = body.find("animal_slots");
    const Value* weapons = body.find("weapon_slots");
    const std::optional<std::int64_t> id = stored_id(lodge_id);
    try {
        // Thrown rather than returned so that an out-of-range id takes the same noted 403 path as
        // an unknown lodge.
        if (!id) throw state::TrophyLodgeDomainError("no such lodge");
        if (animals != nullptr || weapons != nullptr) {
            // The flags tell an omitted list from an empty one: {"animal_slots": []} passes an
            // empty array with true for animals and an empty array with false for weapons.
            state.replace_lodge_slots(Value(*id), animals != nullptr ? *animals : Value(Array{}),
                                      Value(animals != nullptr), weapons != nullptr ? *weapons : Value(Array{}),
                                      Value(weapons != nullptr));
        } else {
            // With neither list present nothing is written, but the lodge must still exist for the
            // request to succeed.
            const bool exists = state_step(
                [&] { return find_lodge(lodge_list(state.trophy_lodges_snapshot()), *id) != nullptr; });
            // Must stay outside state_step, which would catch this std::exception and turn the 403
            // into a 503.
            if (!exists) throw state::TrophyLodgeDomainError("no such lodge");
        }
    } catch (const state::TrophyLodgeDomainError& refused) {
        if (c.diagnostics != nullptr) c.diagnostics->note_refusal(write_refusal_label(refused), refused);
        return write_refused();
    } catch (const server::detail::AccountStateUnavailable&) {
        throw;
    } catch (const state::InvalidValueError&) {
        unavailable();
    }
    return write_ok();
}

Response lodge_settings(state::GameplayState& state, std::string_view lodge_id, const json::Value& body) {
    const std::optional<std::int64_t> id = stored_id(lodge_id);
    if (!id) return write_refused();
    try {
        // The at() lookups rely on check_lodge_write_body having required all three keys. Having
        // no collaborators, this handler answers a refusal without noting it.
        state.write_lodge_settings(Value(*id), body.at("name"), body.at("locked"), body.at("style_id"));
    } catch (const state::TrophyLodgeDomainError&) {
        return write_refused();
    } catch (const state::InvalidValueError&) {
        unavailable();
    }
    return write_ok();
}

}  // namespace brackmoor::server::gameplay
