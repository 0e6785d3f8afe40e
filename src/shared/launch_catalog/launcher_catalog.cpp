/*
 * Loads the launcher catalog from a size-limited JSON file and answers from it which launches are
 * offered. The loader picks a reader by schema, and each reader checks the whole document before
 * it builds a catalog. The catalog then serves a public listing, turns a client's ids into a full
 * selection, and derives narrower views for one account. Optional expedition filters all pass
 * through the same subset check, so listing, validation and support tests agree on what is
 * available. Catalog faults, malformed requests and well-formed but unoffered requests are raised
 * as three separate error types.
 */
#include "shared/launch_catalog/launcher_catalog.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/pinned_read.hpp"
#include "shared/launch_catalog/checks.hpp"

namespace brackmoor::server::launch {

namespace {

using detail::has_exact_members;
using detail::integer_in;

constexpr std::int64_t MAX_ID = 2'147'483'647;

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void fail(const std::string& sentence) { throw LauncherCatalogError(sentence); }

// Holds for 0 to 99 only: 7 gives "07", while 100 would put a non-digit in the first place.
std::string two_digits(int v) {
    std::string out(2, '0');
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out;
}

bool is_allowed_minute(std::int64_t minute) {
    return std::find(ALLOWED_HUNT_START_TIMES.begin(), ALLOWED_HUNT_START_TIMES.end(), minute) !=
           ALLOWED_HUNT_START_TIMES.end();
}

// ---- Loading ---------------------------------------------------------------

CatalogOption read_option(const json::Value& value, const std::string& label) {
    // Exact members means that an unknown extra member fails the load just as a missing one does.
    if (!has_exact_members(value, {"id", "name"})) fail("launcher catalog " + label + " is invalid");
    const json::Value& id = value.at("id");
    if (!id.is_string() || !detail::is_option_id(id.as_string())) fail("launcher catalog " + label + " ID is invalid");
    const json::Value& name = value.at("name");
    if (!name.is_string() || !detail::is_display_name(name.as_string())) {
        fail("launcher catalog " + label + " name is invalid");
    }
    return {id.as_string(), name.as_string()};
}

std::string read_text(const json::Value& value, bool (*check)(std::string_view), const std::string& label) {
    if (!value.is_string() || !check(value.as_string())) fail("launcher catalog " + label + " is invalid");
    return value.as_string();
}

// These adapters give the checks the plain function pointer type that read_text and the request
// field table take.
bool client_build_ok(std::string_view t) { return detail::is_client_build(t); }
bool language_ok(std::string_view t) { return detail::is_language(t); }
bool option_id_ok(std::string_view t) { return detail::is_option_id(t); }
bool define_ok(std::string_view t) { return detail::is_define(t); }

CatalogVector read_vector(const json::Value& value, const std::string& label) {
    if (!has_exact_members(value, {"x", "y", "z"})) fail("launcher catalog " + label + " is invalid");
    CatalogVector out;
    // The two arrays run in parallel, so slot and name must keep the same order or the coordinates
    // would be swapped.
    std::int32_t* slots[] = {&out.x, &out.y, &out.z};
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        // The 32-bit range check comes first, so the narrowing cast below cannot change the value.
        const auto v = detail::int32_of(value.at(names[i]));
        if (!v) fail("launcher catalog " + label + " is invalid");
        *slots[i] = static_cast<std::int32_t>(*v);
    }
    return out;
}

// Reads a binding as configured in the file. A GUID starts at 1 but an item id may be 0. No
// spawn_position is accepted or set here, and account_view relies on that: a binding without one
// has to match a configured expedition.
CatalogWorldItemSpawn read_binding(const json::Value& value) {
    if (!has_exact_members(value, {"guid", "item_id", "define", "position", "direction"})) {
        fail("launcher catalog world-item spawn is invalid");
    }
    CatalogWorldItemSpawn out;
    const auto guid = integer_in(value.at("guid"), 1, MAX_ID);
    if (!guid) fail("launcher catalog world-item GUID is invalid");
    const auto item_id = integer_in(value.at("item_id"), 0, MAX_ID);
    if (!item_id) fail("launcher catalog world-item ID is invalid");
    out.guid = *guid;
    out.item_id = *item_id;
    out.define = read_text(value.at("define"), define_ok, "world-item definition");
    out.position = read_vector(value.at("position"), "world-item position");
    out.direction = read_vector(value.at("direction"), "world-item direction");
    return out;
}

// The single-selection schema becomes a catalog with one expedition. Its connect variant and world
// reserve id are not in the document, so they keep the defaults of CatalogExpedition.
LauncherCatalog read_v1(const json::Value& document) {
    if (!has_exact_members(document, {"schema", "client_build", "language", "fixed_selection"})) {
        fail("launcher catalog has an unsupported shape");
    }
    std::string client_build = read_text(document.at("client_build"), client_build_ok, "client build");
    std::string language = read_text(document.at("language"), language_ok, "language");
    const json::Value& fixed = document.at("fixed_selection");
    if (!has_exact_members(fixed, {"reserve", "spawn", "loadout", "time_option"})) {
        fail("launcher catalog fixed selection is invalid");
    }
    CatalogExpedition expedition;
    expedition.reserve = read_option(fixed.at("reserve"), "reserve");
    expedition.spawn = read_option(fixed.at("spawn"), "spawn");
    CatalogOption loadout = read_option(fixed.at("loadout"), "loadout");
    CatalogOption time_option = read_option(fixed.at("time_option"), "time option");
    return LauncherCatalog(std::move(client_build), std::move(language), {std::move(expedition)}, std::move(loadout),
                           std::move(time_option));
}

// Reads both multi-expedition schemas. With account_scoped set, each entry must carry a
// world_item_spawn member, though it may be null; without it, the same member makes the entry
// invalid.
LauncherCatalog read_multi(const json::Value& document, bool account_scoped) {
    if (!has_exact_members(document, {"schema", "client_build", "language", "fixed_options", "expeditions"})) {
        fail("launcher catalog has an unsupported shape");
    }
    std::string client_build = read_text(document.at("client_build"), client_build_ok, "client build");
    std::string language = read_text(document.at("language"), language_ok, "language");
    const json::Value& fixed = document.at("fixed_options");
    if (!has_exact_members(fixed, {"loadout", "time_option"})) fail("launcher catalog fixed options are invalid");
    const json::Value& list = document.at("expeditions");
    // Refusing an empty list here means a loaded catalog has a first expedition for reserve(),
    // spawn() and fixed_selection() to return.
    if (!list.is_array() || list.as_array().empty() || list.as_array().size() > MAX_CATALOG_EXPEDITIONS) {
        fail("launcher catalog expeditions are invalid");
    }

    std::vector<CatalogExpedition> expeditions;
    // These collections carry the rules that span entries: unique reserve and spawn pairs, one
    // name per reserve, a one-to-one link between reserve and world reserve id, and unique GUIDs.
    std::set<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> reserve_names;
    std::map<std::string, std::int64_t> world_of_reserve;
    std::map<std::int64_t, std::string> reserve_of_world;
    std::set<std::int64_t> guids;
    for (const json::Value& entry : list.as_array()) {
        const bool shape_ok =
            account_scoped ? has_exact_members(
                                 entry, {"reserve", "spawn", "connect_variant", "world_reserve_id", "world_item_spawn"})
                           : has_exact_members(entry, {"reserve", "spawn", "connect_variant", "world_reserve_id"});
        if (!shape_ok) fail("launcher catalog expedition is invalid");
        CatalogExpedition expedition;
        expedition.reserve = read_option(entry.at("reserve"), "reserve");
        expedition.spawn = read_option(entry.at("spawn"), "spawn");
        expedition.connect_variant = read_text(entry.at("connect_variant"), option_id_ok, "connect variant");
        const auto world = integer_in(entry.at("world_reserve_id"), 1, MAX_ID);
        if (!world) fail("launcher catalog world reserve ID is invalid");
        expedition.world_reserve_id = *world;
        // A request names an expedition by this pair alone, so a second entry with the same pair
        // would be ambiguous.
        if (!pairs.emplace(expedition.reserve.option_id, expedition.spawn.option_id).second) {
            fail("launcher catalog contains a duplicate expedition");
        }
        // emplace keeps the first name seen for a reserve id, and later entries are compared with
        // it. public_payload depends on this, as it shows just one name per reserve.
        const auto [name_it, new_reserve] =
            reserve_names.emplace(expedition.reserve.option_id, expedition.reserve.name);
        if (!new_reserve && name_it->second != expedition.reserve.name) {
            fail("launcher catalog option names are inconsistent");
        }
        // Both directions are needed. After reserve "a" with world id 5, "a" with 6 fails on the
        // first map and "b" with 5 fails on the second, while "a" with 5 and another spawn passes.
        const auto [w_it, new_w] = world_of_reserve.emplace(expedition.reserve.option_id, *world);
        const auto [r_it, new_r] = reserve_of_world.emplace(*world, expedition.reserve.option_id);
        if ((!new_w && w_it->second != *world) || (!new_r && r_it->second != expedition.reserve.option_id)) {
            fail("launcher catalog world reserve mapping is inconsistent");
        }
        if (account_scoped && !entry.at("world_item_spawn").is_null()) {
            CatalogWorldItemSpawn binding = read_binding(entry.at("world_item_spawn"));
            if (!guids.insert(binding.guid).second) fail("launcher catalog contains a duplicate world-item binding");
            expedition.world_item_spawn = std::move(binding);
        }
        expeditions.push_back(std::move(expedition));
    }
    // The options are read after the expeditions, so a document with faults in both places reports
    // the expedition.
    CatalogOption loadout = read_option(fixed.at("loadout"), "loadout");
    CatalogOption time_option = read_option(fixed.at("time_option"), "time option");
    return LauncherCatalog(std::move(client_build), std::move(language), std::move(expeditions), std::move(loadout),
                           std::move(time_option));
}

// ---- Request validation ----------------------------------------------------

[[noreturn]] void invalid_request(const std::string& sentence) { throw InvalidLaunchRequestError(sentence); }

bool selection_spatially_offered(const LauncherCatalog& catalog, const FixedLaunchSelection& selection,
                                 const std::vector<CatalogExpedition>& available) {
    for (const CatalogExpedition& expedition : available) {
        // selection_for fills in a time here too, but the comparison leaves time out, so the
        // caller has to check the time itself.
        if (same_spatial_launch_selection(selection, catalog.selection_for(expedition))) return true;
    }
    return false;
}

}  // namespace

