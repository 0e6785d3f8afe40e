// The storage-neutral transaction boundary of account-scoped gameplay
// commands. A pure planner plans a command against a defensive snapshot of
// one committed account revision; the repository publishes the plan under a
// revision compare-and-swap, optionally idempotent through a hashed
// operation identity, always with bounded audit facts. It stores whole JSON
// values per unit-of-work domain and knows nothing of routes or payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/inventory_domain.hpp"

namespace brackmoor::server::state {

// ---- limits ----

inline constexpr std::size_t GAMEPLAY_JSON_MAX_DEPTH = 32;
inline constexpr std::size_t GAMEPLAY_JSON_MAX_VALUES = 100000;
// Domains that their own document normalisers bound count against that
// bound instead of the shared one: 20,000 inventory mapping entries (an
// object of two values each) and 20,000 world-item records (a record, its
// slot and reserve, two vectors of three and up to 64 metadata entries).
inline constexpr std::size_t GAMEPLAY_INVENTORY_MAX_VALUES = 4 + INVENTORY_MAPPING_MAX_ITEMS * 3;
inline constexpr std::size_t GAMEPLAY_WORLD_ITEMS_MAX_VALUES =
    3 + WORLD_ITEMS_MAX_ITEMS * (1 + 1 + 4 + 4 + 1 + 1 + WORLD_ITEM_METADATA_MAX_MEMBERS);
inline constexpr std::size_t GAMEPLAY_JSON_MAX_BYTES = 8388608;
inline constexpr std::int64_t GAMEPLAY_MAX_REVISION = INT64_MAX - 1;  // 2^63 - 2
inline constexpr std::size_t GAMEPLAY_PLAN_MAX_AUDIT_FACTS = 32;
inline constexpr std::size_t GAMEPLAY_OPERATION_MATERIAL_MAX_BYTES = 4096;

// ---- errors ----

// Any unit-of-work failure. A mixin, so each concrete kind keeps exactly one
// std::exception base. Texts are fixed and never carry account ids,
// requests or bodies.
class GameplayUnitOfWorkError {
public:
    virtual ~GameplayUnitOfWorkError() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {
template <class Std>
class GameplayErrorOver : public Std, public GameplayUnitOfWorkError {
public:
    explicit GameplayErrorOver(const char* sentence) : Std(sentence) {}
    explicit GameplayErrorOver(const std::string& sentence) : Std(sentence.c_str()) {}
    const char* what() const noexcept override { return Std::what(); }
};
}  // namespace detail

// A command, plan, account key or JSON value is invalid; also the state's
// invalid-value kind.
class GameplayValidationError : public detail::GameplayErrorOver<InvalidValueError> {
public:
    using GameplayErrorOver::GameplayErrorOver;
};

class GameplayAccountNotFoundError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayAccountNotFoundError() : GameplayErrorOver("account gameplay state is unavailable") {}
};

class GameplayAccountExistsError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayAccountExistsError() : GameplayErrorOver("account gameplay state already exists") {}
};

// Planned against a stale revision; nothing was committed.
class GameplayRevisionConflictError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayRevisionConflictError() : GameplayErrorOver("gameplay revision is stale") {}
};

class GameplayOperationConflictError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayOperationConflictError() : GameplayErrorOver("gameplay operation identity conflicts with prior input") {}
};

// The planner refused the command with a code (^[a-z][a-z0-9_.:-]{0,63}$);
// an invalid code is a GameplayValidationError instead.
class GameplayCommandRejectedError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    explicit GameplayCommandRejectedError(std::string code);
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

class GameplayPlanningError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    using GameplayErrorOver::GameplayErrorOver;
};

// Nothing was committed; safe to plan again.
class GameplayStorageUnavailableError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayStorageUnavailableError() : GameplayErrorOver("gameplay storage is unavailable") {}
};

// Publication happened, or may have; re-read before trying again.
class GameplayCommitAmbiguousError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    GameplayCommitAmbiguousError() : GameplayErrorOver("gameplay commit result is ambiguous") {}
};

