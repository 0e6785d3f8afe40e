/*
 * Decides which principal an account presents, which launch selection a start or join may use, and
 * which Map rows and bindings the account sees. An AccountMultiplayerSnapshot checks its rows and
 * selections against each other when built and keeps the rows as compact JSON, which its readers
 * parse again. The authority's constructor validates the configuration before anything else and
 * ends by proving its bindings against the static Map rows; the request methods rely on both.
 * Requests check the account and ask the provider for a snapshot before they choose anything. A
 * start or join without one fitting selection gives a null handle, while bad data throws.
 */
#include "server/multiplayer/multiplayer_runtime_authority.hpp"

#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/runtime_config_fields.hpp"
#include "server/progression/statistics_overlay.hpp"

namespace brackmoor::server::multiplayer {

namespace {

[[noreturn]] void graph_error(const char* message) { throw MultiplayerRuntimeError(message); }
[[noreturn]] void unavailable(const char* message) { throw MultiplayerRuntimeUnavailable(message); }

bool same(std::string_view a, std::string_view b) { return crypto::constant_time_equal(a, b); }

// 32 lower-case hex digits stand for 16 bytes, which is what account_subject_fingerprint decodes
// and hashes.
bool is_account_id(std::string_view id) { return crypto::is_hex(id, 32, crypto::HexCase::lower); }

// ^[0-9A-Za-z_.:-]{1,256}$
bool is_define(std::string_view text) { return runtime_fields::is_option_id(text, 1, 256); }

// Checks the form of the id and the encoding of the name; it does not look the account up.
void check_account(const accounts::Account& account) {
    if (!is_account_id(account.account_id()) || !utf8::is_valid(account.username())) {
        graph_error("multiplayer account is invalid");
    }
}

// The row's `pos` equals the position in millimetres divided by 1000.
bool position_matches(const json::Value& pos, const launch::CatalogVector& position) {
    if (!pos.is_object()) return false;
    // Exact comparison of doubles works here because both sides are the double nearest to the same
    // decimal: 1234 / 1000.0 gives the value that 1.234 parses to. A row with 1.2345 matches no
    // whole millimetre and fails.
    const auto axis = [&](std::string_view key, std::int32_t millimetres) {
        const auto* value = pos.as_object().find(key);
        if (value == nullptr) return false;
        double metres = 0;
        // A whole number of metres may stand in the JSON as an integer, so 2 has to match 2000
        // millimetres just as 2.0 does.
        if (value->is_int64()) {
            metres = static_cast<double>(value->as_int64());
        } else if (value->is_double()) {
            metres = value->as_double();
        } else {
            return false;
        }
        return metres == static_cast<double>(millimetres) / 1000.0;
    };
    return axis("x", position.x) && axis("y", position.y) && axis("z", position.z);
}

// Gives -1 for a missing member, a non-integer or a row that is no object. Reserves and spawn
// guids start at 1 and item ids at 0, so -1 cannot match a checked one.
std::int64_t int_member(const json::Value& row, std::string_view key) {
    const auto* value = row.is_object() ? row.as_object().find(key) : nullptr;
    return value != nullptr && value->is_int64() ? value->as_int64() : -1;
}
// A missing member and one that is not a string both read as empty text, so a caller cannot tell
// these cases apart.
std::string text_member(const json::Value& row, std::string_view key) {
    const auto* value = row.is_object() ? row.as_object().find(key) : nullptr;
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

// Throws unless the selection carries a complete world item. Code that runs after it may
// dereference world_item_spawn and world_reserve_id without a test. An item id of 0 is accepted,
// while a guid or reserve of 0 is not.
void require_world_item_selection(const launch::FixedLaunchSelection& s) {
    const auto& spawn = s.world_item_spawn;
    const bool ok = spawn.has_value() && s.world_reserve_id.has_value() && *s.world_reserve_id >= 1 &&
                    *s.world_reserve_id <= MAX_INT32_ID && runtime_fields::is_option_id(s.spawn_id) &&
                    spawn->guid >= 1 && spawn->guid <= MAX_INT32_ID && spawn->item_id >= 0 &&
                    spawn->item_id <= MAX_INT32_ID && is_define(spawn->define);
    // Positions and directions are 32-bit integers by type.
    if (!ok) graph_error("account multiplayer selection is invalid");
}

// Takes the fields by value, as it moves the account id and the selections out of them. A throw at
// any step leaves no snapshot, so an existing one has passed all the checks below.
AccountMultiplayerSnapshot::AccountMultiplayerSnapshot(Fields fields) {
    if (!is_account_id(fields.account_id)) graph_error("multiplayer account identity is invalid");
    account_id_ = std::move(fields.account_id);

    json::Value statistics;
    try {
        if (!fields.statistics_state.is_object()) graph_error("account multiplayer statistics are invalid");
        // The snapshot keeps this projected total, not the raw state. Collectables are optional
        // and go in as a null pointer when absent.
        statistics = progression::project_statistics_total_read(
            fields.statistics_state, fields.collectables_state ? &*fields.collectables_state : nullptr);
    } catch (const MultiplayerRuntimeError&) {
        // Has to come before the general handler, which would otherwise replace an error that
        // already has the right type.
        throw;
    } catch (const std::exception&) {
        graph_error("account multiplayer statistics are invalid");
    }
    if (!statistics.is_object()) graph_error("account multiplayer statistics are invalid");

    if (fields.dynamic_rows.size() > MAX_MAP_LOCATION_ROWS) graph_error("account multiplayer Map rows are invalid");
    json::Array rows;
    std::set<std::int64_t> ids;
    for (const auto& row : fields.dynamic_rows) {
        // The row's own reserve is handed back to the parser as the expected one. A row without a
        // reserve passes -1, and a refusal by the parser becomes the Map row error.
        const auto reserve = int_member(row, "reserve");
        std::optional<MapLocationRow> parsed;
        try {
            parsed = MapLocationRow::from_mapping(row, reserve);
        } catch (const std::exception&) {
            graph_error("account multiplayer Map row is invalid");
        }
        if (!parsed->is_dynamic()) graph_error("account multiplayer Map row is invalid");
        // Ids have to be unique over the whole snapshot, not per reserve: id 7 in reserve 1 and id
        // 7 in reserve 2 are refused together.
        if (!ids.insert(parsed->location_id()).second) graph_error("account multiplayer Map rows are invalid");
        // Stores the parsed row's payload, not the input row, so later matching and the saved JSON
        // use the parser's form.
        rows.push_back(parsed->payload());
    }

    if (fields.dynamic_selections.size() > MAX_SNAPSHOT_SELECTIONS) {
        graph_error("account multiplayer selections are invalid");
    }
    std::set<std::tuple<std::int64_t, std::int64_t, std::string>> keys;
    for (auto& selection : fields.dynamic_selections) {
        // Must run before the dereference on the next line, which has no test of its own.
        require_world_item_selection(selection);
        const auto& spawn = *selection.world_item_spawn;
        // A selection needs a row that agrees on reserve, guid, item, define and position, so the
        // world item to be spawned is the one shown on the Map.
        const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const json::Value& row) {
            return int_member(row, "reserve") == *selection.world_reserve_id && int_member(row, "id") == spawn.guid &&
                   int_member(row, "item_id") == spawn.item_id && text_member(row, "define") == spawn.define &&
                   position_matches(row.as_object().at("pos"), spawn.position);
        });
        // Row ids are unique, so two selections that match the same row have the same reserve,
        // guid and define. The second insert then fails, which keeps it to one selection per row.
        if (!has_row || !keys.emplace(*selection.world_reserve_id, spawn.guid, spawn.define).second) {
            graph_error("account multiplayer selections are inconsistent");
        }
        // spawn refers into the selection that is moved here, so it must not be used after this
        // line.
        selections_.push_back(std::make_shared<const launch::FixedLaunchSelection>(std::move(selection)));
    }