// ---- Records ---------------------------------------------------------------

UnsupportedLaunchRequestError::UnsupportedLaunchRequestError(std::string code)
    : std::invalid_argument("launch request is not offered by the catalog"), code_(std::move(code)) {
    // Limits the codes to the three that validate_launch_request throws. Any other code makes the
    // constructor itself throw, so no error object with an unknown code can exist. A new code has
    // to be added here as well as where it is thrown.
    if (code_ != "unsupported_client_build" && code_ != "unsupported_language" && code_ != "unsupported_selection") {
        throw std::invalid_argument("unsupported launch error code");
    }
}

json::Value CatalogOption::payload() const {
    json::Object out;
    out.insert_or_assign("id", option_id);
    out.insert_or_assign("name", name);
    return out;
}

json::Value CatalogVector::payload() const {
    json::Object out;
    out.insert_or_assign("x", x);
    out.insert_or_assign("y", y);
    out.insert_or_assign("z", z);
    return out;
}

json::Value CatalogWorldItemSpawn::payload() const {
    json::Object out;
    out.insert_or_assign("guid", guid);
    out.insert_or_assign("item_id", item_id);
    out.insert_or_assign("define", define);
    out.insert_or_assign("position", position.payload());
    out.insert_or_assign("direction", direction.payload());
    // The member is left out when there is no position, rather than written as null.
    if (spawn_position) out.insert_or_assign("spawn_position", spawn_position->payload());
    return out;
}

