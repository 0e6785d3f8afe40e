/*
 * Turns what the web page sends for a hunt (a reserve and lodge, or a placed world item, and a
 * start time) into the ids that a catalog offers. The normalize functions bring loose JSON values
 * into one form; the resolve functions then check the catalog's common parts and the start time,
 * walk its spawns and build the selection through answer(). Malformed or contradictory input
 * throws SelectionMappingError, while a well-formed choice that the catalog does not offer throws
 * SelectionUnavailableError. The tables are built once, on first use, and nothing else is kept
 * between calls.
 */
#include "launcher/launch/launch_selection_map.hpp"

#include <set>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "launcher/launch/core/digits.hpp"

namespace brackmoor::launcher {

namespace {

// Refusals never carry a request value that no table matched: such a text
// stops before it.
[[noreturn]] void refuse(const std::string& sentence) { throw SelectionMappingError(sentence); }
// Kept apart from refuse() so that a caller can tell a choice that is not on offer from a request
// or catalog that is wrong in itself.
[[noreturn]] void unavailable(const std::string& sentence) { throw SelectionUnavailableError(sentence); }

// Adds the quotes without escaping anything. That is enough for its callers here, which pass a
// codename already found in the reserve table.
std::string literal(std::string_view codename) {
    std::string quoted;
    quoted.reserve(codename.size() + 2);
    quoted.push_back('\'');
    quoted.append(codename);
    quoted.push_back('\'');
    return quoted;
}

// Digits as a number; nothing beyond 18 digits (no table holds such a value).
std::optional<std::int64_t> digits_value(std::string_view text) {
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Leading zeros are gone by now, so they do not count towards the limit. Eighteen nines still
    // fit a signed 64-bit number, so the loop below cannot overflow. It does not check its
    // characters: callers test for digits first.
    if (text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
}

// Drops all leading hashes, not just one: "##4" becomes "4".
std::string_view strip_hashes(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    return text;
}

// The result refers into the catalog entry itself, so it must not be used after the catalog is
// gone. `context` names the kind of entry in the refusal; the faulty value is never quoted.
const std::string& option_id(const json::Value& entry, const std::string& context) {
    if (!entry.is_object()) refuse("catalog " + context + " entry is not an object");
    const json::Value* id = entry.find("id");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) refuse("catalog " + context + " id is invalid");
    return id->as_string();
}

// The parts of a catalog that both resolve functions need. `first_loadout` points into the catalog
// passed to check_envelope, so an Envelope must not outlive it.
struct Envelope {
    std::string client_build;
    std::set<std::string> time_ids;
    const json::Value* first_loadout = nullptr;
};

Envelope check_envelope(const json::Value& catalog) {
    if (!catalog.is_object()) refuse("catalog payload must be an object");
    Envelope envelope;
    const json::Value* build = catalog.find("client_build");
    if (build == nullptr || !build->is_string() || build->as_string().empty()) refuse("catalog client_build is invalid");
    envelope.client_build = build->as_string();
    const json::Value* loadouts = catalog.find("loadouts");
    if (loadouts == nullptr || !loadouts->is_array() || loadouts->as_array().empty()) {
        refuse("catalog loadouts list is missing or empty");
    }
    // Just remembered here. Its id is checked in answer(), so a broken first loadout is reported
    // after problems with the time or the spawn.
    envelope.first_loadout = &loadouts->as_array().front();
    const json::Value* times = catalog.find("time_options");
    if (times == nullptr || !times->is_array() || times->as_array().empty()) {
        refuse("catalog time options list is missing or empty");
    }
    std::vector<std::string> ids;
    // All ids are read before any is judged, so an entry without a usable id is reported ahead of
    // an unknown or repeated time.
    for (const json::Value& time : times->as_array()) ids.push_back(option_id(time, "time option"));
    for (const std::string& id : ids) {
        // One unknown or repeated time id spoils the whole catalog, even when the hunter picked
        // another time.
        if (!hunt_time_minutes(id) || !envelope.time_ids.insert(id).second) refuse("catalog time options are invalid");
    }
    return envelope;
}

std::string checked_start_time(const Envelope& envelope, const json::Value& start_time) {
    const std::int64_t minutes = normalize_web_start_time(start_time);
    // The dereference relies on normalize_web_start_time, which returns a value only if
    // hunt_time_id knows it.
    const std::string id = *hunt_time_id(minutes);
    if (!envelope.time_ids.contains(id)) unavailable("catalog does not offer the selected start time");
    return id;
}

// Calls visit(reserve id, spawn id) for every spawn of every reserve group.
template <typename Visit>
void walk_spawns(const json::Value& catalog, Visit visit) {
    // The reserves list must have entries, but a single reserve may have an empty spawns list. A
    // malformed group is met in mid-walk, after visit has run for earlier ones; the callers here
    // fill a local map that the exception discards.
    const json::Value* reserves = catalog.is_object() ? catalog.find("reserves") : nullptr;
    if (reserves == nullptr || !reserves->is_array() || reserves->as_array().empty()) {
        refuse("catalog reserves list is missing or empty");
    }
    for (const json::Value& group : reserves->as_array()) {
        const std::string& reserve_id = option_id(group, "reserve");
        const json::Value* spawns = group.find("spawns");
        if (spawns == nullptr || !spawns->is_array()) refuse("catalog reserve spawns list is invalid");
        for (const json::Value& spawn : spawns->as_array()) visit(reserve_id, option_id(spawn, "spawn"));
    }
}

// The lodge a spawn id offers: ".lodge." and 1 to 4 digits at its end, or
// a well-known alias.
std::optional<std::int64_t> lodge_of_spawn(const std::string& spawn_id) {
    // Aliases go first, because such an id carries no lodge number to parse.
    const auto alias = well_known_spawn_aliases().find(spawn_id);
    if (alias != well_known_spawn_aliases().end()) return alias->second;
    // The last marker counts, and the digits after it must run to the end of the id.
    // "x.lodge.0303" gives 303, while "x.lodge.303.b" and "x.lodge.12345" give nothing. Whether
    // the number is a known lodge is not checked here.
    const std::size_t marker = spawn_id.rfind(".lodge.");
    if (marker == std::string::npos) return std::nullopt;
    const std::string_view number = std::string_view(spawn_id).substr(marker + 7);
    if (number.empty() || number.size() > 4 || !all_ascii_digits(number)) return std::nullopt;
    return digits_value(number);
}

// The page has no say in the loadout: the catalog's first one is taken each time, so the catalog's
// order matters.
CompatLaunchSelection answer(const Envelope& envelope, std::string reserve_id, std::string spawn_id,
                             std::string time_id, std::string_view language) {
    return CompatLaunchSelection{envelope.client_build, std::move(reserve_id), std::move(spawn_id),
                                 option_id(*envelope.first_loadout, "loadout"), std::move(time_id),
                                 std::string(language)};
}

}  // namespace

// Names are stored in capitals, so a name must be upper-cased before the lookup. The numbers are
// the same world ids that lodge_location_to_world_id gives; resolve_compat_selection compares the
// two.
const std::map<std::string, std::int64_t, std::less<>>& reserve_shortname_to_world_id() {
    static const std::map<std::string, std::int64_t, std::less<>> table = {
        {"ALDERHOLM", 1},       {"BRANWICK", 2},     {"CORRANDALE", 3},    {"DUNMERE_FALLS", 4},
        {"ELSWOLD_PLAINS", 5},  {"FENMARK_PINES", 6}, {"GARROW_MARSH", 7},  {"HALDEN_PEAKS", 8},
        {"KARRANOOK", 9},       {"LORNFROST", 10},   {"MORVEN_RIDGE", 11}, {"NALORA_CANOPY", 12}};
    return table;
}

// Derived from the table above so that the two cannot drift apart. If two names ever shared an id,
// emplace would keep the alphabetically first and silently drop the other.
const std::map<std::int64_t, std::string>& world_id_to_reserve_shortname() {
    static const std::map<std::int64_t, std::string> table = [] {
        std::map<std::int64_t, std::string> built;
        for (const auto& [name, id] : reserve_shortname_to_world_id()) built.emplace(id, name);
        return built;
    }();
    return table;
}

// The world id is the lodge number divided by 100, rounded down, plus one: 303 gives 4. The table
// is still needed, because only listed lodges count: 303 is known, 301 is not.
const std::map<std::int64_t, std::int64_t>& lodge_location_to_world_id() {
    static const std::map<std::int64_t, std::int64_t> table = {
        {0, 1},   {1, 1},   {100, 2},  {101, 2},  {200, 3},   {201, 3},   {300, 4},   {303, 4},
        {400, 5}, {401, 5}, {500, 6},  {501, 6},  {600, 7},   {601, 7},   {700, 8},   {701, 8},
        {800, 9}, {801, 9}, {900, 10}, {901, 10}, {1000, 11}, {1001, 11}, {1100, 12}, {1101, 12}};
    return table;
}

// Spawn ids whose lodge cannot be read from their ending. Lodge 100 belongs to world id 2 in the
// table above.
const std::map<std::string, std::int64_t, std::less<>>& well_known_spawn_aliases() {
    static const std::map<std::string, std::int64_t, std::less<>> table = {{"spawn.main-lodge", 100}};
    return table;
}

json::Value CompatLaunchSelection::request_payload() const {
    return json::Object{{"client_build", client_build}, {"reserve_id", reserve_id}, {"spawn_id", spawn_id},
                        {"loadout_id", loadout_id},     {"time_id", time_id},       {"language", language}};
}

// Brings the reserve to its short-name and the lodge to a number. It does not check that the lodge
// exists or lies in that reserve; resolve_compat_selection does.
std::pair<std::string, std::int64_t> normalize_web_selection(const json::Value& reserve, const json::Value& lodge) {
    std::optional<std::string> codename;
    // An integer too large for 64 bits leaves the codename empty and ends as an unknown reserve,
    // just like a small number that is not in the table.
    if (reserve.is_integer()) {
        if (reserve.is_int64()) {
            const auto found = world_id_to_reserve_shortname().find(reserve.as_int64());
            if (found != world_id_to_reserve_shortname().end()) codename = found->second;
        }
    } else if (reserve.is_string()) {
        // Spaces go first, then hashes. " #03 " is read as number 3 and gives CORRANDALE;
        // "#branwick" is taken as a name and gives BRANWICK.
        const std::string_view given = strip_hashes(text::strip(reserve.as_string()));
        if (all_ascii_digits(given)) {
            const std::optional<std::int64_t> number = digits_value(given);
            const auto found = number ? world_id_to_reserve_shortname().find(*number)
                                      : world_id_to_reserve_shortname().end();
            if (found != world_id_to_reserve_shortname().end()) codename = found->second;
        } else {
            const std::string upper = ascii::to_upper(given);
            if (reserve_shortname_to_world_id().contains(upper)) codename = upper;
        }
    } else {
        refuse("reserve must be an id or short-name");
    }
    if (!codename) refuse("unknown reserve");

    std::int64_t lodge_number = 0;
    if (lodge.is_int64()) {
        lodge_number = lodge.as_int64();
    } else if (lodge.is_big_integer()) {
        refuse("invalid lodge");
    } else if (lodge.is_string()) {
        std::string_view given = text::strip(lodge.as_string());
        // The word may be in any case but must touch the number: "Lodge303" gives 303, while
        // "lodge 303" keeps its inner space and is refused.
        if (given.size() >= 5 && ascii::iequals(given.substr(0, 5), "LODGE")) given.remove_prefix(5);
        const std::optional<std::int64_t> number = all_ascii_digits(given) ? digits_value(given) : std::nullopt;
        if (!number) refuse("invalid lodge");
        lodge_number = *number;
    } else {
        refuse("lodge must be an id");
    }
    return {*codename, lodge_number};
}

// The reserve and lodge are checked against the fixed tables before the catalog is looked at, so a
// contradictory request is refused whatever the catalog holds.
CompatLaunchSelection resolve_compat_selection(const json::Value& reserve_shortname, const json::Value& lodge_id,
                                               const json::Value& catalog, std::string_view language,
                                               const json::Value& start_time) {
    if (!reserve_shortname.is_string()) refuse("reserve short-name must be a string");
    const std::string codename = ascii::to_upper(strip_hashes(text::strip(reserve_shortname.as_string())));
    const auto reserve = reserve_shortname_to_world_id().find(codename);
    if (reserve == reserve_shortname_to_world_id().end()) refuse("unknown reserve short-name");

    std::optional<std::int64_t> lodge;
    // Booleans are turned away by name before the number branches are tried.
    if (lodge_id.is_bool()) refuse("lodge id must be an integer");
    if (lodge_id.is_string()) {
        const std::string_view given = text::strip(lodge_id.as_string());
        if (!all_ascii_digits(given)) refuse("lodge id");
        lodge = digits_value(given);
    } else if (lodge_id.is_int64()) {
        // An integer beyond 64 bits, like a text of more than 18 significant digits, leaves
        // `lodge` empty. It then ends as an unknown lodge and not as a wrong type.
        lodge = lodge_id.as_int64();
    } else if (!lodge_id.is_big_integer()) {
        refuse("lodge id must be an integer");
    }
    const auto lodge_reserve = lodge ? lodge_location_to_world_id().find(*lodge) : lodge_location_to_world_id().end();
    if (lodge_reserve == lodge_location_to_world_id().end()) refuse("unknown lodge location id");
    // Lodge 303 with CORRANDALE is refused here, since 303 belongs to reserve 4 and CORRANDALE is
    // 3. The message may name both values because each has matched a table by now.
    if (lodge_reserve->second != reserve->second) {
        refuse("lodge " + std::to_string(*lodge) + " belongs to reserve " + std::to_string(lodge_reserve->second) +
               ", not selected reserve " + literal(codename) + " (" + std::to_string(reserve->second) + ")");
    }

    const Envelope envelope = check_envelope(catalog);
    std::string time_id = checked_start_time(envelope, start_time);
    const auto lodges = available_lodges(catalog);
    const auto offered = lodges.find(*lodge);
    if (offered == lodges.end()) {
        unavailable("catalog offers no spawn for lodge " + std::to_string(*lodge) + " of reserve " + literal(codename));
    }
    // The reserve and spawn ids sent on are the catalog's own, not the short-name and number of
    // the request.
    return answer(envelope, offered->second.first, offered->second.second, std::move(time_id), language);
}

// Gives the item's number and, when there is one, its trimmed `define`. The number is required and
// checked; a `define` that is missing, blank or not a text is simply left out.
std::pair<std::int64_t, std::optional<std::string>> normalize_web_world_item(const json::Value& value) {
    if (!value.is_object()) refuse("world item selection must be an object");
    const json::Value* guid = value.find("guid");
    std::optional<std::int64_t> number;
    bool out_of_range = false;
    if (guid == nullptr || guid->is_bool()) {
        refuse("world item guid must be an integer");
    } else if (guid->is_string()) {
        const std::string_view given = text::strip(guid->as_string());
        if (!all_ascii_digits(given)) refuse("world item guid is not numeric");
        number = digits_value(given);
        // A text of too many digits is still a number, so it is reported as out of range and not
        // as malformed.
        out_of_range = !number;
    } else if (guid->is_int64()) {
        number = guid->as_int64();
    } else if (guid->is_big_integer()) {
        out_of_range = true;
    } else {
        refuse("world item guid must be an integer");
    }
    // `out_of_range` must be tested first: when it is set, `number` is empty and must not be
    // dereferenced.
    if (out_of_range || *number < 1 || *number > MAX_WORLD_ITEM_GUID) refuse("world item guid is out of range");
    std::optional<std::string> define;
    if (const json::Value* given = value.find("define"); given != nullptr && given->is_string()) {
        const std::string_view trimmed = text::strip(given->as_string());
        if (!trimmed.empty()) define = std::string(trimmed);
    }
    return {*number, std::move(define)};
}

CompatLaunchSelection resolve_world_item_selection(const json::Value& spawn_id, const json::Value& catalog,
                                                   std::string_view language, const json::Value& start_time) {
    if (!spawn_id.is_string() || text::strip(spawn_id.as_string()).empty()) refuse("world item spawn id is invalid");
    // Apart from the outer spaces the id must match the catalog exactly, including case.
    const std::string id(text::strip(spawn_id.as_string()));
    const Envelope envelope = check_envelope(catalog);
    std::string time_id = checked_start_time(envelope, start_time);
    const auto spawns = account_world_item_spawns(catalog);
    const auto offered = spawns.find(id);
    if (offered == spawns.end()) unavailable("catalog offers no spawn for the selected placed world item");
    return answer(envelope, offered->second, id, std::move(time_id), language);
}

// Maps each lodge number to the reserve and spawn ids that offer it. Spawns without a lodge number
// are skipped.
std::map<std::int64_t, std::pair<std::string, std::string>> available_lodges(const json::Value& catalog) {
    std::map<std::int64_t, std::pair<std::string, std::string>> lodges;
    walk_spawns(catalog, [&](const std::string& reserve_id, const std::string& spawn_id) {
        const std::optional<std::int64_t> lodge = lodge_of_spawn(spawn_id);
        if (!lodge) return;
        const auto [at, inserted] = lodges.emplace(*lodge, std::make_pair(reserve_id, spawn_id));
        // The same pair listed twice is harmless, but two different spawns for one lodge leave no
        // way to choose. "spawn.main-lodge" beside an id ending in ".lodge.100" is such a
        // conflict, even within one reserve.
        if (!inserted && at->second != std::make_pair(reserve_id, spawn_id)) {
            refuse("catalog offers lodge " + std::to_string(*lodge) + " through conflicting spawn options");
        }
    });
    return lodges;
}

// Maps each spawn with the account tent prefix to its reserve. The spawn id is the key here, so a
// repeat within one reserve changes nothing, while the same id under a second reserve is refused.
std::map<std::string, std::string> account_world_item_spawns(const json::Value& catalog) {
    std::map<std::string, std::string> spawns;
    walk_spawns(catalog, [&](const std::string& reserve_id, const std::string& spawn_id) {
        if (spawn_id.rfind(ACCOUNT_TENT_SPAWN_PREFIX, 0) != 0) return;
        const auto [at, inserted] = spawns.emplace(spawn_id, reserve_id);
        if (!inserted && at->second != reserve_id) refuse("catalog offers one world-item spawn through two reserves");
    });
    return spawns;
}

// Takes integers that hunt_time_id knows and hands them back unchanged; a text such as "05:00" is
// refused. checked_start_time counts on this when it asks hunt_time_id again.
std::int64_t normalize_web_start_time(const json::Value& value) {
    if (value.is_int64() && hunt_time_id(value.as_int64())) return value.as_int64();
    refuse("start time must be an allowed hourly value from 05:00 through 18:00");
}

}  // namespace brackmoor::launcher
