/*
 * Ties each stock launch selector of the configuration to one entry of the launcher catalogue and
 * answers start, Map and environment requests from those ties. bind_runtime_selections checks the
 * catalogue and the JSON bindings against each other and yields a one-to-one list;
 * derive_runtime_selection_indexes turns that list into lookup tables, so it runs second. The
 * bindings and the tables share the same immutable selection objects through RuntimeSelection
 * pointers. Bad configuration data is refused while binding or deriving, whereas the later lookups
 * answer an unusable or ambiguous request with a null result.
 */
#include "server/multiplayer/multiplayer_selection_bindings.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <utility>

#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/runtime_config_fields.hpp"

namespace brackmoor::server::multiplayer {

namespace {

using namespace runtime_fields;

// (client build, reserve id, spawn id, loadout id, time id, language, world reserve id).
using CatalogIdentity =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::int64_t>;

// The fallback 0 for an absent world reserve ID lies outside the accepted range, which starts at
// 1, so it could not equal the stock reserve of a binding. bind_runtime_selections runs
// check_catalog_selection first, so no entry reaches its map with that 0.
CatalogIdentity identity_of(const launch::FixedLaunchSelection& s) {
    return {s.client_build, s.reserve_id, s.spawn_id, s.loadout_id, s.time_id, s.language, s.world_reserve_id.value_or(0)};
}

// Applied to each catalogue entry before its identity is taken, so that the matching in
// bind_runtime_selections compares well-formed values. connect_variant is checked here too,
// although it is not part of the identity: it is copied into the environments later.
void check_catalog_selection(const launch::FixedLaunchSelection& s) {
    if (!is_client_build(s.client_build)) bad_value("launcher catalog client build");
    if (!is_option_id(s.reserve_id)) bad_value("launcher catalog reserve ID");
    if (!is_option_id(s.spawn_id)) bad_value("launcher catalog spawn ID");
    if (!is_option_id(s.loadout_id)) bad_value("launcher catalog loadout ID");
    if (!is_option_id(s.time_id)) bad_value("launcher catalog time ID");
    if (!is_language(s.language)) bad_value("launcher catalog language");
    if (!s.world_reserve_id || *s.world_reserve_id < 1 || *s.world_reserve_id > MAX_INT32_ID) {
        bad_value("launcher catalog world reserve ID");
    }
    if (!is_option_id(s.connect_variant)) bad_value("launcher catalog connect variant");
}

// Shared range test of the lookups. A start of 0 is valid but a reserve of 0 is not, as in the
// StockLaunchSelector constructor; here the answer is a plain false, so a client's bad request
// becomes an empty result and not a configuration error.
bool spatial_arguments(std::int64_t reserve, std::int64_t start, std::string_view loctype) noexcept {
    return reserve >= 1 && reserve <= MAX_INT32_ID && start >= 0 && start <= MAX_INT32_ID && is_loctype(loctype);
}

bool allowed_start_time(std::int64_t minute) noexcept {
    return std::find(launch::ALLOWED_HUNT_START_TIMES.begin(), launch::ALLOWED_HUNT_START_TIMES.end(), minute) !=
           launch::ALLOWED_HUNT_START_TIMES.end();
}

// True when the catalogue time ID can be converted to a hunt time in minutes. Such IDs are
// interchangeable in matches() and can be moved to another start time; other IDs hold just for the
// stock time they were bound to.
bool canonical_time(std::string_view time_id) { return launch::hunt_time_minutes(time_id).has_value(); }

}  // namespace

// The checks read the members and not the parameters, because loctype has already been moved from
// when the body runs. They use the same ranges as bind_runtime_selections, so a selector built by
// another caller keeps the same invariants.
StockLaunchSelector::StockLaunchSelector(std::int64_t reserve, std::int64_t start, std::string loctype,
                                         std::int64_t time, std::int64_t loadout_id)
    : reserve_(reserve), start_(start), loctype_(std::move(loctype)), time_(time), loadout_id_(loadout_id) {
    if (reserve_ < 1 || reserve_ > MAX_INT32_ID) bad_value("stock reserve");
    if (start_ < 0 || start_ > MAX_INT32_ID) bad_value("stock start");
    if (!is_loctype(loctype_)) bad_value("stock location type");
    if (time_ < 0 || time_ > MAX_STOCK_TIME) bad_value("stock time");
    if (loadout_id_ < 0 || loadout_id_ > MAX_INT32_ID) bad_value("stock loadout ID");
}

// Selections are compared by value, so two separately loaded configurations can be equal though
// their pointers differ. If either pointer is null, the bindings are equal just when both are.
bool RuntimeSelectionBinding::operator==(const RuntimeSelectionBinding& other) const noexcept {
    if (!(stock_ == other.stock_)) return false;
    if (!selection_ || !other.selection_) return selection_ == other.selection_;
    return *selection_ == *other.selection_;
}

RuntimeSelectionEnvironment::RuntimeSelectionEnvironment(std::int64_t stock_reserve, std::int64_t stock_time,
                                                         std::int64_t stock_loadout_id, std::string client_build,
                                                         std::string reserve_id, std::string launcher_loadout_id,
                                                         std::string time_id, std::string language,
                                                         std::vector<std::string> connect_variants)
    : stock_reserve_(stock_reserve),
      stock_time_(stock_time),
      stock_loadout_id_(stock_loadout_id),
      client_build_(std::move(client_build)),
      reserve_id_(std::move(reserve_id)),
      launcher_loadout_id_(std::move(launcher_loadout_id)),
      time_id_(std::move(time_id)),
      language_(std::move(language)),
      connect_variants_(std::move(connect_variants)) {
    // matches() uses binary_search, which needs this order. Sorting also puts equal variants side
    // by side, which unique requires: {"b", "a", "b"} becomes {"a", "b"}.
    std::sort(connect_variants_.begin(), connect_variants_.end());
    connect_variants_.erase(std::unique(connect_variants_.begin(), connect_variants_.end()), connect_variants_.end());
}

// Says whether a launcher selection belongs to this environment. The spawn is left out because one
// environment covers several starts. The time passes if the IDs are equal or if both are
// canonical, so a selection that selection_for_start moved to another hunt time still matches the
// environment it was bound in.
bool RuntimeSelectionEnvironment::matches(const launch::FixedLaunchSelection& s) const {
    const bool time = s.time_id == time_id_ || (canonical_time(s.time_id) && canonical_time(time_id_));
    return s.client_build == client_build_ && s.reserve_id == reserve_id_ && s.loadout_id == launcher_loadout_id_ &&
           time && s.language == language_ &&
           std::binary_search(connect_variants_.begin(), connect_variants_.end(), s.connect_variant) &&
           s.world_reserve_id.has_value() && *s.world_reserve_id == stock_reserve_;
}

// Compares position by position, so the same entries in another order are unequal. Selections are
// compared by value and null equals only null, as for the bindings.
bool RuntimeSelectionIndexes::operator==(const RuntimeSelectionIndexes& other) const {
    const auto same_selection = [](const RuntimeSelection& a, const RuntimeSelection& b) {
        return a && b ? *a == *b : a == b;
    };
    if (start.size() != other.start.size() || map.size() != other.map.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (start[i].first != other.start[i].first || !same_selection(start[i].second, other.start[i].second)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (map[i].first != other.map[i].first || !same_selection(map[i].second, other.map[i].second)) return false;
    }
    return environments == other.environments;
}

std::vector<RuntimeSelectionBinding> bind_runtime_selections(const json::Value& bindings,
                                                             const launch::LauncherCatalog& catalog) {
    // by_identity stores pointers to these elements, so this must stay alive and unchanged until
    // the last binding is copied.
    const auto selections = catalog.selections();
    if (selections.empty() || selections.size() > MAX_SELECTION_BINDINGS) refuse("launcher catalog is invalid");
    std::map<CatalogIdentity, const launch::FixedLaunchSelection*> by_identity;
    for (const auto& s : selections) {
        check_catalog_selection(s);
        // Two entries that differ just in connect_variant have the same identity and are refused
        // here, since a binding names no variant and could not choose between them.
        if (!by_identity.emplace(identity_of(s), &s).second) refuse("launcher catalog contains ambiguous selections");
    }

    if (!bindings.is_array() || bindings.as_array().empty() || bindings.as_array().size() > MAX_SELECTION_BINDINGS) {
        refuse("multiplayer selection bindings are invalid");
    }
    std::vector<RuntimeSelectionBinding> result;
    // These three sets keep the relation one-to-one: exact_keys and map_keys stop a stock selector
    // from leading to two selections, and bound stops one catalogue entry from being used twice.
    std::set<StockLaunchSelector::ExactKey> exact_keys;
    std::set<StockLaunchSelector::MapKey> map_keys;
    std::set<CatalogIdentity> bound;
    for (const auto& entry : bindings.as_array()) {
        const auto& binding = exact_object(entry, {"stock", "launcher"}, "multiplayer selection binding");
        const auto& stock =
            exact_object(binding.at("stock"), {"reserve", "start", "loctype", "time", "loadout_id"}, "stock selection");
        const auto reserve = integer_in(stock.at("reserve"), 1, MAX_INT32_ID, "stock reserve");
        const auto start = integer_in(stock.at("start"), 0, MAX_INT32_ID, "stock start");
        const auto& loctype = text_where(stock.at("loctype"), is_loctype, "stock location type");
        const auto time = integer_in(stock.at("time"), 0, MAX_STOCK_TIME, "stock time");
        const auto loadout = integer_in(stock.at("loadout_id"), 0, MAX_INT32_ID, "stock loadout ID");
        StockLaunchSelector selector(reserve, start, loctype, time, loadout);

        const auto& launcher =
            exact_object(binding.at("launcher"),
                         {"client_build", "reserve_id", "spawn_id", "loadout_id", "time_id", "language"},
                         "launcher selection");
        const auto option = [](const std::string& text) { return is_option_id(text); };
        // The stock reserve fills the place of the catalogue's world reserve ID, so a match also
        // proves that the two agree. With stock reserve 7, an entry whose six texts all match but
        // whose world reserve ID is 8 is not found.
        CatalogIdentity identity{text_where(launcher.at("client_build"), is_client_build, "client build"),
                                 text_where(launcher.at("reserve_id"), option, "reserve ID"),
                                 text_where(launcher.at("spawn_id"), option, "spawn ID"),
                                 text_where(launcher.at("loadout_id"), option, "loadout ID"),
                                 text_where(launcher.at("time_id"), option, "time ID"),
                                 text_where(launcher.at("language"), is_language, "language"),
                                 reserve};
        const auto match = by_identity.find(identity);
        if (match == by_identity.end()) refuse("multiplayer selection has no unique launcher-catalog match");
        // An exact repeat would fail the Map check as well; testing it first gives it the more
        // precise message.
        if (!exact_keys.insert(selector.exact_key()).second) refuse("stock multiplayer selectors are duplicated");
        // A Map request carries just reserve, start and loctype. Two bindings for the same place
        // that differ in time or loadout would leave it without a single answer, so they are
        // refused even though their exact keys differ.
        if (!map_keys.insert(selector.map_key()).second) refuse("stock Map selector is ambiguous");
        if (!bound.insert(identity).second) refuse("launcher-catalog selection binding is duplicated");
        // The selection is copied into its own shared object, so the bindings do not depend on the
        // catalogue's lifetime. The selector may be moved from now because both of its keys have
        // been taken.
        result.emplace_back(std::move(selector), std::make_shared<const launch::FixedLaunchSelection>(*match->second));
    }
    // Each identity in bound was found in by_identity, so equal sizes mean that the whole
    // catalogue is covered. Three catalogue entries with two bindings give 2 != 3 and are refused.
    if (bound.size() != by_identity.size()) refuse("multiplayer selection bindings are incomplete");
    return result;
}

// Expects each binding to hold a non-null selection, as those of bind_runtime_selections do,
// because it dereferences them unchecked. Bindings with equal stock reserve, time and loadout fold
// into one environment: two starts under (7, 0, 2) give two start and two map entries but one
// environment with the variants of both.
RuntimeSelectionIndexes derive_runtime_selection_indexes(const std::vector<RuntimeSelectionBinding>& bindings) {
    RuntimeSelectionIndexes indexes;
    using EnvironmentKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
    using Context = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    // The map iterates in key order; this list keeps the order in which the bindings first name
    // each environment, which the comparison of indexes depends on.
    std::vector<EnvironmentKey> order;
    std::map<EnvironmentKey, std::pair<Context, std::vector<std::string>>> contexts;
    for (const auto& binding : bindings) {
        const auto& s = *binding.selection();
        indexes.start.emplace_back(binding.stock().exact_key(), binding.selection());
        indexes.map.emplace_back(binding.stock().map_key(), binding.selection());
        const EnvironmentKey key{binding.stock().reserve(), binding.stock().time(), binding.stock().loadout_id()};
        Context context{s.client_build, s.reserve_id, s.loadout_id, s.time_id, s.language};
        // try_emplace leaves an existing entry untouched, so the first binding of a key sets the
        // context that later ones must equal. Spawn and connect variant are not part of it and may
        // differ.
        auto [it, added] = contexts.try_emplace(key, std::move(context), std::vector<std::string>{});
        if (added) {
            order.push_back(key);
        } else if (it->second.first != Context{s.client_build, s.reserve_id, s.loadout_id, s.time_id, s.language}) {
            refuse("stock multiplayer selection environment is ambiguous");
        }
        it->second.second.push_back(s.connect_variant);
    }
    for (const auto& key : order) {
        const auto& [context, variants] = contexts.at(key);
        const auto& [build, reserve_id, loadout, time_id, language] = context;
        indexes.environments.emplace_back(std::get<0>(key), std::get<1>(key), std::get<2>(key), build, reserve_id,
                                          loadout, time_id, language, variants);
    }
    return indexes;
}

// Finds the binding by place and loadout without regard to time, then settles the time. time needs
// no range check of its own, since it must either be an allowed start time or equal the bound
// stock time.
RuntimeSelection selection_for_start(const std::vector<RuntimeSelectionBinding>& bindings, std::int64_t reserve,
                                     std::int64_t start, std::string_view loctype, std::int64_t time,
                                     std::int64_t loadout_id) {
    if (!spatial_arguments(reserve, start, loctype) || loadout_id < 0 || loadout_id > MAX_INT32_ID) return nullptr;
    const RuntimeSelectionBinding* found = nullptr;
    for (const auto& binding : bindings) {
        const auto& stock = binding.stock();
        if (stock.reserve() == reserve && stock.start() == start && stock.loctype() == loctype &&
            stock.loadout_id() == loadout_id) {
            // A list from bind_runtime_selections cannot hold two such bindings, as its Map check
            // refuses them; for a list built otherwise, ambiguity gives null and not the first
            // hit.
            if (found != nullptr) return nullptr;
            found = &binding;
        }
    }
    if (found == nullptr) return nullptr;
    const auto& bound = found->selection();
    // For a canonical time ID the requested minute decides, and the binding's own stock time is
    // not consulted. If selection_at_hunt_time yields nothing, control falls through to the exact
    // comparison at the end.
    if (canonical_time(bound->time_id) && allowed_start_time(time)) {
        if (auto moved = launch::selection_at_hunt_time(*bound, time)) {
            // When the move changes nothing, the bound object itself is shared again and no new
            // copy is allocated.
            if (*moved == *bound) return bound;
            return std::make_shared<const launch::FixedLaunchSelection>(std::move(*moved));
        }
    }
    // Reached by non-canonical time IDs, by minutes outside the allowed list and by failed moves:
    // they are served just at the exact stock time of the binding.
    return time == found->stock().time() ? bound : nullptr;
}

// Returns the bound selection with its catalogue time unchanged, since a Map request names no
// time. The first hit suffices because the binding step refuses repeated Map keys.
RuntimeSelection selection_for_map(const RuntimeSelectionIndexes& indexes, std::int64_t reserve, std::int64_t start,
                                   std::string_view loctype) {
    if (!spatial_arguments(reserve, start, loctype)) return nullptr;
    for (const auto& [key, selection] : indexes.map) {
        if (std::get<0>(key) == reserve && std::get<1>(key) == start && std::get<2>(key) == loctype) return selection;
    }
    return nullptr;
}

// The result points into indexes.environments, so it is valid only while those indexes live and
// that vector is unchanged.
const RuntimeSelectionEnvironment* environment_for_stock(const RuntimeSelectionIndexes& indexes, std::int64_t reserve,
                                                         std::int64_t time, std::int64_t loadout_id) {
    if (reserve < 1 || reserve > MAX_INT32_ID || time < 0 || time > MAX_STOCK_TIME || loadout_id < 0 ||
        loadout_id > MAX_INT32_ID) {
        return nullptr;
    }
    // An exact hit takes precedence, so an environment bound at the requested time is found even
    // when others share its reserve and loadout.
    for (const auto& environment : indexes.environments) {
        if (environment.stock_reserve() == reserve && environment.stock_time() == time &&
            environment.stock_loadout_id() == loadout_id) {
            return &environment;
        }
    }
    // The fallback serves an allowed start time that has no environment of its own from the single
    // canonical one of that reserve and loadout. If (7, 0, 2) and (7, 1, 2) are both canonical, a
    // third allowed time for reserve 7 and loadout 2 gives null. The environment returned keeps
    // its own stock time and time ID, not the requested ones.
    if (!allowed_start_time(time)) return nullptr;
    const RuntimeSelectionEnvironment* found = nullptr;
    for (const auto& environment : indexes.environments) {
        if (environment.stock_reserve() == reserve && environment.stock_loadout_id() == loadout_id &&
            canonical_time(environment.time_id())) {
            if (found != nullptr) return nullptr;
            found = &environment;
        }
    }
    return found;
}

// Gives null both when the reserve has no environment and when it has several, for instance for
// two times or loadouts; the caller cannot tell these apart. An out-of-range reserve needs no
// check, as it would simply equal no valid stock reserve.
const RuntimeSelectionEnvironment* unique_environment_for_map(const RuntimeSelectionIndexes& indexes,
                                                              std::int64_t reserve) {
    const RuntimeSelectionEnvironment* found = nullptr;
    for (const auto& environment : indexes.environments) {
        if (environment.stock_reserve() == reserve) {
            if (found != nullptr) return nullptr;
            found = &environment;
        }
    }
    return found;
}

// Builds the key in the field order of the start index, with the ranges of the StockLaunchSelector
// constructor. Values out of range give nullopt, so a request can be tested without constructing a
// selector, which would treat them as bad configuration values.
std::optional<StockLaunchSelector::ExactKey> exact_stock_key(std::int64_t reserve, std::int64_t start,
                                                             std::string_view loctype, std::int64_t time,
                                                             std::int64_t loadout_id) {
    if (!spatial_arguments(reserve, start, loctype) || loadout_id < 0 || loadout_id > MAX_INT32_ID || time < 0 ||
        time > MAX_STOCK_TIME) {
        return std::nullopt;
    }
    return StockLaunchSelector::ExactKey{reserve, start, std::string(loctype), time, loadout_id};
}

// These operators print a fixed text and no field, so streaming an object into a log or a test
// message does not reveal the configured selections.
std::ostream& operator<<(std::ostream& out, const StockLaunchSelector&) { return out << "StockLaunchSelector(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const RuntimeSelectionBinding&) {
    return out << "RuntimeSelectionBinding(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const RuntimeSelectionEnvironment&) {
    return out << "RuntimeSelectionEnvironment(<redacted>)";
}

}  // namespace brackmoor::server::multiplayer