class GameplayCapacityError : public detail::GameplayErrorOver<std::runtime_error> {
public:
    using GameplayErrorOver::GameplayErrorOver;
};

// ---- JSON values ----

namespace detail {
// A copy of the value in the contract's normal form (-0.0 becomes 0.0), or
// GameplayValidationError "<label> is invalid" / "<label> is too large".
json::Value normalize_json(const json::Value& value, std::string_view label);
// An object of domain texts to values in normal form: the inventory and
// world-item domains each count against their own bound, the others
// against the shared one together.
json::Value normalize_domain_json(const json::Value& domains, std::string_view label);
}  // namespace detail
// Type-exact: true, 1 and 1.0 are three values; object key order is ignored.
// With a budget, values that need more than `budget` compared pairs read as
// unequal, so a hostile value cannot make a comparison unbounded.
bool json_values_equal(const json::Value& left, const json::Value& right,
                       std::optional<std::size_t> budget = std::nullopt);

// ---- domains and boundaries ----

enum class GameplayDomain {
    PROFILE,
    ENTITLEMENTS,
    INVENTORY,
    LOADOUTS,
    ITEM_UNITS,
    WORLD_ITEMS,
    HARVESTS,
    WALLET,
    MISSIONS,
    STATISTICS,
    PROGRESSION,
    SKILLS,
    ACHIEVEMENTS,
    EXPEDITIONS,
    DOGS,
    TROPHY_LODGE,
};

// "profile", "entitlements" ...; GameplayValidationError "gameplay domain is
// invalid" for a value outside the enumeration.
std::string_view gameplay_domain_text(GameplayDomain domain);
std::optional<GameplayDomain> gameplay_domain_from_text(std::string_view text) noexcept;
bool gameplay_domain_known(GameplayDomain domain) noexcept;

// Domains sort by their text.
struct GameplayDomainOrder {
    bool operator()(GameplayDomain a, GameplayDomain b) const;
};
using GameplayDomainMap = std::map<GameplayDomain, json::Value, GameplayDomainOrder>;
using GameplayDomainSet = std::set<GameplayDomain, GameplayDomainOrder>;

// The seven points of a commit, in order.
enum class GameplayCommitBoundary {
    AFTER_SNAPSHOT,
    AFTER_PLAN,
    AFTER_DOMAINS_STAGED,
    AFTER_OPERATION_STAGED,
    AFTER_AUDIT_STAGED,
    BEFORE_PUBLISH,
    AFTER_PUBLISH,
};
inline constexpr GameplayCommitBoundary GAMEPLAY_COMMIT_BOUNDARIES[] = {
    GameplayCommitBoundary::AFTER_SNAPSHOT,       GameplayCommitBoundary::AFTER_PLAN,
    GameplayCommitBoundary::AFTER_DOMAINS_STAGED, GameplayCommitBoundary::AFTER_OPERATION_STAGED,
    GameplayCommitBoundary::AFTER_AUDIT_STAGED,   GameplayCommitBoundary::BEFORE_PUBLISH,
    GameplayCommitBoundary::AFTER_PUBLISH,
};
// "after_snapshot" ... "after_publish".
std::string_view gameplay_commit_boundary_text(GameplayCommitBoundary boundary) noexcept;

// ---- records ----

// One logical delivery within a scope, bound to the digest of its
// normalised input; neither the raw identifier nor the body is kept.
class GameplayOperationIdentity {
public:
    GameplayOperationIdentity(std::string scope, std::string operation_id, std::string request_sha256);
    const std::string& scope() const noexcept { return scope_; }
    const std::string& operation_id() const noexcept { return operation_id_; }
    const std::string& request_sha256() const noexcept { return request_sha256_; }
    bool operator==(const GameplayOperationIdentity&) const = default;

private:
    std::string scope_;
    std::string operation_id_;
    std::string request_sha256_;
};

