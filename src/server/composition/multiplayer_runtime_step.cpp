// The application's side of the in-process multiplayer runtime: the checks
// that the captured contracts and the launcher catalogue can carry it, its
// composition, the account snapshot it asks for, the NAT preflight and the
// plane's presence for the heartbeat.

#include <stdexcept>

#include "server/accounts/account_service.hpp"
#include "server/app/account_catalog.hpp"
#include "server/app/account_world.hpp"
#include "server/composition/application.hpp"
#include "server/app/catalogue_loaders.hpp"
#include "server/app/multiplayer_preflight.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/multiplayer/multiplayer_static_map.hpp"
#include "server/multiplayer/nat_admission.hpp"
#include "server/multiplayer/runtime_launch_plane.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/feeder_refill_domain.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/world_items.hpp"

namespace brackmoor::server {

namespace {

constexpr std::string_view APPLICATION_PATH = "/v1/Application/application";

// The sentence is the whole of what the caller learns, so each check below passes one of its own.
[[noreturn]] void refuse(const char* sentence) { throw ApplicationConstructionError(sentence); }

[[noreturn]] void snapshot_unavailable() {
    throw multiplayer::MultiplayerRuntimeUnavailable("account multiplayer snapshot is unavailable");
}

// Adapts the plane to the heartbeat's interface. It shares ownership, so the plane lives at least
// as long as this object.
class PlanePresence final : public gameplay::HeartbeatPresence {
public:
    explicit PlanePresence(std::shared_ptr<multiplayer::RuntimeLaunchPlane> plane) : plane_(std::move(plane)) {}
    bool owns_session(const std::string& session_id) override { return plane_->owns_session(session_id); }
    bool observe_heartbeat(const std::string& session_id, std::string_view body,
                           std::string_view client_address) override {
        return plane_->observe_heartbeat(session_id, body, client_address);
    }

private:
    std::shared_ptr<multiplayer::RuntimeLaunchPlane> plane_;
};

// Tells whether applying refills can matter. A missing, empty or non-object entry counts as no
// feeders: {"feeders": {}, "sources": {"a": 1}} gives true, {"feeders": []} gives false.
bool holds_feeders(const json::Value& domain) {
    if (!domain.is_object()) return false;
    for (const char* key : {"feeders", "sources"}) {
        const json::Value* value = domain.as_object().find(key);
        if (value != nullptr && value->is_object() && !value->as_object().empty()) return true;
    }
    return false;
}

}  // namespace

// Precondition: multiplayer_runtime_config is set, since the launcher check dereferences it before
// the validation further down. The cheap checks run first, each with its own sentence; the plane
// is published only once the composition has succeeded.
void CompatibilityApplication::compose_multiplayer_runtime() {
    const ConstructorArguments& a = arguments_;
    // The end of this method fills these same three arguments, so a second call after a success is
    // refused here as well.
    if (a.multiplayer_http || a.multiplayer_oauth || a.multiplayer_map_locations) {
        refuse("multiplayer runtime configuration conflicts with legacy multiplayer service injection");
    }
    // The null tests come first because has_hunter_score_rules and the launcher check below go
    // through these pointers.
    if (!a.account_service || !a.account_state_registry || !a.launcher_catalog || !a.purchase_catalog ||
        !a.purchase_catalog->has_hunter_score_rules()) {
        refuse(
            "multiplayer runtime requires private accounts, per-account state, a launcher catalog, and a purchase "
            "catalogue with Dedazi Rivud rules");
    }
    if (!multiplayer_runtime_matches_launcher_catalog(*a.multiplayer_runtime_config, *a.launcher_catalog)) {
        refuse("multiplayer runtime launcher binding is inconsistent");
    }
    // The captured answer is needed for its body: the static map locations are built from it
    // below, hence the demand for status 200 and a non-empty body.
    const ContractResponse* application =
        contracts_.get("POST", contracts_.hosts().host(HostRole::api), APPLICATION_PATH);
    if (application == nullptr || application->status != 200 || application->body.empty()) {
        refuse("multiplayer runtime requires the trusted Application application contract");
    }
    if (!world_item_catalog_ || !multiplayer_contracts_are_usable(contracts_)) {
        refuse(
            "multiplayer runtime requires the complete trusted game-connect, heartbeat, HTTP, and world-item "
            "contracts");
    }
    std::shared_ptr<const multiplayer::InProcessMultiplayerRuntime> runtime;
    try {
        const multiplayer::MultiplayerRuntimeConfig& config =
            multiplayer::validate_multiplayer_runtime_config(a.multiplayer_runtime_config.get());
        auto static_map = std::make_shared<const multiplayer::StaticMapLocationCatalog>(
            multiplayer::StaticMapLocationCatalog::from_application_body(application->body));
        // Kept as a member because the transport preflight later needs the same attestor that the
        // runtime is given here.
        nat_attestor_ = multiplayer::NatAdmissionEndpointAttestor::from_runtime_config(
            config, default_clock(), multiplayer::NatAdmissionEndpointAttestor::secure_nonces(), a.nat_admission_timeout_seconds);
        // The callback captures this, so the runtime may ask for snapshots only while this
        // application exists at the same address. Each snapshot is built when asked for, not at
        // composition.
        runtime = multiplayer::compose_multiplayer_runtime(
            a.multiplayer_runtime_config, a.account_service, a.purchase_catalog, std::move(static_map),
            [this](const accounts::Account& account) { return multiplayer_account_snapshot(account); }, nat_attestor_,
            nullptr, {a.multiplayer_aliases_per_account, a.multiplayer_lobbies_per_account,
                      a.multiplayer_sessions_per_account});
    } catch (...) {
        // Every failure of the step, not only value errors; no detail leaves.
        refuse("multiplayer runtime composition is unavailable");
    }
    // From here on multiplayer_runtime() is no longer null. The presence and the HTTP argument
    // share this one plane, so a session known to one is known to the other.
    runtime_plane_ = std::make_shared<multiplayer::RuntimeLaunchPlane>(runtime);
    multiplayer_presence_ = std::make_unique<PlanePresence>(runtime_plane_);
    // The local name a refers to this same object, so these writes also change what it shows. All
    // three services come from one runtime and must be replaced together.
    arguments_.multiplayer_http = runtime_plane_;
    arguments_.multiplayer_oauth = runtime->oauth_aliases();
    arguments_.multiplayer_map_locations = runtime->map_locations();
}

// Null until the composition step has succeeded. The pointer is borrowed from the plane, and the
// caller must not delete it.
const multiplayer::InProcessMultiplayerRuntime* CompatibilityApplication::multiplayer_runtime() const noexcept {
    return runtime_plane_ ? runtime_plane_->runtime().get() : nullptr;
}

// An empty view means that no runtime was composed.
std::string_view CompatibilityApplication::multiplayer_ownership_model() const noexcept {
    return runtime_plane_ ? multiplayer::IN_PROCESS_OWNERSHIP_MODEL : std::string_view{};
}

// Without a composed runtime both pointers may be null; they are passed on as they are, and the
// called function decides what that means.
multiplayer::NatAdmissionCounters CompatibilityApplication::preflight_multiplayer_transport() const {
    return multiplayer::preflight_multiplayer_transport(multiplayer_runtime(), nat_attestor_.get());
}

// Builds one account's view in stages: world items become rows, the rows decide which spawned
// expeditions remain, and those expeditions decide the launch selections. Failures derived from
// std::exception reach the caller as MultiplayerRuntimeUnavailable.
std::shared_ptr<const multiplayer::AccountMultiplayerSnapshot> CompatibilityApplication::multiplayer_account_snapshot(
    const accounts::Account& account) const {
    if (!arguments_.account_state_registry || !arguments_.launcher_catalog || !account_catalog_ || !account_world_) {
        snapshot_unavailable();
    }
    try {
        const std::string account_id = account.account_id();
        // The only lease of the call.
        state::AccountGameplayStateRegistry::Lease lease = arguments_.account_state_registry->lease(account_id);
        // This reference goes through the lease, so the lease has to stay in scope until the last
        // snapshot is read near the end.
        state::GameplayState& state = *lease;
        AccountTestingCatalogs catalogs = account_world_->account_testing_catalogs(account_id, state);
        // The account's own catalogue wins over the application's. The pointer may lead into
        // catalogs, which must therefore outlive every use of it.
        const store::WorldItemCatalog* world_catalog =
            catalogs.world_item_catalog ? &*catalogs.world_item_catalog : world_item_catalog_.get();
        if (world_catalog == nullptr) {
            throw multiplayer::MultiplayerRuntimeUnavailable("account multiplayer world catalogue is unavailable");
        }
        const json::Value world_items = account_world_->world_items_projection(state, account_id);
        // Without a testing grant the items must agree with the captured contracts. With one that
        // check is skipped and placed_items is called with its result dropped, so only an
        // exception from it has an effect.
        if (!catalogs.testing_grant) {
            validate_world_item_overlay(contracts_, world_items, *world_catalog);
        } else {
            (void)world_catalog->placed_items(world_items);
        }

        json::Object me;
        // The projection writes into the "worlditems" of a "me" object, so a minimal one is made
        // with nothing else in it.
        me.insert_or_assign("worlditems", json::Array{});
        json::Value rows_holder(std::move(me));
        store::apply_world_items_to_me(rows_holder, world_items, *world_catalog);
        const json::Value feeders = state.feeder_refills_snapshot();
        // Runs after the world items are applied because it works on the rows they produced.
        if (holds_feeders(feeders)) state::apply_feeder_refills_to_worlditems(rows_holder, feeders);
        const json::Value* row_list = rows_holder.as_object().find("worlditems");
        // Throws inside the try block; the first handler lets it through unchanged.
        if (row_list == nullptr || !row_list->is_array()) snapshot_unavailable();
        // The same rows serve the placement test below and become dynamic_rows, which keeps rows
        // and selections in agreement.
        std::vector<json::Value> rows(row_list->as_array().begin(), row_list->as_array().end());

        std::vector<launch::CatalogExpedition> kept;
        for (launch::CatalogExpedition& expedition :
             account_catalog_->catalog_expeditions_for_state(state, account_id, world_catalog, world_items)) {
            // An expedition not tied to a world item needs no row and is kept unconditionally.
            if (!expedition.world_item_spawn) {
                kept.push_back(std::move(expedition));
                continue;
            }
            const launch::CatalogWorldItemSpawn& spawn = *expedition.world_item_spawn;
            // A spawn counts as placed only if a single row matches reserve, id, item_id and
            // define together. For guid 7 and item_id 12, a row with id 7 and item_id 12 but
            // another reserve does not match, nor does any row when the expedition has no
            // world_reserve_id. Types are tested before values are read, so a malformed row is
            // passed over.
            const bool placed = std::any_of(rows.begin(), rows.end(), [&](const json::Value& row) {
                if (!row.is_object()) return false;
                const json::Object& r = row.as_object();
                const json::Value* reserve = r.find("reserve");
                const json::Value* id = r.find("id");
                const json::Value* item_id = r.find("item_id");
                const json::Value* define = r.find("define");
                return reserve != nullptr && reserve->is_int64() && expedition.world_reserve_id &&
                       reserve->as_int64() == *expedition.world_reserve_id && id != nullptr && id->is_int64() &&
                       id->as_int64() == spawn.guid && item_id != nullptr && item_id->is_int64() &&
                       item_id->as_int64() == spawn.item_id && define != nullptr && define->is_string() &&
                       define->as_string() == spawn.define;
            });
            if (placed) kept.push_back(std::move(expedition));
        }
        // The shared launcher catalogue is first narrowed to the kept expeditions, then bound to
        // this account, so the selections below belong to this account's view.
        const launch::LauncherCatalog bound =
            account_bound_launcher_catalog(arguments_.launcher_catalog->account_view(kept), account_id);
        std::vector<launch::FixedLaunchSelection> selections;
        for (const launch::FixedLaunchSelection& selection : bound.selections()) {
            // Selections without a world item spawn are left out of the snapshot's dynamic part.
            if (selection.world_item_spawn) selections.push_back(selection);
        }
        multiplayer::AccountMultiplayerSnapshot::Fields fields;
        fields.account_id = account_id;
        fields.statistics_state = state.statistics_snapshot();
        fields.collectables_state = state.collectables_snapshot();
        fields.dynamic_rows = std::move(rows);
        fields.dynamic_selections = std::move(selections);
        return std::make_shared<const multiplayer::AccountMultiplayerSnapshot>(std::move(fields));
    } catch (const multiplayer::MultiplayerRuntimeUnavailable&) {
        // Rethrown as it is, so that the world catalogue's own sentence is not replaced by the
        // general one below.
        throw;
    } catch (const std::exception&) {
        // State, lease, value and world-item contract failures alike.
        snapshot_unavailable();
    }
}

}  // namespace brackmoor::server
