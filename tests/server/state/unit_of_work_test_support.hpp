// A repository for the unit-of-work tests: the in-memory adapter behind
// scripted interference (another writer committing between a snapshot and
// `execute`, a lost or doctored commit result) and call counters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"
#include "server/state/unit_of_work/in_memory_repository.hpp"

namespace brackmoor::server::state::testing {

inline const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
inline const std::string OTHER_ACCOUNT = "fedcba9876543210fedcba9876543210";

// A plan that writes one domain, as another writer of the account would.
inline void commit_elsewhere(GameplayUnitOfWorkRepository& repository, std::string_view account, GameplayDomain domain,
                             const json::Value& value) {
    const auto snapshot = repository.snapshot(account);
    repository.execute(account, GameplayCommand(snapshot.revision()), [&](const GameplaySnapshot&) {
        GameplayDomainMap changes;
        changes.emplace(domain, value);
        return GameplayPlan(changes, json::Value(), {GameplayAuditFact("test.interference")});
    });
}

class ScriptedRepository final : public GameplayUnitOfWorkRepository {
public:
    explicit ScriptedRepository(std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> inner) : inner_(std::move(inner)) {}

    GameplaySnapshot snapshot(std::string_view account_id) override {
        ++snapshots;
        return inner_->snapshot(account_id);
    }

    GameplayCommit execute(std::string_view account_id, const GameplayCommand& command, const GameplayPlanner& planner) override {
        ++executions;
        // Another writer wins the race: the command's revision is stale.
        if (conflicts_left > 0) {
            --conflicts_left;
            commit_elsewhere(*inner_, account_id, GameplayDomain::WALLET, json::Value(executions));
        }
        if (before_execute) before_execute(account_id);
        GameplayCommit commit = inner_->execute(account_id, command, planner);
        return doctor ? doctor(commit) : commit;
    }

    int snapshots = 0;
    int executions = 0;
    int conflicts_left = 0;
    // Runs before the inner execute; may throw to stand for a lost result.
    std::function<void(std::string_view)> before_execute;
    std::function<GameplayCommit(const GameplayCommit&)> doctor;

    InMemoryGameplayUnitOfWorkRepository& inner() { return *inner_; }

private:
    std::shared_ptr<InMemoryGameplayUnitOfWorkRepository> inner_;
};

}  // namespace brackmoor::server::state::testing