// Empty when the time id is not one of the standard hunt times, as can happen with a catalog that
// has its own time option.
std::optional<int> FixedLaunchSelection::start_time() const { return hunt_time_minutes(time_id); }

// Joins the built-in tent variants with the item and define pairs bound in the given expeditions.
// The set drops repeats, and the pair counts as a whole: a known item id with a different define
// is another entry.
std::set<TentDefinition> account_tent_definitions(std::span<const CatalogExpedition> expeditions) {
    std::set<TentDefinition> out;
    for (const auto& [item_id, define] : ACCOUNT_TENT_VARIANT_DEFINITIONS) out.insert({item_id, std::string(define)});
    for (const CatalogExpedition& expedition : expeditions) {
        if (expedition.world_item_spawn) {
            out.insert({expedition.world_item_spawn->item_id, expedition.world_item_spawn->define});
        }
    }
    return out;
}

// Builds the option from the minute of the day. If 570 is an allowed minute, 570 / 60 is 9 and 570
// % 60 is 30, which gives the id "time.0930" and the name "09:30". A minute outside the allowed
// list throws.
CatalogOption hunt_time_option(std::int64_t minute) {
    if (!is_allowed_minute(minute)) fail("hunt start time is unsupported");
    const int m = static_cast<int>(minute);
    const std::string hh = two_digits(m / 60);
    const std::string mm = two_digits(m % 60);
    return {"time." + hh + mm, hh + ":" + mm};
}