// Without an operation, a pure revision compare-and-swap that is never
// replayed from a ledger.
class GameplayCommand {
public:
    explicit GameplayCommand(std::int64_t expected_revision, std::optional<GameplayOperationIdentity> operation = std::nullopt);
    std::int64_t expected_revision() const noexcept { return expected_revision_; }
    const std::optional<GameplayOperationIdentity>& operation() const noexcept { return operation_; }

private:
    std::int64_t expected_revision_;
    std::optional<GameplayOperationIdentity> operation_;
};

class GameplayAuditFact {
public:
    explicit GameplayAuditFact(std::string action, const json::Value& data = json::Value(json::Object{}));
    const std::string& action() const noexcept { return action_; }
    json::Value data() const { return data_; }
    const json::Value& data_view() const noexcept { return data_; }
    bool operator==(const GameplayAuditFact& other) const;

private:
    std::string action_;
    json::Value data_;
};

class GameplayPlan {
public:
    GameplayPlan(const GameplayDomainMap& changes, const json::Value& outcome, const std::vector<GameplayAuditFact>& audit_facts);
    GameplayDomainMap changes() const { return changes_; }
    json::Value outcome() const { return outcome_; }
    const std::vector<GameplayAuditFact>& audit_facts() const noexcept { return audit_facts_; }

private:
    GameplayDomainMap changes_;
    json::Value outcome_;
    std::vector<GameplayAuditFact> audit_facts_;
};

// One committed revision with all its domains.
class GameplaySnapshot {
public:
    GameplaySnapshot(std::int64_t revision, const GameplayDomainMap& domains);
    std::int64_t revision() const noexcept { return revision_; }
    GameplayDomainSet domain_names() const;
    bool has_domain(GameplayDomain domain) const;
    // A copy, or null when absent (a stored null also reads as null).
    json::Value domain(GameplayDomain domain) const;
    GameplayDomainMap domains_snapshot() const { return domains_; }

private:
    std::int64_t revision_;
    GameplayDomainMap domains_;
};

class GameplayCommit {
public:
    GameplayCommit(std::int64_t revision, bool replayed, std::vector<GameplayDomain> changed_domains, const json::Value& outcome);
    std::int64_t revision() const noexcept { return revision_; }
    bool replayed() const noexcept { return replayed_; }
    const std::vector<GameplayDomain>& changed_domains() const noexcept { return changed_domains_; }
    json::Value outcome_snapshot() const { return outcome_; }

private:
    std::int64_t revision_;
    bool replayed_;
    std::vector<GameplayDomain> changed_domains_;
    json::Value outcome_;
};

namespace detail {
// The commit a single-domain command expects: new, one revision past the
// snapshot it planned on, changing only `domain` and reporting `outcome`.
bool is_expected_commit(const GameplayCommit& commit, std::int64_t planned_revision, GameplayDomain domain,
                        const json::Value& outcome);
}  // namespace detail

struct GameplayAuditEntry {
    std::int64_t revision;  // the revision that published the fact
    GameplayAuditFact fact;
};

// ---- digests ----

// 64 upper-case hex digits over the request's compact sorted encoding.
std::string canonical_request_sha256(const json::Value& value);
// `stable_material` is 1 to 4,096 bytes; it is not kept.
GameplayOperationIdentity build_operation_identity(std::string_view scope, std::string_view stable_material,
                                                   const json::Value& normalized_request);

// ---- the contract ----

// Pure: depends only on the snapshot and its command, never calls the
// repository; may refuse with GameplayCommandRejectedError.
using GameplayPlanner = std::function<GameplayPlan(const GameplaySnapshot&)>;

class GameplayUnitOfWorkRepository {
public:
    virtual ~GameplayUnitOfWorkRepository() = default;
    virtual GameplaySnapshot snapshot(std::string_view account_id) = 0;
    virtual GameplayCommit execute(std::string_view account_id, const GameplayCommand& command,
                                   const GameplayPlanner& planner) = 0;
};

namespace detail {
// 32 lower-case hex digits, else GameplayValidationError.
void check_gameplay_account_id(std::string_view account_id);
// ^[a-z][a-z0-9_.:-]{0,max_tail}$
bool matches_gameplay_name(std::string_view text, std::size_t max_length) noexcept;
}  // namespace detail

}  // namespace brackmoor::server::state
