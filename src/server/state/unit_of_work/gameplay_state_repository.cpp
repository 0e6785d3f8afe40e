/*
 * Runs gameplay commands against an account's gameplay-state document as optimistic, replayable
 * commits. A call leases the account's document, takes its writer lock and merges two places into
 * one view: the domains that have their own document key and those nested under the unit-of-work
 * value. execute answers a known operation from the ledger, compares revisions, runs the planner
 * on a snapshot, then stages domains, ledger record and audit facts before a single commit_domains
 * call. Until that call the work is on local values, so a throw leaves the document as it was. The
 * normaliser defines the stored shape that the readers here rely on when they dereference lookups
 * without checking them.
 */
#include "server/state/unit_of_work/gameplay_state_repository.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "server/state/unit_of_work/planner_isolation.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Document key of the value that holds the nested domains, the operation ledger and the audit log.
// Stored documents are looked up by this text, so changing it would make an existing account read
// as one with an empty ledger.
constexpr std::string_view UNIT_OF_WORK_KEY = "unitOfWork";

// The one refusal for a malformed stored value, whichever check failed, so the message doesn't
// tell which part was wrong.
[[noreturn]] void invalid_domain() { throw InvalidValueError("unit-of-work state is invalid"); }

// Equal size plus the presence of each listed key rules out both missing and extra members,
// provided the list itself has no duplicates.
bool exact_keys(const Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.as_object().size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!value.as_object().contains(key)) return false;
    }
    return true;
}

// Takes the pointer from a find, so an absent member simply fails. The lower bound is 1, not 0,
// because a record is written with the revision after its commit: the first commit on revision 0
// records 1.
bool positive_revision(const Value* v) {
    return v != nullptr && v->is_int64() && v->as_int64() >= 1 && v->as_int64() <= GAMEPLAY_MAX_REVISION;
}

// The document key of a unit-of-work domain kept in its own document domain.
std::optional<std::string_view> document_key(GameplayDomain domain) {
    // These two texts are the document's spelling, which differs from the domain text: WORLD_ITEMS
    // is "worldItems" here but "world_items" in changedDomains. No value means that the domain is
    // nested under the unit-of-work value.
    if (domain == GameplayDomain::INVENTORY) return "inventory";
    if (domain == GameplayDomain::WORLD_ITEMS) return "worldItems";
    return std::nullopt;
}

// Keeps the order of the list, so that a replay returns the changed domains in the order of the
// first commit.
Value changed_domain_texts(const std::vector<GameplayDomain>& domains) {
    Array out;
    for (GameplayDomain domain : domains) out.emplace_back(gameplay_domain_text(domain));
    return Value(std::move(out));
}

// Inverse of changed_domain_texts. The lookup is dereferenced unchecked, so the texts must have
// come from that function or have passed normalize_operation.
std::vector<GameplayDomain> changed_domains_of(const Value& texts) {
    std::vector<GameplayDomain> out;
    for (const Value& text : texts.as_array()) out.push_back(*gameplay_domain_from_text(text.as_string()));
    return out;
}

// Checks one ledger record. The kinds are tested first because the string and integer accessors
// below depend on them.
Value normalize_operation(const Value& record) {
    if (!exact_keys(record, {"scope", "operationId", "requestSha256", "revision", "changedDomains", "outcome"}) ||
        !record.at("scope").is_string() || !record.at("operationId").is_string() ||
        !record.at("requestSha256").is_string() || !positive_revision(record.find("revision")) ||
        !record.at("changedDomains").is_array()) {
        invalid_domain();
    }
    // Built only for its constructor's checks on the scope and the two digests, then dropped. Its
    // validation error is turned into the common refusal by normalize_unit_of_work_domain.
    GameplayOperationIdentity(record.at("scope").as_string(), record.at("operationId").as_string(),
                              record.at("requestSha256").as_string());
    // Catches a domain listed twice, which GameplayCommit would refuse when the record is
    // replayed.
    GameplayDomainSet seen;
    for (const Value& text : record.at("changedDomains").as_array()) {
        const auto domain = text.is_string() ? gameplay_domain_from_text(text.as_string()) : std::nullopt;
        if (!domain || !seen.insert(*domain).second) invalid_domain();
    }
    Value out = record;
    // The outcome is measured as a root value of its own, so the value and depth limits apply to
    // each outcome and not to the ledger as a whole.
    out.at("outcome") = detail::normalize_json(record.at("outcome"), "gameplay outcome");
    return out;
}

