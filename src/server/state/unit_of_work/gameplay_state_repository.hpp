// The durable gameplay unit-of-work repository: every account's units of
// work land in its gameplay-state document, under the account's lease and
// the document's writer lock, through the document's one commit path. The
// revision is the document's; `world_items` and `inventory` are the
// document's `worldItems` and `inventory` domains (so the legacy baseline
// and the committed domain are one value), and every other unit-of-work
// domain, the operation ledger and the audit log live in the document's
// `unitOfWork` domain.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t UNIT_OF_WORK_DOMAIN_SCHEMA_VERSION = 1;
// Refused when full, as the reference adapter does.
inline constexpr std::size_t UNIT_OF_WORK_MAX_OPERATIONS = 4096;
// The newest entries are kept: facts hold counts only and nothing reads
// them back, and refusing a full log would lock an account's moves for good.
inline constexpr std::size_t UNIT_OF_WORK_MAX_AUDIT_ENTRIES = 1024;

// The document's `unitOfWork` domain: its empty shape and its normaliser
// (invalid-value error "unit-of-work state is invalid").
json::Value empty_unit_of_work_domain();
json::Value normalize_unit_of_work_domain(const json::Value& domain);

namespace detail {
// Test seam: called at each commit boundary; a throw up to "before_publish"
// fails the commit with nothing published, at "after_publish" ambiguously.
using GameplayCommitFaultHook = std::function<void(GameplayCommitBoundary)>;
}  // namespace detail

class GameplayStateUnitOfWorkRepository final : public GameplayUnitOfWorkRepository {
public:
    explicit GameplayStateUnitOfWorkRepository(std::shared_ptr<AccountGameplayStateRegistry> registry,
                                               detail::GameplayCommitFaultHook fault_hook = {});

    GameplaySnapshot snapshot(std::string_view account_id) override;
    GameplayCommit execute(std::string_view account_id, const GameplayCommand& command,
                           const GameplayPlanner& planner) override;
    std::vector<GameplayAuditEntry> audit_entries(std::string_view account_id);
    std::size_t operation_count(std::string_view account_id);

private:
    AccountGameplayStateRegistry::Lease lease(std::string_view account_id);
    void inject(GameplayCommitBoundary boundary) const;

    std::shared_ptr<AccountGameplayStateRegistry> registry_;
    detail::GameplayCommitFaultHook fault_hook_;
};

}  // namespace brackmoor::server::state