    try {
        statistics_json_ = json::to_compact_json(statistics);
        // Read before the next line moves rows away; afterwards the count would no longer be
        // reliable.
        row_count_ = rows.size();
        rows_json_ = json::to_compact_json(json::Value(std::move(rows)));
    } catch (const std::exception&) {
        graph_error("account multiplayer statistics are invalid");
    }
    if (statistics_json_.empty() || statistics_json_.size() > MAX_SNAPSHOT_STATISTICS_BYTES) {
        graph_error("account multiplayer statistics are invalid");
    }
    // The limit counts bytes of JSON, not rows. An account with no rows still passes, since an
    // empty array is written as [].
    if (rows_json_.empty() || rows_json_.size() > MAX_SNAPSHOT_ROWS_BYTES) {
        graph_error("account multiplayer Map rows are invalid");
    }
}

// Parses the stored text on each call, so the caller gets a value of its own and can change it
// without touching the snapshot. A parse failure and a value that is no object end in the same
// error.
json::Value AccountMultiplayerSnapshot::statistics_total() const {
    try {
        auto value = json::parse(statistics_json_);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    unavailable("account multiplayer statistics are unavailable");
}

// Filters a fresh parse of the stored rows, so moving rows out of it costs the snapshot nothing. A
// reserve without rows gives an empty array, not an error.
json::Value AccountMultiplayerSnapshot::dynamic_rows_for(std::int64_t reserve) const {
    if (reserve < 1 || reserve > MAX_INT32_ID) graph_error("account multiplayer reserve is invalid");
    json::Value rows;
    try {
        rows = json::parse(rows_json_);
    } catch (const std::exception&) {
        unavailable("account multiplayer Map rows are unavailable");
    }
    if (!rows.is_array()) unavailable("account multiplayer Map rows are unavailable");
    json::Array kept;
    for (auto& row : rows.as_array()) {
        if (!row.is_object()) unavailable("account multiplayer Map rows are unavailable");
        if (int_member(row, "reserve") == reserve) kept.push_back(std::move(row));
    }
    return kept;
}

std::vector<SelectionHandle> AccountMultiplayerSnapshot::selections_for(std::int64_t reserve) const {
    if (reserve < 1 || reserve > MAX_INT32_ID) graph_error("account multiplayer reserve is invalid");
    std::vector<SelectionHandle> kept;
    for (const auto& selection : selections_) {
        // Compares an optional with a number: an empty optional would simply not match. The result
        // shares the handles and copies no selection.
        if (selection->world_reserve_id == reserve) kept.push_back(selection);
    }
    return kept;
}

MultiplayerRuntimeAuthority::MultiplayerRuntimeAuthority(
    std::shared_ptr<const MultiplayerRuntimeConfig> config, std::shared_ptr<accounts::AccountService> account_service,
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog,
    std::shared_ptr<const StaticMapLocationCatalog> static_map_catalog, AccountSnapshotProvider snapshot_provider)
    : config_(std::move(config)),
      account_service_(std::move(account_service)),
      purchase_catalog_(std::move(purchase_catalog)),
      static_map_catalog_(std::move(static_map_catalog)),
      snapshot_provider_(std::move(snapshot_provider)) {
    // Runs before the other checks because the code below dereferences config_ and each binding's
    // selection without testing them again.
    validate_multiplayer_runtime_config(config_.get());
    if (!account_service_) graph_error("multiplayer account service is invalid");
    if (!purchase_catalog_) graph_error("multiplayer purchase catalogue is invalid");
    // principal() computes a score from this catalogue for each request, so missing rules stop the
    // construction instead of each request.
    if (!purchase_catalog_->has_hunter_score_rules()) graph_error("multiplayer Dedazi Rivud catalogue is unavailable");
    if (!static_map_catalog_) graph_error("multiplayer static Map catalogue is invalid");
    if (!snapshot_provider_) graph_error("multiplayer account snapshot provider is invalid");
    // The item id and the define are allowed as a pair. If (5, a) and (6, b) are listed, a
    // selection with item 5 and define b is still refused. World items named by the configured
    // bindings are added below.
    for (const auto& [item_id, define] : launch::ACCOUNT_TENT_VARIANT_DEFINITIONS) {
        allowed_definitions_.insert({item_id, std::string(define)});
    }
    for (const auto& binding : config_->selection_bindings()) {
        if (const auto& spawn = binding.selection()->world_item_spawn) {
            allowed_definitions_.insert({spawn->item_id, spawn->define});
        }
    }
    // Comes last because it reads the validated configuration and the static Map catalogue.
    prove_static_map_coverage();
}

// Runs in two passes: the first collects the static rows of each configured reserve, the second
// tests each binding against them. A reserve that is absent from the catalogue or has no rows
// stops construction.
void MultiplayerRuntimeAuthority::prove_static_map_coverage() const {
    std::set<std::int64_t> configured;
    std::map<std::int64_t, json::Value> rows;
    for (const auto& reserve : config_->reserves()) {
        configured.insert(reserve.reserve_id);
        json::Value reserve_rows;
        try {
            reserve_rows = static_map_catalog_->rows_for(reserve.reserve_id);
        } catch (const std::exception&) {
            graph_error("multiplayer static Map coverage is incomplete");
        }
        if (!reserve_rows.is_array() || reserve_rows.as_array().empty()) {
            graph_error("multiplayer static Map coverage is incomplete");
        }
        rows.emplace(reserve.reserve_id, std::move(reserve_rows));
    }
    for (const auto& binding : config_->selection_bindings()) {
        if (!binding.selection()) graph_error("multiplayer selection binding is invalid");
        const auto& selection = *binding.selection();
        const auto& stock = binding.stock();
        if (selection.world_item_spawn) {
            require_world_item_selection(selection);
            const auto& spawn = *selection.world_item_spawn;
            // For a world item the stock triple has to name the item itself: reserve is its world
            // reserve, start its guid and loctype its define. candidate() compares a request's
            // start and loctype with the same two fields.
            if (*selection.world_reserve_id != stock.reserve() || spawn.guid != stock.start() ||
                !same(spawn.define, stock.loctype())) {
                graph_error("multiplayer dynamic selection binding is inconsistent");
            }
        }
        const auto found = rows.find(stock.reserve());
        if (found == rows.end()) graph_error("multiplayer selection reserve is not configured");
        const bool has_row = std::any_of(
            found->second.as_array().begin(), found->second.as_array().end(), [&](const json::Value& row) {
                return int_member(row, "id") == stock.start() && text_member(row, "type") == stock.loctype();
            });
        // The two kinds of selection follow opposite rules. A static one needs a Map row with its
        // id and type, while a world item must not have one, or a single Map entry would lead to
        // two different launches. locations() depends on this when it binds static rows.
        if (!selection.world_item_spawn && !has_row) graph_error("multiplayer static selection has no Map row");
        if (selection.world_item_spawn && has_row) {
            graph_error("multiplayer dynamic selection collides with a static Map row");
        }
    }
}

// Hashes the tag followed by the 16 decoded bytes, not the 32 hex characters. The same account
// gives the same 64 lower-case digits each time, so fingerprints can be compared in place of
// account ids.
std::string MultiplayerRuntimeAuthority::account_subject_fingerprint(std::string_view account_id) {
    if (!is_account_id(account_id)) graph_error("multiplayer account identity is invalid");
    return crypto::sha256_hex(std::string(ACCOUNT_SUBJECT_TAG) + crypto::hex_decode(account_id),
                              crypto::HexCase::lower);
}

bool MultiplayerRuntimeAuthority::accepts_trusted_source_ipv4(std::string_view value) const {
    return config_->facilitator().accepts_trusted_source_ipv4(value);
}

// Asks the provider on each call and keeps nothing. The result is never null, and a snapshot that
// belongs to another account is refused as unavailable, so one player's tents cannot be used for
// another.
std::shared_ptr<const AccountMultiplayerSnapshot> MultiplayerRuntimeAuthority::snapshot_of(
    const accounts::Account& account) const {
    std::shared_ptr<const AccountMultiplayerSnapshot> snapshot;
    try {
        snapshot = snapshot_provider_(account);
    } catch (const MultiplayerRuntimeError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("account multiplayer snapshot is unavailable");
    }
    if (!snapshot || !same(snapshot->account_id(), account.account_id())) {
        unavailable("account multiplayer snapshot is unavailable");
    }
    return snapshot;
}

// The account and the source address are checked before the snapshot and the identity are fetched,
// so a refused source causes no lookup.
MultiplayerPrincipal MultiplayerRuntimeAuthority::principal(const accounts::Account& account,
                                                            std::string_view trusted_source_ipv4) const {
    check_account(account);
    if (!accepts_trusted_source_ipv4(trusted_source_ipv4)) unavailable("multiplayer trusted source is unavailable");
    const auto snapshot = snapshot_of(account);
    try {
        const auto identity = account_service_->get_game_identity(account.account_id());
        const auto& policy = config_->principal();
        // The score is worked out from the statistics in the snapshot at each call, so it follows
        // what the provider returns.
        const auto hunterscore = purchase_catalog_->hunter_score(snapshot->statistics_total());
        return MultiplayerPrincipal(account_subject_fingerprint(account.account_id()), identity.veltane_user_id(),
                                    account.username(), policy.avatar, hunterscore,
                                    policy.color_for_account_id(account.account_id()), trusted_source_ipv4,
                                    policy.country_code, policy.continent_code);
    } catch (const MultiplayerRuntimeError&) {
        throw;
    } catch (const std::exception&) {
        unavailable("multiplayer principal is unavailable");
    }
}

// The selection must carry a world item, since it is dereferenced without a test. Both callers
// pass tents from a snapshot, whose constructor has checked that.
bool MultiplayerRuntimeAuthority::allowed_definition(const launch::FixedLaunchSelection& selection) const {
    const auto& spawn = *selection.world_item_spawn;
    return allowed_definitions_.contains(launch::TentDefinition{spawn.item_id, spawn.define});
}

// Collects the selections that fit the request and accepts only a single match. One static
// selection and no tent gives that selection; a static selection together with a matching tent
// makes two, and the result is null.
SelectionHandle MultiplayerRuntimeAuthority::candidate(const AccountMultiplayerSnapshot& snapshot,
                                                       const SelectionHandle& configured, std::int64_t reserve,
                                                       std::int64_t start, std::string_view loctype,
                                                       std::int64_t time, std::int64_t loadout_id) const {
    std::vector<SelectionHandle> candidates;
    // A configured world item is not offered from here. It can be used only if the account's own
    // snapshot holds a matching tent.
    if (configured && !configured->world_item_spawn) candidates.push_back(configured);
    // Without a configured environment for this reserve, time and loadout, no tent is considered
    // and only a static selection can remain.
    if (const auto* environment = config_->environment_for_stock(reserve, time, loadout_id)) {
        for (const auto& tent : snapshot.selections_for(reserve)) {
            const auto& spawn = *tent->world_item_spawn;
            const bool define = same(spawn.define, loctype);
            if (spawn.guid == start && define && environment->matches(*tent) && allowed_definition(*tent)) {
                candidates.push_back(tent);
            }
        }
    }
    if (candidates.size() != 1) return nullptr;
    // Makes a new selection only if the requested time changes it. If the result is empty or
    // equal, the shared handle is returned without a copy.
    if (auto moved = launch::selection_at_hunt_time(*candidates.front(), time)) {
        if (!(*moved == *candidates.front())) return std::make_shared<const launch::FixedLaunchSelection>(*moved);
    }
    return candidates.front();
}

SelectionHandle MultiplayerRuntimeAuthority::authorize_start(const accounts::Account& account,
                                                             const StartMultiplayerForm& form) const {
    // Tested first, so a private start while private lobbies are disabled is refused without
    // asking for a snapshot.
    if (!form.public_game && !config_->private_lobbies().enabled()) return nullptr;
    check_account(account);
    const auto snapshot = snapshot_of(account);
    return candidate(*snapshot,
                     config_->selection_for_start(form.reserve, form.start, form.loctype, form.time, form.loadout_id),
                     form.reserve, form.start, form.loctype, form.time, form.loadout_id);
}

// Reserve and time come from the host's form, while start, loctype and loadout come from the
// joiner's. With a host in reserve 3 at time 12 and a joiner asking for start 40, the search uses
// 3, 12 and 40. The lobby version is not used.
SelectionHandle MultiplayerRuntimeAuthority::authorize_join(const accounts::Account& account,
                                                            const JoinMultiplayerForm& form,
                                                            const accounts::Account& host_account,
                                                            const StartMultiplayerForm& host_form,
                                                            const LobbyVersion&) const {
    if (!host_form.public_game && !config_->private_lobbies().enabled()) return nullptr;
    // Both accounts are checked, but only the host's snapshot is fetched, so a joiner can use the
    // host's tents and not their own.
    check_account(account);
    check_account(host_account);
    // The joiner spawns in the host's world.
    const auto snapshot = snapshot_of(host_account);
    return candidate(*snapshot,
                     config_->selection_for_join(host_form.reserve, form.start, form.loctype, host_form.time,
                                                 form.loadout_id),
                     host_form.reserve, form.start, form.loctype, host_form.time, form.loadout_id);
}

bool MultiplayerRuntimeAuthority::authorize_private_join(const MultiplayerPrincipal& joining,
                                                         const MultiplayerPrincipal& host,
                                                         const JoinMultiplayerForm&) const {
    if (!config_->private_lobbies().enabled()) return false;
    // Both the fingerprint and the user id have to differ. A match on either one counts as the
    // host joining their own lobby and is refused.
    return !same(joining.subject_fingerprint(), host.subject_fingerprint()) && joining.user_id() != host.user_id();
}

// Builds the rows in a fixed order, static ones first and the account's dynamic ones after them,
// and collects beside them the bindings that tie an id and type to a launch selection.
MapProjectionHandle MultiplayerRuntimeAuthority::locations(const accounts::Account& account,
                                                           const MapLocationsRequest& request) const {
    check_account(account);
    const auto snapshot = snapshot_of(account);
    const auto reserve = request.reserve();
    try {
        const auto static_rows = static_map_catalog_->rows_for(reserve);
        auto dynamic_rows = snapshot->dynamic_rows_for(reserve);
        std::vector<json::Value> rows;
        std::vector<MapLocationSelection> bindings;
        for (const auto& row : static_rows.as_array()) {
            const auto id = int_member(row, "id");
            const auto type = text_member(row, "type");
            // A static row without a configured selection is still shown; it just gets no binding.
            if (auto selection = config_->selection_for_map(reserve, id, type)) {
                if (selection->world_item_spawn) graph_error("dynamic selection is bound to a static Map row");
                bindings.emplace_back(id, type, std::move(selection));
            }
            rows.push_back(row);
        }
        const auto tents = snapshot->selections_for(reserve);
        if (!tents.empty()) {
            // Looked up only when the account has tents, so an account without any still gets its
            // Map in a reserve that has no unique environment.
            const auto* environment = config_->unique_environment_for_map(reserve);
            if (environment == nullptr) unavailable("dynamic Map selection environment is ambiguous");
            for (const auto& tent : tents) {
                const auto& spawn = *tent->world_item_spawn;
                const bool has_row = std::any_of(
                    dynamic_rows.as_array().begin(), dynamic_rows.as_array().end(), [&](const json::Value& row) {
                        // Also requires the row's type to equal the define, which the snapshot's
                        // constructor does not compare. The binding below uses the define as its
                        // type, so row and binding have to agree.
                        return int_member(row, "id") == spawn.guid && text_member(row, "type") == spawn.define &&
                               text_member(row, "define") == spawn.define &&
                               int_member(row, "item_id") == spawn.item_id;
                    });
                // One tent that does not fit fails the whole projection, whereas candidate()
                // passes over such a tent.
                if (!environment->matches(*tent) || !allowed_definition(*tent) || !has_row) {
                    unavailable("dynamic Map selection is inconsistent");
                }
                bindings.emplace_back(spawn.guid, spawn.define, tent);
            }
        }
        // Moves the rows out, so it has to follow the loop above, which still searches them.
        for (auto& row : dynamic_rows.as_array()) rows.push_back(std::move(row));
        return std::make_shared<const MapLocationsProjection>(request, rows, bindings);
    } catch (const MultiplayerRuntimeError&) {
        // Keeps the specific errors raised inside the block; the handler below would replace them
        // with the general one.
        throw;
    } catch (const std::exception&) {
        unavailable("multiplayer Map projection is unavailable");
    }
}

// Prints two counts and leaves out the account id, the statistics and the rows.
std::ostream& operator<<(std::ostream& out, const AccountMultiplayerSnapshot& snapshot) {
    return out << "AccountMultiplayerSnapshot(rows=" << snapshot.dynamic_row_count()
               << ", selections=" << snapshot.selection_count() << ")";
}
// The parameter has no name because nothing of the authority is printed.
std::ostream& operator<<(std::ostream& out, const MultiplayerRuntimeAuthority&) {
    return out << "MultiplayerRuntimeAuthority(<redacted>)";
}

}  // namespace brackmoor::server::multiplayer