// Sends action and data through GameplayAuditFact, so a stored entry obeys the same name and
// object rules as a newly planned one.
Value normalize_audit_entry(const Value& entry) {
    if (!exact_keys(entry, {"revision", "action", "data"}) || !positive_revision(entry.find("revision")) ||
        !entry.at("action").is_string()) {
        invalid_domain();
    }
    const GameplayAuditFact fact(entry.at("action").as_string(), entry.at("data"));
    return Value(Object{{"revision", entry.at("revision")}, {"action", fact.action()}, {"data", fact.data_view()}});
}

// The account's unit-of-work state read from its document.
struct AccountView {
    // Revision of the whole document, which the command's expected revision is compared with.
    std::int64_t revision = 0;
    // Domains from both places, keyed by enumeration. A domain that was never stored has no entry,
    // which is different from an entry holding null.
    GameplayDomainMap domains;
    // Still contains its nested domains, ledger and audit log. execute edits this value and writes
    // it back whole.
    Value unit_of_work;
};

// Merges both storage places into one map. An account without a unit-of-work value is read as
// having the empty shape, so a first command needs no setup step.
AccountView read_account(const GameplayState& state) {
    AccountView view;
    view.revision = state.revision();
    // The document holds its domains in normal form.
    view.unit_of_work = state.stored_domain(UNIT_OF_WORK_KEY).value_or(empty_unit_of_work_domain());
    // The normaliser refuses inventory and world items inside this object, so the two emplace
    // calls below can't meet an entry that is already there.
    for (const auto& [text, value] : view.unit_of_work.at("domains").as_object()) {
        view.domains.emplace(*gameplay_domain_from_text(text), value);
    }
    for (const GameplayDomain domain : {GameplayDomain::INVENTORY, GameplayDomain::WORLD_ITEMS}) {
        if (auto stored = state.stored_domain(*document_key(domain))) view.domains.emplace(domain, std::move(*stored));
    }
    return view;
}

