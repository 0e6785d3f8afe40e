// The contract's executable reference: everything in process memory,
// deterministic, lost when the process ends. Nothing provisions accounts in
// the service, so it serves tests and future adapters as the rule book of
// revisions, idempotency, audit, isolation, concurrency and failure
// boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t GAMEPLAY_DEFAULT_MAX_OPERATIONS = 4096;
inline constexpr std::int64_t GAMEPLAY_DEFAULT_MAX_AUDIT_ENTRIES = 65536;
inline constexpr std::int64_t GAMEPLAY_MAX_CAPACITY = 1000000;

class InMemoryGameplayUnitOfWorkRepository final : public GameplayUnitOfWorkRepository {
public:
    // Called at each commit boundary; a failure up to "before_publish" makes
    // the commit fail with nothing published, at "after_publish" ambiguous.
    using FaultHook = std::function<void(GameplayCommitBoundary)>;

    explicit InMemoryGameplayUnitOfWorkRepository(std::int64_t max_operations_per_account = GAMEPLAY_DEFAULT_MAX_OPERATIONS,
                                                  std::int64_t max_audit_entries_per_account = GAMEPLAY_DEFAULT_MAX_AUDIT_ENTRIES,
                                                  FaultHook fault_hook = {});
    ~InMemoryGameplayUnitOfWorkRepository() override;
    InMemoryGameplayUnitOfWorkRepository(const InMemoryGameplayUnitOfWorkRepository&) = delete;
    InMemoryGameplayUnitOfWorkRepository& operator=(const InMemoryGameplayUnitOfWorkRepository&) = delete;

    // Creates the account's root at revision 0 with an empty ledger and log.
    void provision_account(std::string_view account_id, const std::optional<GameplayDomainMap>& initial_domains = std::nullopt);
    GameplaySnapshot snapshot(std::string_view account_id) override;
    GameplayCommit execute(std::string_view account_id, const GameplayCommand& command, const GameplayPlanner& planner) override;
    std::vector<GameplayAuditEntry> audit_entries(std::string_view account_id);
    std::size_t operation_count(std::string_view account_id);

private:
    struct CommittedAccountState;
    struct AccountRecord;

    AccountRecord& account(std::string_view account_id);
    void reject_planner_repository_access() const;
    void inject(GameplayCommitBoundary boundary) const;

    std::size_t max_operations_;
    std::size_t max_audit_entries_;
    FaultHook fault_hook_;
    std::mutex index_mutex_;
    std::map<std::string, std::unique_ptr<AccountRecord>, std::less<>> accounts_;
};

}  // namespace brackmoor::server::state