CatalogOption hunt_time_option(const json::Value& minute) {
    // A double or a string is refused with the same sentence as an unsupported minute, so callers
    // see one kind of failure.
    if (!minute.is_int64()) fail("hunt start time is unsupported");
    return hunt_time_option(minute.as_int64());
}

const std::vector<CatalogOption>& hunt_time_options() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid. Initialising a local static is thread-safe in C++.
    static const std::vector<CatalogOption> options = [] {
        std::vector<CatalogOption> out;
        for (const auto& [id, name] : HUNT_TIME_OPTIONS) out.push_back({std::string(id), std::string(name)});
        return out;
    }();
    return options;
}

std::optional<int> hunt_time_minutes(std::string_view time_id) {
    const auto& options = hunt_time_options();
    for (std::size_t i = 0; i < options.size(); ++i) {
        // The position in the option list is used as the index into the minutes, so both tables
        // must keep the same length and order when a time is added or removed.
        if (options[i].option_id == time_id) return ALLOWED_HUNT_START_TIMES[i];
    }
    return std::nullopt;
}

std::optional<int> hunt_time_minutes_of_value(const json::Value& time_id) {
    if (!time_id.is_string()) return std::nullopt;
    return hunt_time_minutes(time_id.as_string());
}

std::optional<FixedLaunchSelection> selection_at_hunt_time(const FixedLaunchSelection& selection, std::int64_t minute) {
    // Only a selection that already has a standard hunt time can be moved to another one. A
    // catalog-specific time or an unsupported minute gives an empty result, not an exception;
    // testing the minute here also keeps hunt_time_option below from throwing.
    if (!hunt_time_minutes(selection.time_id) || !is_allowed_minute(minute)) return std::nullopt;
    std::string id = hunt_time_option(minute).option_id;
    if (id == selection.time_id) return selection;
    FixedLaunchSelection out = selection;
    out.time_id = std::move(id);
    return out;
}

