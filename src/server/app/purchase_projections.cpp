#include "server/app/purchase_projections.hpp"

#include "server/app/json_answers.hpp"
#include "server/app/me_projections.hpp"
#include "server/app/purchase_push_delivery.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/purchase_bonus_ammo.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server {
namespace {

bool runs_purchase_steps(const GameplayProjections& p, const GameplayRequestContext& context) {
    return context.granted() && p.purchase_catalog != nullptr;
}

json::Value purchases_of(const GameplayRequestContext& context) {
    try {
        return context.state->purchases_snapshot();
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

}  // namespace

store::WalletBaseline account_wallet_baseline(const GameplayProjections& p, const GameplayRequestContext& context) {
    if (!p.wallet_start) throw detail::AccountStateUnavailable();
    const state::GameplayState& state = *context.state;
    store::StartingBalance start = p.wallet_start(state);
    try {
        return {start.to_value(), state.harvest_rewards_snapshot(), state.taxidermy_snapshot()};
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
}

void apply_purchase_steps_to_connect(const GameplayProjections& p, json::Value& payload,
                                     const GameplayRequestContext& context,
                                     const std::optional<std::string>& session_id) {
    if (!runs_purchase_steps(p, context)) return;
    if (!p.testing_policy || !context.account_id) throw detail::TemplateUnavailable();
    const json::Value purchases = purchases_of(context);
    const store::WalletBaseline baseline = account_wallet_baseline(p, context);
    json::Value dogs;
    try {
        dogs = context.state->dogs_snapshot();
    } catch (const std::exception&) {
        throw detail::AccountStateUnavailable();
    }
    overlay_step([&] {
        store::apply_purchases_to_connect(payload, purchases, *p.purchase_catalog, baseline,
                                          p.native_definition_authority.get(), &dogs);
        p.testing_policy->apply_hunt_ammo_floor(payload, *context.account_id, p.purchase_catalog.get(),
                                                p.native_definition_authority.get());
    });
    // Every grant this connect projected counts as delivered to the session;
    // without the mark the session is never pushed to, so a failure only
    // costs the push.
    PurchasePushSettings push;
    push.purchase_push_enabled = p.purchase_push_enabled;
    push.diagnostics = p.diagnostics.get();
    register_purchase_delivery_session(push, *context.state, session_id, purchases);
}

void record_connect_ammunition_provenance(const GameplayProjections& p, const json::Value& payload,
                                          const GameplayRequestContext& context,
                                          const std::optional<std::string>& session_id) noexcept {
    if (!session_id || !p.hunt_ammo_provenance || !runs_purchase_steps(p, context)) return;
    p.hunt_ammo_provenance->record(*session_id, payload, *p.purchase_catalog);
}

void apply_purchase_steps_to_me(const GameplayProjections& p, json::Value& payload,
                                const GameplayRequestContext& context) {
    if (!runs_purchase_steps(p, context)) return;
    const json::Value purchases = purchases_of(context);
    const store::WalletBaseline baseline = account_wallet_baseline(p, context);
    overlay_step([&] { store::apply_purchases_to_me(payload, purchases, *p.purchase_catalog, baseline); });
}

void apply_purchase_steps_to_poll(const GameplayProjections& p, json::Value& payload,
                                  const GameplayRequestContext& context) {
    if (!runs_purchase_steps(p, context)) return;
    const json::Value purchases = purchases_of(context);
    const store::WalletBaseline baseline = account_wallet_baseline(p, context);
    overlay_step([&] { store::apply_purchases_to_poll(payload, purchases, baseline); });
}

}  // namespace brackmoor::server
