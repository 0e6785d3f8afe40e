// Me/me and Me/poll: the signed-in account's profile and the small envelope
// the launcher polls, each projected from the account's durable state onto
// its captured template under the lease of a connected game session. Also
// the rank-derived Dedazi Rivud, which the connect document carries too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/json/value.hpp"
#include "server/app/app.hpp"
#include "server/app/gameplay_context.hpp"
#include "server/app/json_answers.hpp"

namespace brackmoor::server {

namespace launch {
class BoundNewAccountTestingPolicy;
}
namespace community {
class LeaderboardService;
}
namespace progression {
class ProgressionDiagnostics;
class SpeciesSymbolTable;
}  // namespace progression
namespace store {
class PurchaseCatalog;
}

// What the connect, Me/me and Me/poll projections read besides the context;
// each step whose collaborator is absent or whose switch is off is skipped.
struct GameplayProjections {
    const ContractStore* contracts = nullptr;
    const GameplayContexts* contexts = nullptr;
    std::shared_ptr<accounts::AccountService> account_service;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> testing_policy;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<community::LeaderboardService> leaderboards;
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics;
    std::shared_ptr<const progression::SpeciesSymbolTable> species_table;
    std::optional<std::vector<std::int64_t>> weapon_item_ids;
    bool achievements_enabled = false;
    bool statistics_enabled = false;
    bool skills_enabled = false;
    bool profiles_enabled = false;
    bool settings_enabled = false;
    bool enable_authoritative_harvest_score = false;

    bool private_mode() const noexcept { return contexts != nullptr && !contexts->legacy_mode(); }
    bool has_hunter_score_rules() const noexcept;
};

// Runs one overlay step: any refusal other than the dispatcher's own kinds
// becomes detail::TemplateUnavailable (503 contract_unavailable).
template <class F>
void overlay_step(F&& step) {
    try {
        step();
    } catch (const detail::InvalidGameSession&) {
        throw;
    } catch (const detail::AccountStateUnavailable&) {
        throw;
    } catch (const detail::TemplateUnavailable&) {
        throw;
    } catch (const app::PrivateIdentityError&) {
        throw;
    } catch (const std::exception&) {
        throw detail::TemplateUnavailable();
    }
}

// The sum over the purchase catalogue's rank rules of the lesser of 1,000
// and the rule's value in the account's Statistics/total body.
// detail::TemplateUnavailable without rules or on any refusal, which is
// noted under "hunterscore.projection".
std::int64_t rank_derived_hunter_score(const GameplayProjections& projections, const GameplayRequestContext& context,
                                       const json::Value* statistics_snapshot = nullptr);

class MeProjections {
public:
    explicit MeProjections(GameplayProjections projections) : p_(std::move(projections)) {}

    // POST /v1/Me/me and /v1/Me/poll on the API host.
    Response me_profile(const detail::RouteRequest& request) const;
    Response me_poll(const detail::RouteRequest& request) const;

private:
    void project_friend_requests(json::Value& payload, const GameplayRequestContext& context) const;

    GameplayProjections p_;
};

}  // namespace brackmoor::server