// Compares each field that selection_for fills except time_id, so two selections differing only in
// hunt time count as the same. A field added to the selection needs a decision here, or a
// difference in it goes unnoticed.
bool same_spatial_launch_selection(const FixedLaunchSelection& first, const FixedLaunchSelection& second) {
    return first.client_build == second.client_build && first.reserve_id == second.reserve_id &&
           first.spawn_id == second.spawn_id && first.loadout_id == second.loadout_id &&
           first.language == second.language && first.connect_variant == second.connect_variant &&
           first.world_reserve_id == second.world_reserve_id && first.world_item_spawn == second.world_item_spawn;
}

// Derives a repeatable spawn id: the same account and GUID give the same prefix plus 64 lowercase
// hex digits. Changing the tag, the separators or their order changes every id derived from then
// on.
std::string account_tent_spawn_id(std::string_view account_id, std::int64_t guid) {
    std::string material(ACCOUNT_TENT_SELECTION_TAG);
    material.push_back('\0');
    material.append(account_id);
    // The zero byte keeps the parts apart. Without it, account "a1" with GUID 2 and account "a"
    // with GUID 12 would both hash "a12" after the tag.
    material.push_back('\0');
    material.append(std::to_string(guid));
    return std::string(ACCOUNT_TENT_SPAWN_PREFIX) + crypto::sha256_hex(material, crypto::HexCase::lower);
}

// ---- LauncherCatalog -------------------------------------------------------

LauncherCatalog::LauncherCatalog(std::string client_build, std::string language,
                                 std::vector<CatalogExpedition> expeditions, CatalogOption loadout,
                                 CatalogOption time_option)
    : client_build_(std::move(client_build)),
      language_(std::move(language)),
      expeditions_(std::move(expeditions)),
      loadout_(std::move(loadout)),
      time_option_(std::move(time_option)) {}

// Stands for the first expedition in catalog order. The constructor does not check for an empty
// list, so the test here keeps front() from being called on one.
const CatalogOption& LauncherCatalog::reserve() const {
    if (expeditions_.empty()) fail("launcher catalog has no expedition");
    return expeditions_.front().reserve;
}

const CatalogOption& LauncherCatalog::spawn() const {
    if (expeditions_.empty()) fail("launcher catalog has no expedition");
    return expeditions_.front().spawn;
}

FixedLaunchSelection LauncherCatalog::fixed_selection() const {
    if (expeditions_.empty()) fail("launcher catalog has no expedition");
    return selection_for(expeditions_.front());
}

std::vector<CatalogOption> LauncherCatalog::time_options() const {
    // The full list of hunt times is offered only when the configured option equals the default
    // one. A catalog with another time option offers just that, which also limits the times
    // validate_launch_request accepts.
    if (time_option_ == hunt_time_option(DEFAULT_HUNT_START_TIME)) return hunt_time_options();
    return {time_option_};
}

std::vector<FixedLaunchSelection> LauncherCatalog::selections_for(ExpeditionFilter expeditions) const {
    std::vector<FixedLaunchSelection> out;
    for (const CatalogExpedition& expedition : available_expeditions(expeditions)) {
        out.push_back(selection_for(expedition));
    }
    return out;
}

// Gathers the distinct variants other than the base one, so a catalog that uses only the base
// variant gives an empty set.
std::set<std::string> LauncherCatalog::required_connect_variants() const {
    std::set<std::string> out;
    for (const CatalogExpedition& expedition : expeditions_) {
        if (expedition.connect_variant != BASE_CONNECT_VARIANT) out.insert(expedition.connect_variant);
    }
    return out;
}

bool LauncherCatalog::has_account_scoped_spawns() const noexcept {
    return std::any_of(expeditions_.begin(), expeditions_.end(),
                       [](const CatalogExpedition& e) { return e.world_item_spawn.has_value(); });
}

