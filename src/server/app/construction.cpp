/*
 * Decides whether a set of optional collaborators can form one application, then derives the
 * shared objects the application keeps from them. The work has two phases: check_collaborators
 * only tests and stores nothing, while construct_parts fills a ConstructedParts step by step and
 * returns it. Both take the same arguments and the same captured contracts, and a failed check
 * leaves by exception, so no partly filled result reaches the caller. Most checks are implications
 * of the form "if this is present, that must be too", and later steps dereference pointers that
 * earlier ones proved present. Order therefore matters twice: it keeps those dereferences valid,
 * and it settles which sentence is reported when several things are wrong.
 */
#include "server/app/construction.hpp"

#include <exception>
#include <set>
#include <utility>

#include "common/clock.hpp"
#include "server/accounts/account_service.hpp"
#include "server/app/catalogue_loaders.hpp"
#include "server/app/identity_audit.hpp"
#include "server/app/multiplayer_preflight.hpp"
#include "server/app/private_identity.hpp"
#include "server/community/leaderboards.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "server/launch/launch_steps.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/multiplayer/account_launch_plane.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/harvest_score_presentation.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "server/state/unit_of_work/mission_preferences.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"
#include "server/store/world_item_placement.hpp"

namespace brackmoor::server {

namespace {

// Being noreturn matters to the callers: the code after a failed check is reached only when the
// check passed, so it may dereference what was just tested without an else branch.
[[noreturn]] void refuse(const char* sentence) { throw ApplicationConstructionError(sentence); }

constexpr std::string_view APPLICATION_PATH = "/v1/Application/application";
constexpr std::string_view DISCOUNTS_PATH = "/v1/Application/discounts";
constexpr std::string_view PROBE_ACCOUNT_ID = "00000000000000000000000000000000";
// How long one leaderboard snapshot serves repeated reads.
constexpr double LEADERBOARD_CACHE_SECONDS = 2.0;

// A captured response with status 200 and a body; none otherwise.
const ContractResponse* served(const ContractStore& contracts, std::string_view method, HostRole role,
                               std::string_view path) {
    // Three different failures fold into one null result: no response, a status other than 200,
    // and an empty body. Callers therefore test a single pointer and choose their own sentence for
    // it.
    const ContractResponse* response = contracts.get(method, contracts.hosts().host(role), path);
    if (response == nullptr || response->status != 200 || response->body.empty()) return nullptr;
    return response;
}

// Steps 1 to 4: scoring, projection and reward policy.
void check_scoring(const ConstructorArguments& a) {
    // The requirement runs one way. A scoring configuration without the projection flag is
    // accepted; the flag without a configuration is not.
    if (a.enable_community_score_projection && !a.scoring_config) {
        refuse("community score projection requires a static scoring configuration");
    }
    // Everything below concerns the reward policy alone, so without one the scoring files are not
    // compared with the pins at all.
    if (!a.vessaline_harvest_reward_policy) return;
    // The pins the scoring files were loaded under are the operator's; a
    // policy may pay only from the very files they name.
    const progression::ScoringPins* pins = a.scoring_provenance ? &a.scoring_provenance->pins() : nullptr;
    // The order of the operands is what makes this safe to evaluate: the configuration, the pins
    // and the optional CSS digest are each tested before the last operand dereferences them. A
    // configuration that carries no CSS digest is refused just like one whose digest differs.
    if (!a.scoring_config || pins == nullptr || !a.scoring_config->css_policy_sha256() ||
        *a.scoring_config->css_policy_sha256() != pins->css_scoring_policy_sha256) {
        refuse("vessaline harvest reward policy requires the pinned CSS scoring policy");
    }
    // pins and scoring_config are known to be non-null from here on, because the check above does
    // not return when either is missing.
    if (a.scoring_config->artifact_sha256() != pins->static_scoring_config_sha256) {
        refuse("vessaline harvest reward policy requires the pinned static scoring configuration");
    }
    if (!a.animal_scoring_bounds) refuse("vessaline harvest reward policy requires static animal scoring bounds");
    if (a.animal_scoring_bounds->artifact_sha256() != pins->static_animal_scoring_bounds_sha256) {
        refuse("vessaline harvest reward policy requires the pinned static animal scoring bounds");
    }
    // The policy needs the projection switched on as well as the files behind it: a configuration
    // with matching digests but the flag off is still refused.
    if (!a.enable_community_score_projection) {
        refuse("vessaline harvest reward policy requires the bounded community score projection");
    }
}

// Steps 11 to 16: the injected multiplayer services, and whether a runtime
// configuration may be composed at all (the application composes it last).
void check_multiplayer(const ConstructorArguments& a) {
    // A runtime configuration and injected services are exclusive. Once this passes with a
    // configuration present, the HTTP plane, the OAuth aliases and the map locations are all null,
    // so the next three blocks do nothing and only the last one applies.
    if (a.multiplayer_runtime_config && (a.multiplayer_http || a.multiplayer_oauth || a.multiplayer_map_locations)) {
        refuse("multiplayer runtime configuration conflicts with legacy multiplayer service injection");
    }
    if (a.multiplayer_oauth) {
        // The plane must be present before it is asked about the alias service. The question is
        // put with the raw pointer, so it concerns this very object and not merely one of the same
        // type.
        if (!a.multiplayer_http) refuse("multiplayer OAuth aliases require a multiplayer HTTP control plane");
        // The core mints aliases into this registry; the plane must accept exactly those.
        if (!a.multiplayer_http->uses_oauth_alias_service(a.multiplayer_oauth.get())) {
            refuse("multiplayer OAuth alias authority does not match the control plane");
        }
    }
    if (a.multiplayer_map_locations) {
        // The cast below yields null when the plane does not implement MapLobbyAuthority. That
        // null is handed on, and shares_account_session_adapter gives the verdict.
        if (!a.multiplayer_http) refuse("multiplayer map locations require a multiplayer HTTP control plane");
        // The Map service must read lobbies through this very plane's adapter.
        const auto* lobbies = dynamic_cast<const multiplayer::MapLobbyAuthority*>(a.multiplayer_http.get());
        if (!a.multiplayer_map_locations->shares_account_session_adapter(lobbies)) {
            refuse("multiplayer map locations authority does not match the control plane");
        }
    }
    // Four conditions must hold together: the plane reports itself account-bound, and accounts,
    // per-account state and a launcher catalogue are all present. Any one missing gives the same
    // sentence.
    if (a.multiplayer_http && !(a.multiplayer_http->account_bound() && a.account_service && a.account_state_registry &&
                                a.launcher_catalog)) {
        refuse("multiplayer HTTP requires an account-bound session adapter");
    }
    if (a.multiplayer_runtime_config) {
        // The purchase catalogue is tested before its rules are queried, and the launcher
        // catalogue before the binding comparison below dereferences it.
        if (!(a.account_service && a.account_state_registry && a.launcher_catalog && a.purchase_catalog &&
              a.purchase_catalog->has_hunter_score_rules())) {
            refuse(
                "multiplayer runtime requires private accounts, per-account state, a launcher catalog, and a purchase "
                "catalogue with Dedazi Rivud rules");
        }
        if (!multiplayer_runtime_matches_launcher_catalog(*a.multiplayer_runtime_config, *a.launcher_catalog)) {
            refuse("multiplayer runtime launcher binding is inconsistent");
        }
    }
}

// Steps 20 to 26: the launch stores against the catalogue and the corpus;
// each store refuses with its own sentence.
void check_launch_stores(const ConstructorArguments& a, const ContractStore& contracts) {
    if (a.expedition_variants && !a.launcher_catalog) refuse("expedition variants require a launcher catalog");
    if (a.community_reserve_policy && !a.launcher_catalog) refuse("community reserve policy requires a launcher catalog");
    if (a.captured_reserve_populations && !a.launcher_catalog) {
        refuse("captured reserve populations require a launcher catalog");
    }
    if (a.new_account_testing_policy && !(a.account_service && a.account_state_registry && a.launcher_catalog)) {
        refuse("new-account testing policy requires accounts, state, and launcher catalog");
    }
    // Without a launcher catalogue there is nothing to bind, and the checks above have already
    // ruled out all four collaborators that depend on one. With a catalogue the binding is
    // validated even when none of the stores is present.
    if (!a.launcher_catalog) return;
    const FirstPartyHosts& hosts = contracts.hosts();
    // These two lookups go straight to the contract store, not through served, so a response with
    // another status or an empty body is passed on as it is.
    const ContractResponse* connect =
        contracts.get("POST", hosts.host(HostRole::game_server), launch::expedition_variants::CONNECT_PATH);
    const ContractResponse* application =
        contracts.get("POST", hosts.host(HostRole::api), launch::community_reserve_policy::APPLICATION_PATH);
    launch::LaunchBindingInputs inputs;
    // The inputs carry raw pointers borrowed from the arguments, and a store that was not supplied
    // appears as null in its slot. The order of the three slots is positional, so it must follow
    // the declaration of stores.
    inputs.launcher_catalog = a.launcher_catalog.get();
    inputs.stores = {a.expedition_variants.get(), a.captured_reserve_populations.get(),
                     a.community_reserve_policy.get()};
    inputs.subject_fingerprint = contracts.subject_fingerprint();
    // A missing response leaves its body at the default of LaunchBindingInputs, and the validation
    // below decides what that means.
    if (connect != nullptr) inputs.connect_body = connect->body;
    if (application != nullptr) inputs.application_body = application->body;
    launch::validate_launch_binding(inputs);
}

// Steps 28 and 29: purchases, testing policy and native definitions.
void check_purchase_definitions(const ConstructorArguments& a) {
    // Together with the next check this leaves few valid combinations. The catalogue alone or the
    // testing policy alone is fine without definitions; catalogue and policy together need them;
    // definitions need both of the others.
    if (a.native_definition_authority && !(a.purchase_catalog && a.new_account_testing_policy)) {
        refuse("native inventory definitions require the purchase catalog and new-account testing policy");
    }
    if (a.purchase_catalog && a.new_account_testing_policy && !a.native_definition_authority) {
        refuse("new-account testing purchases require native inventory definitions");
    }
    // Past this line the testing policy is present too, since the first check refuses definitions
    // without it.
    if (!a.purchase_catalog || !a.native_definition_authority) return;
    std::set<std::int64_t> required;
    try {
        required = a.purchase_catalog->weapon_item_ids();
        // The lookup is evaluated once, before the first insertion, so it is asked about weapon
        // ids only. The ammunition ids added in the loop are not looked up in turn.
        for (std::int64_t ammunition : a.purchase_catalog->compatible_ammunition_item_ids(required)) {
            required.insert(ammunition);
        }
    } catch (const std::exception&) {
        refuse("native inventory definition catalogue binding is invalid");
    }
    const std::set<std::int64_t> known = a.native_definition_authority->item_ids();
    // Coverage is tested in one direction. If weapons 10 and 11 need ammunition 20, known ids 10,
    // 11, 20 and 30 pass, while 10 and 11 alone are refused at 20. Extra definitions do no harm.
    for (std::int64_t id : required) {
        if (!known.contains(id)) refuse("native inventory definition catalogue coverage is incomplete");
    }
}

// Whether the catalogue's binding names at least one species row.
bool binding_names_a_species(const store::PurchaseCatalog& catalog) {
    // The payload is kept in a local because species points into it; searching a temporary would
    // leave that pointer dangling.
    const json::Value binding = catalog.application_binding_payload();
    const json::Value* species = binding.is_object() ? binding.find("species") : nullptr;
    if (species == nullptr) return false;
    // A row counts only if it is an object whose name is a non-empty string, so a null row, a
    // numeric name or "" does not.
    auto named = [](const json::Value& row) {
        const json::Value* name = row.is_object() ? row.find("name") : nullptr;
        return name != nullptr && name->is_string() && !name->as_string().empty();
    };
    // Species may come as a list of rows or as an object of rows. In the object form the keys are
    // ignored: {"7": {"name": ""}} names nothing, although it has a key. Any other JSON type falls
    // through to false.
    if (species->is_array()) {
        for (const json::Value& row : species->as_array()) {
            if (named(row)) return true;
        }
    } else if (species->is_object()) {
        for (const auto& [key, row] : species->as_object()) {
            if (named(row)) return true;
        }
    }
    return false;
}

// Steps 30 to 32: the trusted Application documents and what they yield.
void build_purchase_parts(const ConstructorArguments& a, const ContractStore& contracts, ConstructedParts& parts) {
    // Without a purchase catalogue the merged document, discounts, collectables, leaderboards and
    // weapon ids all stay empty.
    if (!a.purchase_catalog) return;
    const store::PurchaseCatalog& catalog = *a.purchase_catalog;
    try {
        const ContractResponse* application = served(contracts, "POST", HostRole::api, APPLICATION_PATH);
        if (application == nullptr) refuse("purchase catalog does not match the trusted Application contract");
        // Validation comes before the merge, so a body that fails its binding check is not used to
        // build the merged document.
        catalog.validate_application_binding(application->body);
        parts.merged_application = merge_purchase_application_catalogue(application->body, &catalog);
    } catch (const ApplicationConstructionError&) {
        // Handlers are tried in order, so this one must stand before the general handler. It lets
        // an error that already has its fixed sentence pass unchanged, while other standard
        // exceptions are reworded below.
        throw;
    } catch (const std::exception&) {
        refuse("purchase catalog does not match the trusted Application contract");
    }
    try {
        const ContractResponse* discounts = served(contracts, "GET", HostRole::api, DISCOUNTS_PATH);
        if (discounts == nullptr) refuse("trusted Application discounts contract is unavailable");
        parts.discounts = std::make_shared<const store::PurchaseDiscountCatalog>(
            store::PurchaseDiscountCatalog::from_application_body(discounts->body));
    } catch (const ApplicationConstructionError&) {
        throw;
    } catch (const std::exception&) {
        refuse("trusted Application discounts contract is unavailable");
    }
    try {
        const json::Value binding = catalog.application_binding_payload();
        // A failure here is not fatal, unlike the two blocks above. The handler stores an empty
        // definitions object, so with a purchase catalogue this pointer is set either way. The
        // scoring configuration may be null and is passed on as such.
        parts.collectables = std::make_shared<const progression::CollectableDefinitions>(
            progression::collectable_definitions(&binding, a.scoring_config.get()));
    } catch (const std::exception&) {
        parts.collectables = std::make_shared<const progression::CollectableDefinitions>();
    }
    if (a.account_service && a.account_state_registry) {
        try {
            // A catalogue that names no species just leaves the leaderboards null, but an
            // exception, whether from this test or from the service's constructor, ends
            // construction. The service gets the supplied clock, or the default one when there is
            // none.
            if (binding_names_a_species(catalog)) {
                parts.leaderboards = std::make_shared<community::LeaderboardService>(
                    *a.account_service, *a.account_state_registry, catalog, a.clock ? *a.clock : default_clock(),
                    LEADERBOARD_CACHE_SECONDS, contracts.hosts());
            }
        } catch (const std::exception&) {
            refuse("leaderboard composition is invalid");
        }
    }
    try {
        const std::set<std::int64_t> weapons = catalog.weapon_item_ids();
        // Copying from a set gives ascending ids without duplicates. An empty list and an absent
        // one stay distinct: a catalogue that reports no weapons yields a present, empty vector,
        // and one that throws yields no vector.
        parts.catalogue_weapon_ids.emplace(weapons.begin(), weapons.end());
    } catch (const std::exception&) {
        // A catalogue that cannot list its weapons leaves them absent.
    }
}

// Steps 35 to 38: the corpus catalogues and what they must carry.
void build_world_catalogues(const ConstructorArguments& a, const ContractStore& contracts, ConstructedParts& parts) {
    if (std::optional<store::ItemUnitCatalog> units = load_item_unit_catalog(contracts)) {
        parts.item_unit_catalog = std::make_shared<const store::ItemUnitCatalog>(std::move(*units));
    }
    std::optional<store::WorldItemCatalog> world = load_world_item_catalog(contracts);
    if (a.placeable_catalogue) {
        // The corpus may lack a world-item contract in general, but not when a placeable catalogue
        // has to be bound to it.
        if (!world) refuse("placeable catalogue requires a world-item contract");
        try {
            // The bound catalogue replaces the loaded one in the local variable, so every later
            // step, including the one that publishes it, sees the bound version.
            world = world->bind_placeable_catalogue(a.placeable_catalogue);
        } catch (const std::exception&) {
            refuse("world-item contract disagrees with the placeable catalogue");
        }
        if (a.new_account_testing_policy) {
            // A fresh account's catalogue must fit the placeable definitions too.
            try {
                // The same id goes into both calls, so the seed and the catalogues derived from it
                // belong to one account. The result of the binding is discarded; only whether it
                // throws matters.
                const json::Value seed = a.new_account_testing_policy->seed_domain(PROBE_ACCOUNT_ID);
                a.new_account_testing_policy->catalogs_for_account(seed, PROBE_ACCOUNT_ID)
                    .second.bind_placeable_catalogue(a.placeable_catalogue);
            } catch (const std::exception&) {
                refuse("new-account world-item catalogue disagrees with the placeable catalogue");
            }
        }
    }
    // Publishing must follow the binding above, because the local catalogue is moved from here.
    // The checks below read the published pointer instead, which is null when the corpus has no
    // world-item contract.
    if (world) parts.world_item_catalog = std::make_shared<const store::WorldItemCatalog>(std::move(*world));
    // The null pointer is passed deliberately: the check accepts it when the launcher catalogue
    // has no account-scoped spawns and refuses it otherwise.
    if (a.launcher_catalog) check_account_scoped_spawns(*a.launcher_catalog, parts.world_item_catalog.get());
    // The overlay is compared only when a single inventory state serves without a per-account
    // registry. With a registry present, this snapshot is not examined here.
    if (a.inventory_state && !a.account_state_registry && parts.world_item_catalog) {
        validate_world_item_overlay(contracts, a.inventory_state->world_items_snapshot(), *parts.world_item_catalog);
    }
}

}  // namespace

// Every account-scoped spawn of the launcher catalogue names a placed item
// the captured world-item catalogue knows, in a bound reserve.
void check_account_scoped_spawns(const launch::LauncherCatalog& catalog, const store::WorldItemCatalog* world_items) {
    // This exit comes before the null test, so a launcher catalogue without such spawns does not
    // need a world-item catalogue.
    if (!catalog.has_account_scoped_spawns()) return;
    if (world_items == nullptr) refuse("account-scoped launcher spawns require a world-item catalog");
    for (const launch::CatalogExpedition& expedition : catalog.expeditions()) {
        // Expeditions without a spawn are skipped, and for them a missing reserve binding is no
        // error here.
        if (!expedition.world_item_spawn) continue;
        const launch::CatalogWorldItemSpawn& spawn = *expedition.world_item_spawn;
        if (!expedition.world_reserve_id) refuse("account-scoped launcher spawn requires a reserve binding");
        const store::OwnedItem* item = world_items->find(spawn.guid);
        if (item == nullptr) refuse("account-scoped launcher spawn references an unavailable item");
        // Finding the guid is not enough. If the spawn names item 5 and the guid belongs to item
        // 6, or the ids agree but the defines differ, the spawn is refused, as it is when the item
        // cannot be placed.
        if (!item->placeable() || item->item_id != spawn.item_id || item->define != spawn.define) {
            refuse("account-scoped launcher spawn item binding is inconsistent");
        }
    }
}

void check_collaborators(const ConstructorArguments& a, const ContractStore& contracts) {
    check_scoring(a);
    // At least one source of gameplay state is required, and both may be supplied. The fingerprint
    // comparison that follows applies only to the single inventory state.
    if (!a.inventory_state && !a.account_state_registry) refuse("a gameplay state provider is required");
    if (a.inventory_state && a.inventory_state->subject_fingerprint() != contracts.subject_fingerprint()) {
        refuse("gameplay state subject does not match replay contracts");
    }
    // From here on a registry implies an account service, which the later checks that name only
    // the registry build on.
    if (a.account_state_registry && !a.account_service) refuse("account gameplay state requires private account mode");
    if (a.trophy_media_store && !(a.account_service && a.account_state_registry)) {
        refuse("trophy media requires private accounts and per-account state");
    }
    if (a.auth_abuse_control && !a.account_service) {
        refuse("authentication abuse controls require private account mode");
    }
    if (a.successful_sign_in_recorder && !a.account_service) {
        refuse("successful sign-in history composition is invalid");
    }
    check_multiplayer(a);
    if (a.gameplay_uow_repository && !a.account_state_registry) {
        refuse("gameplay unit-of-work requires per-account gameplay state");
    }
    if (a.launcher_catalog && !a.account_service) refuse("launcher catalog requires private account mode");
    if (a.launcher_catalog && !a.account_state_registry) refuse("launcher catalog requires per-account gameplay state");
    if (a.account_state_registry) {
        // No captured identity may reach a player, and no reviewed replay
        // may differ from its review.
        try {
            // Only the boundary's own exception type is turned into the fixed sentence; other
            // exceptions leave this block unchanged. The replay check below follows the same
            // pattern.
            validate_private_identity_contract_boundary(contracts);
        } catch (const PrivateIdentityBoundaryError&) {
            refuse("private identity contract boundary is unsafe");
        }
        // Without the operator's pins file nothing reviewed is replayed
        // (handle answers those routes as missing); with it, every reviewed
        // route the corpus holds must match its own pin, so a file listing
        // none refuses a corpus holding any.
        if (a.reviewed_replays) {
            try {
                validate_present_reviewed_account_safe_replays(contracts, *a.reviewed_replays);
            } catch (const CommunityReplaySafetyError&) {
                refuse("community generic replay boundary is unsafe");
            }
        }
    }
    // This comes last because a launcher catalogue has by now been shown to come with accounts and
    // per-account state, so the launch checks meet only that combination.
    check_launch_stores(a, contracts);
}

ConstructedParts construct_parts(const ConstructorArguments& a, const ContractStore& contracts) {
    ConstructedParts parts;
    // None of the checks in check_collaborators is repeated here. The definitions are verified
    // before any part is built, so an incomplete set is reported ahead of problems in the captured
    // documents.
    check_purchase_definitions(a);
    build_purchase_parts(a, contracts, parts);
    // A corpus without lodge slots is accepted and leaves the pointer null.
    if (std::optional<community::LodgeSlotCatalog> lodges = load_lodge_slot_catalog(contracts)) {
        parts.lodge_slot_catalog = std::make_shared<const community::LodgeSlotCatalog>(std::move(*lodges));
    }
    parts.diagnostics = std::make_shared<progression::ProgressionDiagnostics>();
    parts.presentation = std::make_shared<const progression::HarvestScorePresentationCatalog>();
    // An empty table is treated like a missing one, so users need to test only the pointer and not
    // the contents.
    if (a.species_symbol_table && !a.species_symbol_table->empty()) {
        parts.species_symbol_table = std::make_shared<const progression::SpeciesSymbolTable>(*a.species_symbol_table);
    }
    // The three units of work are created together over the same repository, so either all of them
    // exist or none does.
    if (a.gameplay_uow_repository) {
        parts.mission_preferences = std::make_shared<const state::MissionPreferenceUnitOfWork>(a.gameplay_uow_repository);
        parts.inventory_mapping = std::make_shared<const state::InventoryMappingUnitOfWork>(a.gameplay_uow_repository);
        parts.world_item_placement =
            std::make_shared<const store::WorldItemPlacementUnitOfWork>(a.gameplay_uow_repository);
    }
    build_world_catalogues(a, contracts, parts);
    return parts;
}

}  // namespace brackmoor::server
