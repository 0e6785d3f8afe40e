/*
 * Keeps each account's gameplay state in process memory and commits plans to it by
 * compare-and-swap on the revision. A commit looks up the operation ledger, compares the revision,
 * runs the planner on a copied snapshot, then stages domains, ledger entry and audit entries in
 * local variables and publishes them together at the end. The fault hook is called between those
 * stages. An account must be provisioned before the other calls can find it. The index mutex
 * guards the account map and is released before a record's own mutex, which guards the committed
 * state, is taken.
 */
#include "server/state/unit_of_work/in_memory_repository.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "server/state/unit_of_work/planner_isolation.hpp"

namespace brackmoor::server::state {
namespace {

using json::Value;

// What a replay needs to answer without planning again. The digest tells a true repeat from the
// same identity used with different input, and the revision is the one the operation published,
// not the current one.
struct OperationRecord {
    std::string request_sha256;
    std::int64_t revision;
    std::vector<GameplayDomain> changed_domains;
    Value outcome;
};

using OperationKey = std::pair<std::string, std::string>;  // scope, operation id

// The range is checked while the value is still signed: -1 cast first would become a huge size_t
// and pass as an enormous capacity.
std::size_t capacity(std::int64_t value, const char* label) {
    if (value < 1 || value > GAMEPLAY_MAX_CAPACITY) throw GameplayValidationError(std::string(label) + " is invalid");
    return static_cast<std::size_t>(value);
}

}  // namespace

// What one publication replaces: revision, domains, ledger and log.
struct InMemoryGameplayUnitOfWorkRepository::CommittedAccountState {
    std::int64_t revision = 0;
    GameplayDomainMap domains;
    std::map<OperationKey, OperationRecord> operations;
    std::vector<GameplayAuditEntry> audits;
};

struct InMemoryGameplayUnitOfWorkRepository::AccountRecord {
    // Recursive because execute runs the fault hook with this mutex held; a hook that reads the
    // same account locks it again on the same thread, which is undefined behaviour with a plain
    // std::mutex.
    std::recursive_mutex mutex;
    CommittedAccountState committed;
};

InMemoryGameplayUnitOfWorkRepository::InMemoryGameplayUnitOfWorkRepository(std::int64_t max_operations_per_account,
                                                                           std::int64_t max_audit_entries_per_account,
                                                                           FaultHook fault_hook)
    : max_operations_(capacity(max_operations_per_account, "gameplay operation capacity")),
      max_audit_entries_(capacity(max_audit_entries_per_account, "gameplay audit capacity")),
      fault_hook_(std::move(fault_hook)) {}

// Defined here because AccountRecord is incomplete in the header, and destroying the map of
// unique_ptr needs the complete type.
InMemoryGameplayUnitOfWorkRepository::~InMemoryGameplayUnitOfWorkRepository() = default;

void InMemoryGameplayUnitOfWorkRepository::reject_planner_repository_access() const {
    detail::reject_planner_repository_access(this);
}

void InMemoryGameplayUnitOfWorkRepository::inject(GameplayCommitBoundary boundary) const {
    detail::inject_commit_fault(fault_hook_, boundary);
}

// The reference stays valid after the index lock is gone, since the map holds pointers and later
// insertions do not move a record. The caller must lock the record's mutex before touching its
// committed state.
InMemoryGameplayUnitOfWorkRepository::AccountRecord& InMemoryGameplayUnitOfWorkRepository::account(std::string_view account_id) {
    detail::check_gameplay_account_id(account_id);
    std::lock_guard lock(index_mutex_);
    auto found = accounts_.find(account_id);
    if (found == accounts_.end()) throw GameplayAccountNotFoundError();
    return *found->second;  // records are never removed
}

void InMemoryGameplayUnitOfWorkRepository::provision_account(std::string_view account_id,
                                                             const std::optional<GameplayDomainMap>& initial_domains) {
    reject_planner_repository_access();
    detail::check_gameplay_account_id(account_id);
    auto record = std::make_unique<AccountRecord>();
    // Built before the index lock is taken, so a large initial state does not hold up lookups of
    // other accounts. Without initial domains the map stays empty.
    if (initial_domains) record->committed.domains = GameplaySnapshot(0, *initial_domains).domains_snapshot();
    std::lock_guard lock(index_mutex_);
    // Check and insertion share one lock, so of two concurrent calls for the same id one succeeds
    // and the other throws.
    if (accounts_.contains(account_id)) throw GameplayAccountExistsError();
    accounts_.emplace(std::string(account_id), std::move(record));
}

GameplaySnapshot InMemoryGameplayUnitOfWorkRepository::snapshot(std::string_view account_id) {
    reject_planner_repository_access();
    AccountRecord& record = account(account_id);
    std::lock_guard lock(record.mutex);
    // Revision and domains are read under one lock and so belong to the same commit.
    return GameplaySnapshot(record.committed.revision, record.committed.domains);
}

std::vector<GameplayAuditEntry> InMemoryGameplayUnitOfWorkRepository::audit_entries(std::string_view account_id) {
    reject_planner_repository_access();
    AccountRecord& record = account(account_id);
    std::lock_guard lock(record.mutex);
    return record.committed.audits;
}

std::size_t InMemoryGameplayUnitOfWorkRepository::operation_count(std::string_view account_id) {
    reject_planner_repository_access();
    AccountRecord& record = account(account_id);
    std::lock_guard lock(record.mutex);
    return record.committed.operations.size();
}

GameplayCommit InMemoryGameplayUnitOfWorkRepository::execute(std::string_view account_id, const GameplayCommand& command,
                                                             const GameplayPlanner& planner) {
    reject_planner_repository_access();
    if (!planner) throw GameplayValidationError("gameplay planner is invalid");
    AccountRecord& record = account(account_id);
    // Held until return, planner run included. Commits on one account are therefore serialised,
    // and the revision compared below cannot go stale before publication; other accounts are not
    // blocked.
    std::lock_guard lock(record.mutex);
    CommittedAccountState& committed = record.committed;

    // A known identity answers its recorded result, even at a stale revision.
    const auto& operation = command.operation();
    std::optional<OperationKey> key;
    if (operation) {
        key.emplace(operation->scope(), operation->operation_id());
        if (auto found = committed.operations.find(*key); found != committed.operations.end()) {
            const OperationRecord& prior = found->second;
            if (prior.request_sha256 != operation->request_sha256()) throw GameplayOperationConflictError();
            // If an operation published revision 5 and is repeated when the account is at 9, this
            // returns 5 with replayed set; no planner runs and no audit entry is added.
            return GameplayCommit(prior.revision, true, prior.changed_domains, prior.outcome);
        }
    }
    // Must follow the ledger lookup: a repeated command carries a revision that its own first
    // commit made stale, and would be refused here.
    if (command.expected_revision() != committed.revision) throw GameplayRevisionConflictError();
    if (committed.revision >= GAMEPLAY_MAX_REVISION) throw GameplayCapacityError("gameplay revision capacity is exhausted");

    const GameplaySnapshot snapshot(committed.revision, committed.domains);
    inject(GameplayCommitBoundary::AFTER_SNAPSHOT);

    const GameplayPlan plan_value = detail::run_isolated_planner(this, planner, snapshot);
    const GameplayPlan* plan = &plan_value;
    inject(GameplayCommitBoundary::AFTER_PLAN);

    const std::int64_t next = committed.revision + 1;
    std::vector<GameplayDomain> changed;
    GameplayDomainMap staged = committed.domains;
    for (const auto& [domain, value] : plan->changes()) {
        changed.push_back(domain);  // the map is ordered by domain text
        staged.insert_or_assign(domain, value);
    }
    // Passes the merged domains, not just the changes, through the snapshot constructor, so its
    // checks cover the state that will be published.
    staged = GameplaySnapshot(next, staged).domains_snapshot();
    inject(GameplayCommitBoundary::AFTER_DOMAINS_STAGED);

    std::map<OperationKey, OperationRecord> staged_operation;
    if (key) {
        // A full ledger stops only new identities. Recorded ones were answered above, and commands
        // without an operation skip this block.
        if (committed.operations.size() >= max_operations_)
            throw GameplayCapacityError("gameplay operation capacity is exhausted");
        staged_operation.emplace(*key, OperationRecord{operation->request_sha256(), next, changed, plan->outcome()});
    }
    inject(GameplayCommitBoundary::AFTER_OPERATION_STAGED);

    const auto& facts = plan->audit_facts();
    // The facts fit as a whole or the commit fails: with a limit of 65,536 and 65,530 entries, six
    // facts pass and seven do not.
    if (committed.audits.size() + facts.size() > max_audit_entries_) {
        throw GameplayCapacityError("gameplay audit capacity is exhausted");
    }
    std::vector<GameplayAuditEntry> staged_audits;
    staged_audits.reserve(facts.size());
    for (const auto& fact : facts) staged_audits.push_back(GameplayAuditEntry{next, fact});
    // Room for the new entries now, so publication cannot fail; geometric
    // growth keeps a long log from being moved on every commit.
    if (const std::size_t needed = committed.audits.size() + staged_audits.size(); needed > committed.audits.capacity()) {
        // With 100 entries in a capacity of 100 and three new facts, this reserves 200. Capping at
        // the limit cannot go below the need, which was checked above. Only capacity changes, so a
        // later failure still leaves the log's contents as they were.
        committed.audits.reserve(std::min(std::max(needed, 2 * committed.audits.capacity()), max_audit_entries_));
    }
    inject(GameplayCommitBoundary::AFTER_AUDIT_STAGED);

    // Built before publication because copying the outcome may throw.
    GameplayCommit result(next, false, changed, plan->outcome());
    inject(GameplayCommitBoundary::BEFORE_PUBLISH);

    // Publication: nothing below can fail, so revision, domains, ledger and
    // log change together.
    committed.revision = next;
    committed.domains.swap(staged);
    // Moves the map node across without allocating. The key is known to be absent, as the lookup
    // above ran under the same lock.
    committed.operations.merge(staged_operation);
    std::move(staged_audits.begin(), staged_audits.end(), std::back_inserter(committed.audits));
    inject(GameplayCommitBoundary::AFTER_PUBLISH);
    return result;
}

}  // namespace brackmoor::server::state