// Combines the catalog-wide build, language and loadout with one expedition's own fields. A given
// time wins over the configured one. It does not test whether the expedition belongs to this
// catalog or the time is offered; callers settle that beforehand.
FixedLaunchSelection LauncherCatalog::selection_for(const CatalogExpedition& expedition,
                                                    const std::optional<CatalogOption>& time) const {
    FixedLaunchSelection out;
    out.client_build = client_build_;
    out.reserve_id = expedition.reserve.option_id;
    out.spawn_id = expedition.spawn.option_id;
    out.loadout_id = loadout_.option_id;
    out.time_id = time ? time->option_id : time_option_.option_id;
    out.language = language_;
    out.connect_variant = expedition.connect_variant;
    out.world_reserve_id = expedition.world_reserve_id;
    out.world_item_spawn = expedition.world_item_spawn;
    return out;
}

// No filter means every expedition, while an empty filter means none. A filter must be a subset of
// the catalog without repeats, and whole expeditions are compared, so an entry that differs in one
// field makes the call throw instead of being skipped.
std::vector<CatalogExpedition> LauncherCatalog::available_expeditions(ExpeditionFilter expeditions) const {
    if (!expeditions) return expeditions_;
    const std::span<const CatalogExpedition> given = *expeditions;
    // More entries than the catalog holds cannot be a subset without repeats, so this also bounds
    // the pairwise comparison below.
    if (given.size() > expeditions_.size()) fail("launcher catalog expedition filter is invalid");
    for (std::size_t i = 0; i < given.size(); ++i) {
        for (std::size_t j = i + 1; j < given.size(); ++j) {
            if (given[i] == given[j]) fail("launcher catalog expedition filter is invalid");
        }
        if (std::find(expeditions_.begin(), expeditions_.end(), given[i]) == expeditions_.end()) {
            fail("launcher catalog expedition filter is invalid");
        }
    }
    std::vector<CatalogExpedition> out;
    // Walking the catalog and not the filter keeps the catalog's order: with A, B, C configured, a
    // filter of C, A returns A, C.
    for (const CatalogExpedition& expedition : expeditions_) {
        if (std::find(given.begin(), given.end(), expedition) != given.end()) out.push_back(expedition);
    }
    return out;
}

// Groups expeditions under their reserve, in order of first appearance: (a, s1), (b, s2), (a, s3)
// becomes a with s1 and s3, then b with s2. Connect variants, world reserve ids and world-item
// bindings are left out of the result.
json::Value LauncherCatalog::public_payload(ExpeditionFilter expeditions) const {
    json::Array reserves;
    std::map<std::string, std::size_t> index_of;
    for (const CatalogExpedition& expedition : available_expeditions(expeditions)) {
        // The size before the append is the index the new reserve will get. An index stays right
        // when the array grows, where a pointer to an element might not.
        const auto [it, added] = index_of.emplace(expedition.reserve.option_id, reserves.size());
        if (added) {
            json::Object reserve;
            reserve.insert_or_assign("id", expedition.reserve.option_id);
            reserve.insert_or_assign("name", expedition.reserve.name);
            reserve.insert_or_assign("spawns", json::Array{});
            reserves.emplace_back(std::move(reserve));
        }
        reserves[it->second].at("spawns").as_array().push_back(expedition.spawn.payload());
    }
    json::Array times;
    for (const CatalogOption& option : time_options()) times.push_back(option.payload());
    json::Object out;
    out.insert_or_assign("client_build", client_build_);
    out.insert_or_assign("reserves", std::move(reserves));
    out.insert_or_assign("loadouts", json::Array{loadout_.payload()});
    out.insert_or_assign("time_options", std::move(times));
    return out;
}