// Linear search by scope and operation id alone. The request digest is left to the caller, which
// must tell a retry from an id reused for another request. The pointer refers into the argument
// and is valid only while that value is neither moved nor changed.
const Value* find_operation(const Value& unit_of_work, const GameplayOperationIdentity& operation) {
    for (const Value& record : unit_of_work.at("operations").as_array()) {
        if (record.at("scope").as_string() == operation.scope() &&
            record.at("operationId").as_string() == operation.operation_id()) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace

// Must satisfy normalize_unit_of_work_domain, since the audit and count readers pass it through
// there when nothing is stored.
Value empty_unit_of_work_domain() {
    return Value(Object{{"schemaVersion", UNIT_OF_WORK_DOMAIN_SCHEMA_VERSION},
                        {"domains", Value(Object{})},
                        {"operations", Value(Array{})},
                        {"audit", Value(Array{})}});
}

// Rebuilds the value from checked parts. Validation errors and JSON type errors raised by the
// helpers become the same refusal as the direct checks.
Value normalize_unit_of_work_domain(const Value& domain) {
    try {
        if (!exact_keys(domain, {"schemaVersion", "domains", "operations", "audit"}) ||
            !(domain.at("schemaVersion").is_int64() &&
              domain.at("schemaVersion").as_int64() == UNIT_OF_WORK_DOMAIN_SCHEMA_VERSION) ||
            !domain.at("domains").is_object() || !domain.at("operations").is_array() || !domain.at("audit").is_array() ||
            domain.at("operations").as_array().size() > UNIT_OF_WORK_MAX_OPERATIONS ||
            domain.at("audit").as_array().size() > UNIT_OF_WORK_MAX_AUDIT_ENTRIES) {
            invalid_domain();
        }
        for (const auto& [text, value] : domain.at("domains").as_object()) {
            const auto known = gameplay_domain_from_text(text);
            // A nested inventory or world_items would give that domain two sources, so those names
            // are refused here even though they are known domains.
            if (!known || document_key(*known)) invalid_domain();
        }
        Object out;
        out.insert_or_assign("schemaVersion", UNIT_OF_WORK_DOMAIN_SCHEMA_VERSION);
        out.insert_or_assign("domains", detail::normalize_domain_json(domain.at("domains"), "gameplay domains"));
        Array operations;
        std::set<std::pair<std::string, std::string>> keys;
        for (const Value& record : domain.at("operations").as_array()) {
            operations.push_back(normalize_operation(record));
            // Scope and operation id must be unique together, because find_operation stops at the
            // first match and a second record would be unreachable.
            if (!keys.emplace(record.at("scope").as_string(), record.at("operationId").as_string()).second) invalid_domain();
        }
        out.insert_or_assign("operations", Value(std::move(operations)));
        Array audit;
        for (const Value& entry : domain.at("audit").as_array()) audit.push_back(normalize_audit_entry(entry));
        out.insert_or_assign("audit", Value(std::move(audit)));
        return Value(std::move(out));
    } catch (const GameplayValidationError&) {
        invalid_domain();
    } catch (const json::TypeError&) {
        invalid_domain();
    }
}

GameplayStateUnitOfWorkRepository::GameplayStateUnitOfWorkRepository(std::shared_ptr<AccountGameplayStateRegistry> registry,
                                                                     detail::GameplayCommitFaultHook fault_hook)
    : registry_(std::move(registry)), fault_hook_(std::move(fault_hook)) {
    // Checked once here, which lets lease dereference the registry without a test.
    if (!registry_) throw std::invalid_argument("account gameplay-state registry is invalid");
}

// The planner and account id checks stay outside the try, so their errors keep their own type.
// Only a failure of the registry becomes a storage error.
AccountGameplayStateRegistry::Lease GameplayStateUnitOfWorkRepository::lease(std::string_view account_id) {
    detail::reject_planner_repository_access(this);
    detail::check_gameplay_account_id(account_id);
    try {
        return registry_->lease(account_id);
    } catch (const std::exception&) {
        throw GameplayStorageUnavailableError();
    }
}

void GameplayStateUnitOfWorkRepository::inject(GameplayCommitBoundary boundary) const {
    detail::inject_commit_fault(fault_hook_, boundary);
}

GameplaySnapshot GameplayStateUnitOfWorkRepository::snapshot(std::string_view account_id) {
    auto held = lease(account_id);
    // Filled inside the try but used after it. The lock ends with that block, so the snapshot's
    // normalising pass runs without holding up writers, and a validation error from it isn't
    // reported as a storage error.
    std::optional<AccountView> view;
    try {
        auto lock = held->writer_lock();
        view.emplace(read_account(*held));
    } catch (const std::exception&) {
        throw GameplayStorageUnavailableError();
    }
    return GameplaySnapshot(view->revision, view->domains);
}

// Returns the retained entries in stored order, oldest first, or an empty list for an account with
// no unit-of-work value.
std::vector<GameplayAuditEntry> GameplayStateUnitOfWorkRepository::audit_entries(std::string_view account_id) {
    auto held = lease(account_id);
    const Value unit_of_work = normalize_unit_of_work_domain(held->stored_domain(UNIT_OF_WORK_KEY).value_or(empty_unit_of_work_domain()));
    std::vector<GameplayAuditEntry> out;
    for (const Value& entry : unit_of_work.at("audit").as_array()) {
        out.push_back(GameplayAuditEntry{entry.at("revision").as_int64(),
                                         GameplayAuditFact(entry.at("action").as_string(), entry.at("data"))});
    }
    return out;
}

// Counts ledger records, that is, commits made with an operation identity. Commits without one and
// replays add nothing.
std::size_t GameplayStateUnitOfWorkRepository::operation_count(std::string_view account_id) {
    auto held = lease(account_id);
    const Value unit_of_work = normalize_unit_of_work_domain(held->stored_domain(UNIT_OF_WORK_KEY).value_or(empty_unit_of_work_domain()));
    return unit_of_work.at("operations").as_array().size();
}

// Replay lookup, revision compare, planning, staging and publishing happen in this order under one
// lock. Errors from the planner and the staging checks reach the caller before commit_domains has
// been called.
GameplayCommit GameplayStateUnitOfWorkRepository::execute(std::string_view account_id, const GameplayCommand& command,
                                                          const GameplayPlanner& planner) {
    // Tested here as well as in lease, so that a nested call from a planner gets this refusal even
    // if its own planner argument is empty.
    detail::reject_planner_repository_access(this);
    if (!planner) throw GameplayValidationError("gameplay planner is invalid");
    auto held = lease(account_id);
    GameplayState& state = *held;
    // From the revision compare to the one commit: no other writer of the
    // document can land in between.
    auto lock = state.writer_lock();
    std::optional<AccountView> read;
    try {
        read.emplace(read_account(state));
    } catch (const std::exception&) {
        throw GameplayStorageUnavailableError();
    }
    AccountView& view = *read;

    const auto& operation = command.operation();
    if (operation) {
        // Comes before the revision compare, because a retry still carries the old expected
        // revision. A command expecting 7 commits as 8; sent again it finds its record and gets
        // revision 8 with replayed set, where the compare would have refused 7 against 8.
        if (const Value* prior = find_operation(view.unit_of_work, *operation)) {
            if (prior->at("requestSha256").as_string() != operation->request_sha256()) throw GameplayOperationConflictError();
            return GameplayCommit(prior->at("revision").as_int64(), true, changed_domains_of(prior->at("changedDomains")),
                                  prior->at("outcome"));
        }
    }
    // Without an operation identity this compare is the only guard against applying the same
    // command twice.
    if (command.expected_revision() != view.revision) throw GameplayRevisionConflictError();
    // At the maximum, the next revision would be out of range for the ledger record, the audit
    // entries and the commit result.
    if (view.revision >= GAMEPLAY_MAX_REVISION) throw GameplayCapacityError("gameplay revision capacity is exhausted");

    const GameplaySnapshot snapshot(view.revision, view.domains);
    inject(GameplayCommitBoundary::AFTER_SNAPSHOT);
    // The writer lock is still held while the planner runs, so the revision it planned against
    // remains current. The cost is that a slow planner delays other writers of this account.
    const GameplayPlan plan = detail::run_isolated_planner(this, planner, snapshot);
    inject(GameplayCommitBoundary::AFTER_PLAN);

    // From here on the read domains and the plan's changes are moved, never
    // copied: on a crowded account each copy is a pass over every record.
    const std::int64_t next = view.revision + 1;
    std::vector<GameplayDomain> changed;
    // The snapshot given to the planner holds its own normalised values, so emptying the view
    // doesn't disturb it. From here on view.domains must not be read.
    GameplayDomainMap staged = std::move(view.domains);
    for (auto& [domain, value] : plan.changes()) {
        changed.push_back(domain);
        staged.insert_or_assign(domain, std::move(value));
    }
    // The whole account stays within the contract's bounds. The plan holds
    // its changes in normal form already, so the check's own normal copy is
    // the same value and is not taken.
    (void)GameplaySnapshot(next, staged);
    std::map<std::string, Value> changes;
    Value unit_of_work = std::move(view.unit_of_work);
    // Only changed domains are written; the rest of staged served the bounds check. For a plan
    // changing INVENTORY and WALLET, inventory becomes its own entry in changes, while the wallet
    // value replaces the one nested in unit_of_work.
    for (const GameplayDomain domain : changed) {
        if (const auto key = document_key(domain)) {
            changes.emplace(std::string(*key), std::move(staged.at(domain)));
        } else {
            unit_of_work.at("domains").as_object().insert_or_assign(gameplay_domain_text(domain),
                                                                    std::move(staged.at(domain)));
        }
    }
    inject(GameplayCommitBoundary::AFTER_DOMAINS_STAGED);

    if (operation) {
        Array& operations = unit_of_work.at("operations").as_array();
        // Reached only by a new operation. Replays were answered above, so a full ledger still
        // serves retries.
        if (operations.size() >= UNIT_OF_WORK_MAX_OPERATIONS) throw GameplayCapacityError("gameplay operation capacity is exhausted");
        operations.emplace_back(Object{{"scope", operation->scope()},
                                       {"operationId", operation->operation_id()},
                                       {"requestSha256", operation->request_sha256()},
                                       {"revision", next},
                                       {"changedDomains", changed_domain_texts(changed)},
                                       {"outcome", plan.outcome()}});
    }
    inject(GameplayCommitBoundary::AFTER_OPERATION_STAGED);

    Array& audit = unit_of_work.at("audit").as_array();
    for (const GameplayAuditFact& fact : plan.audit_facts()) {
        audit.emplace_back(Object{{"revision", next}, {"action", fact.action()}, {"data", fact.data_view()}});
    }
    if (audit.size() > UNIT_OF_WORK_MAX_AUDIT_ENTRIES) {
        // Drops from the front, where the oldest entries are. With 1024 entries held and one fact
        // added the size is 1025, so exactly one is erased.
        audit.erase(audit.begin(), audit.begin() + static_cast<std::ptrdiff_t>(audit.size() - UNIT_OF_WORK_MAX_AUDIT_ENTRIES));
    }
    // Added on every commit, even when only inventory changed, because a plan carries at least one
    // audit fact.
    changes.emplace(std::string(UNIT_OF_WORK_KEY), std::move(unit_of_work));
    inject(GameplayCommitBoundary::AFTER_AUDIT_STAGED);

    // Built before publishing because its constructor can throw. An invalid result must fail the
    // call while the document is still unchanged.
    GameplayCommit result(next, false, changed, plan.outcome());
    inject(GameplayCommitBoundary::BEFORE_PUBLISH);
    try {
        state.commit_domains(std::move(changes));
    } catch (const std::exception&) {
        // The document's commit is all or nothing: nothing was published.
        throw GameplayStorageUnavailableError();
    }
    // A throw from here reaches the caller although the commit stands. Retrying with the same
    // operation identity is answered from the ledger.
    inject(GameplayCommitBoundary::AFTER_PUBLISH);
    return result;
}

}  // namespace brackmoor::server::state