// Works in two stages. Wrong members or badly formed text raise InvalidLaunchRequestError; after
// that, well-formed values the catalog does not offer raise UnsupportedLaunchRequestError with a
// code. The result is built from the catalog's expedition, so the client cannot supply the connect
// variant, world reserve id or item binding.
FixedLaunchSelection LauncherCatalog::validate_launch_request(const json::Value& value,
                                                              ExpeditionFilter expeditions) const {
    if (!has_exact_members(value, {"client_build", "reserve_id", "spawn_id", "loadout_id", "time_id", "language"})) {
        invalid_request("launch request shape is invalid");
    }
    struct Field {
        const char* name;
        const char* label;
        bool (*check)(std::string_view);
    };
    static constexpr Field FIELDS[] = {
        {"client_build", "client build", client_build_ok},
        {"reserve_id", "reserve ID", option_id_ok},
        {"spawn_id", "spawn ID", option_id_ok},
        {"loadout_id", "loadout ID", option_id_ok},
        {"time_id", "time ID", option_id_ok},
        {"language", "language", language_ok},
    };
    // The fields are tested in table order, so with several bad ones the first in the table is
    // named. Once the loop ends, all six are known to be strings, which the as_string() calls
    // below need.
    for (const Field& field : FIELDS) {
        const json::Value& v = value.at(field.name);
        if (!v.is_string() || !field.check(v.as_string())) {
            invalid_request(std::string("launch request ") + field.label + " is invalid");
        }
    }
    // Build is compared before language, and both before the selection, so a client with an
    // outdated build gets that code even if its other ids are unknown too.
    if (value.at("client_build").as_string() != client_build_) {
        throw UnsupportedLaunchRequestError("unsupported_client_build");
    }
    if (value.at("language").as_string() != language_) throw UnsupportedLaunchRequestError("unsupported_language");
    const std::string& time_id = value.at("time_id").as_string();
    // Keeps the matching option from the offered times; left empty, it marks a time the catalog
    // does not offer.
    std::optional<CatalogOption> time;
    for (const CatalogOption& option : time_options()) {
        if (option.option_id == time_id) {
            time = option;
            break;
        }
    }
    if (value.at("loadout_id").as_string() != loadout_.option_id || !time) {
        throw UnsupportedLaunchRequestError("unsupported_selection");
    }
    const std::string& reserve_id = value.at("reserve_id").as_string();
    const std::string& spawn_id = value.at("spawn_id").as_string();
    // An expedition that exists but is outside the filter ends in the same unsupported_selection
    // error as one that does not exist.
    for (const CatalogExpedition& expedition : available_expeditions(expeditions)) {
        if (expedition.reserve.option_id == reserve_id && expedition.spawn.option_id == spawn_id) {
            return selection_for(expedition, time);
        }
    }
    throw UnsupportedLaunchRequestError("unsupported_selection");
}

// Checks a complete selection, not a client request. The time only has to be one of those offered,
// while the remaining fields must all match a single available expedition. An invalid filter
// throws here rather than giving false.
bool LauncherCatalog::supports_selection(const FixedLaunchSelection& selection, ExpeditionFilter expeditions) const {
    const std::vector<CatalogExpedition> available = available_expeditions(expeditions);
    const std::vector<CatalogOption> times = time_options();
    const bool time_offered = std::any_of(times.begin(), times.end(),
                                          [&](const CatalogOption& o) { return o.option_id == selection.time_id; });
    return time_offered && selection_spatially_offered(*this, selection, available);
}

// Builds a catalog for one account from the caller's expeditions, keeping this catalog's build,
// language, loadout and time option. The entries may add tent spawns to configured reserves but
// may not bring in new reserves, variants or plain spawns. Any breach throws, so no partial view
// is returned.
LauncherCatalog LauncherCatalog::account_view(std::span<const CatalogExpedition> expeditions) const {
    auto refuse = [] { fail("launcher catalog account view is invalid"); };
    if (expeditions.empty() || expeditions.size() > MAX_CATALOG_EXPEDITIONS) refuse();

    // Taken from this catalog's own expeditions, not from the entries being checked, so an entry
    // cannot make its own tent definition acceptable.
    const std::set<TentDefinition> tents = account_tent_definitions(expeditions_);
    std::set<std::pair<std::string, std::string>> pairs;
    std::set<std::int64_t> guids;
    for (const CatalogExpedition& entry : expeditions) {
        // The (reserve id, world reserve id) combination, its option and variant.
        bool combination = false;
        bool variant = false;
        // The scan goes on after a match because a reserve can have several rows. If its first row
        // uses variant v1 and its second v2, an entry with v2 is accepted only thanks to the
        // second row.
        for (const CatalogExpedition& configured : expeditions_) {
            if (configured.reserve.option_id != entry.reserve.option_id ||
                configured.world_reserve_id != entry.world_reserve_id) {
                continue;
            }
            // With the ids already equal, this catches a reserve whose display name was changed.
            if (configured.reserve != entry.reserve) refuse();
            combination = true;
            if (configured.connect_variant == entry.connect_variant) variant = true;
        }
        if (!combination || !variant) refuse();
        // Keeps the pair rule of read_multi in the view, so a request still resolves to one
        // expedition.
        if (!pairs.emplace(entry.reserve.option_id, entry.spawn.option_id).second) refuse();
        const bool configured_entry = std::find(expeditions_.begin(), expeditions_.end(), entry) != expeditions_.end();
        if (!entry.world_item_spawn) {
            // An entry without a world item must equal a configured one in full; a new spawn id
            // can therefore come only with a tent binding.
            if (!configured_entry) refuse();
            continue;
        }
        const CatalogWorldItemSpawn& binding = *entry.world_item_spawn;
        if (!tents.contains({binding.item_id, binding.define})) refuse();
        if (!guids.insert(binding.guid).second) refuse();
        // A binding that carries its own spawn position may be new. One without it has to be a
        // configured expedition, as read_binding never sets that field.
        if (!binding.spawn_position && !configured_entry) refuse();
    }
    // Configured expeditions without a world item must all appear in the view. Those with a
    // binding may be left out, so an account can lack a configured tent but not an ordinary spawn.
    for (const CatalogExpedition& configured : expeditions_) {
        if (configured.world_item_spawn) continue;
        if (std::find(expeditions.begin(), expeditions.end(), configured) == expeditions.end()) refuse();
    }
    return LauncherCatalog(client_build_, language_,
                           std::vector<CatalogExpedition>(expeditions.begin(), expeditions.end()), loadout_,
                           time_option_);
}

// ---- Loader ----------------------------------------------------------------

LauncherCatalog load_launcher_catalog(const std::filesystem::path& path) {
    std::string bytes;
    try {
        // The size limit applies to the read itself, so an oversized file never reaches the
        // parser. A failed read is reported as one general sentence, without the path or the
        // cause.
        bytes = pinned::read_bounded(path, MAX_LAUNCHER_CATALOG_BYTES).bytes;
    } catch (const pinned::PinnedReadError&) {
        fail("launcher catalog is unavailable");
    }
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& error) {
        // Duplicate keys and unsupported constants get their own sentences; the other parse errors
        // share the last one.
        if (error.kind() == json::ParseErrorKind::duplicate_key) fail("launcher catalog contains duplicate keys");
        if (error.kind() == json::ParseErrorKind::constant) {
            fail("launcher catalog contains unsupported " + error.constant());
        }
        fail("launcher catalog is invalid JSON");
    }
    // find() below needs an object, so a document that is an array or a bare number is turned away
    // first.
    if (!document.is_object()) fail("launcher catalog has an unsupported shape");
    const json::Value* schema = document.find("schema");
    if (schema == nullptr || !schema->is_string()) fail("launcher catalog schema is unsupported");
    // The schema text alone chooses the reader, and each reader then demands exactly the members
    // of its own schema. A file with the wrong schema name therefore fails on its shape rather
    // than being read in part.
    if (schema->as_string() == SCHEMA) return read_v1(document);
    if (schema->as_string() == MULTI_SCHEMA) return read_multi(document, false);
    if (schema->as_string() == ACCOUNT_SCOPED_SCHEMA) return read_multi(document, true);
    fail("launcher catalog schema is unsupported");
}

}  // namespace brackmoor::server::launch
