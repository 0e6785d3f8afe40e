/*
 * Defines the values that pass between a gameplay command, its planner and the repository, and
 * checks them as they are built. Constructors refuse bad names, revisions, digests and domains,
 * and send JSON through one normaliser that limits depth, value count and encoded size. A
 * snapshot, plan or commit therefore holds values already in normal form, which equality checks
 * and digests rely on. Operation identities are derived from two tagged hashes: one over scope and
 * stable material, the other over the normalised request. Domain names go through a single table
 * for both directions, and refusals are raised as validation errors with fixed sentences.
 */
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::state {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The two tags keep request digests and operation ids apart even for equal input. Both results are
// kept in the operation ledger, so changing a tag would stop retries from matching the records
// already stored.
constexpr std::string_view REQUEST_DIGEST_TAG = "brackmoor-veltane-gameplay-request-v1";
constexpr std::string_view OPERATION_ID_TAG = "brackmoor-veltane-gameplay-operation-id-v1";
// Name limits are in bytes and inclusive. Accepted names are plain ASCII, so bytes and characters
// agree.
constexpr std::size_t SCOPE_MAX_LENGTH = 64;
constexpr std::size_t ACTION_MAX_LENGTH = 96;
constexpr std::size_t CODE_MAX_LENGTH = 64;

// Takes a complete sentence. Errors that carry a caller's label are raised by the normaliser
// instead.
[[noreturn]] void refuse(const char* sentence) { throw GameplayValidationError(sentence); }

// Copies a value into normal form, counting values and depth as it goes.
class JsonNormalizer {
public:
    // Keeps a view of the label, not a copy, so the text must outlive the normaliser.
    explicit JsonNormalizer(std::string_view label) : label_(label) {}

    // Counts one value at `depth`.
    void enter(std::size_t depth) {
        // The root is at depth 0 and both limits are inclusive. The running count belongs to the
        // object, so several walks on one normaliser share a single budget.
        if (depth > GAMEPLAY_JSON_MAX_DEPTH || ++count_ > max_values_) too_large();
    }

    // Containers count as values themselves, keys don't. {"a":[1,2]} costs 4: the object at depth
    // 0, the array at depth 1 and two integers at depth 2.
    Value walk(const Value& v, std::size_t depth) {
        enter(depth);
        switch (v.kind()) {
            case Value::Kind::null:
            case Value::Kind::boolean:
            case Value::Kind::integer: return v;
            // Needs no break, since invalid doesn't return.
            case Value::Kind::big_integer: invalid();  // beyond the signed 64-bit range
            case Value::Kind::number: {
                const double d = v.as_double();
                if (!std::isfinite(d)) invalid();
                // The comparison holds for both zeros, so each gives the positive one. The kind is
                // kept: 1.0 stays a floating number and doesn't become the integer 1.
                return Value(d == 0.0 ? 0.0 : d);  // -0.0 becomes 0.0
            }
            // Strings are checked but not altered; no Unicode normalisation takes place, so texts
            // composed differently stay different.
            case Value::Kind::string: check_text(v.as_string()); return v;
            case Value::Kind::array: {
                Array out;
                out.reserve(v.as_array().size());
                for (const Value& element : v.as_array()) out.push_back(walk(element, depth + 1));
                return Value(std::move(out));
            }
            case Value::Kind::object: {
                Object out;
                out.reserve(v.as_object().size());
                for (const auto& [key, member] : v.as_object()) {
                    // Keys obey the same text rules as string values, though they don't add to the
                    // value count.
                    check_text(key);
                    out.insert_or_assign(key, walk(member, depth + 1));
                }
                return Value(std::move(out));
            }
        }
        // Reached only if the kind matches no case above. It also ends the function without a
        // return value.
        invalid();
    }

    // An object of domain texts to values at `depth`: a domain with its own
    // bound counts against that alone, every other against the shared count.
    Value walk_domains(const Value& domains, std::size_t depth) {
        // Anything but an object has no domains to tell apart and is walked as an ordinary value
        // under the shared limit.
        if (!domains.is_object()) return walk(domains, depth);
        enter(depth);
        Object out;
        out.reserve(domains.as_object().size());
        for (const auto& [key, member] : domains.as_object()) {
            check_text(key);
            // Only the value count can be separate. Depth, and the encoded size checked later,
            // still cover a domain with its own bound.
            const std::optional<std::size_t> own = own_bound(key);
            if (!own) {
                out.insert_or_assign(key, walk(member, depth + 1));
                continue;
            }
            // Swaps in a fresh count and the domain's own limit, then restores both. If 10 values
            // were counted before inventory, the count is 10 again afterwards, however many
            // inventory held. A throw skips the restore, which is harmless as long as callers give
            // up the normaliser then, as those here do.
            const std::size_t count = std::exchange(count_, 0);
            const std::size_t max_values = std::exchange(max_values_, *own);
            out.insert_or_assign(key, walk(member, depth + 1));
            count_ = count;
            max_values_ = max_values;
        }
        return Value(std::move(out));
    }

    [[noreturn]] void invalid() const { throw GameplayValidationError(std::string(label_) + " is invalid"); }
    [[noreturn]] void too_large() const { throw GameplayValidationError(std::string(label_) + " is too large"); }

private:
    // Compares with the domain texts of DOMAIN_NAMES, not with document keys. Under "worldItems"
    // the value would fall back to the shared limit.
    static std::optional<std::size_t> own_bound(std::string_view domain) noexcept {
        if (domain == "inventory") return GAMEPLAY_INVENTORY_MAX_VALUES;
        if (domain == "world_items") return GAMEPLAY_WORLD_ITEMS_MAX_VALUES;
        return std::nullopt;
    }

    // Refuses an embedded NUL as well as malformed UTF-8.
    void check_text(std::string_view text) const {
        if (text.find('\0') != std::string_view::npos || !utf8::is_valid(text)) invalid();
    }

    std::string_view label_;
    // Values counted so far under the limit now in force; walk_domains sets it aside for domains
    // with their own bound.
    std::size_t count_ = 0;
    std::size_t max_values_ = GAMEPLAY_JSON_MAX_VALUES;
};

// The compact encoding: UTF-8, sorted keys, "," and ":".
std::string compact_encoding(const Value& normal, const JsonNormalizer& normalizer) {
    std::string encoded;
    // A writer failure is reported under the normaliser's label, so callers see one kind of error.
    // Only the request digest uses the returned text; the other callers need just the size check.
    try {
        encoded = json::to_digest_json(normal);
    } catch (const json::Error&) {
        normalizer.invalid();
    }
    // Measures the finished encoding, so keys, quotes and separators count too.
    if (encoded.size() > GAMEPLAY_JSON_MAX_BYTES) normalizer.too_large();
    return encoded;
}

// One row of the table that translates in both directions.
struct DomainName {
    GameplayDomain domain;
    std::string_view text;
};

// A new enumerator needs a row here, or the checks below treat it as unknown and refuse it. The
// texts are also stored as nested domain keys and in ledger records, so renaming one would orphan
// existing data. Texts must be unique, because the reverse lookup returns the first match.
constexpr DomainName DOMAIN_NAMES[] = {
    {GameplayDomain::PROFILE, "profile"},
    {GameplayDomain::ENTITLEMENTS, "entitlements"},
    {GameplayDomain::INVENTORY, "inventory"},
    {GameplayDomain::LOADOUTS, "loadouts"},
    {GameplayDomain::ITEM_UNITS, "item_units"},
    {GameplayDomain::WORLD_ITEMS, "world_items"},
    {GameplayDomain::HARVESTS, "harvests"},
    {GameplayDomain::WALLET, "wallet"},
    {GameplayDomain::MISSIONS, "missions"},
    {GameplayDomain::STATISTICS, "statistics"},
    {GameplayDomain::PROGRESSION, "progression"},
    {GameplayDomain::SKILLS, "skills"},
    {GameplayDomain::ACHIEVEMENTS, "achievements"},
    {GameplayDomain::EXPEDITIONS, "expeditions"},
    {GameplayDomain::DOGS, "dogs"},
    {GameplayDomain::TROPHY_LODGE, "trophy_lodge"},
};

// Empty for a value outside the enumeration.
std::string_view domain_text_or_empty(GameplayDomain domain) noexcept {
    // The linear scan returns an empty text instead of throwing, which lets the noexcept test and
    // the ordering use it for values outside the table.
    for (const auto& entry : DOMAIN_NAMES) {
        if (entry.domain == domain) return entry.text;
    }
    return {};
}

// The lower end varies by use: 0 where an account may have no commits yet, 1 for a revision
// produced by a commit.
bool in_revision_range(std::int64_t revision, std::int64_t low) noexcept {
    return revision >= low && revision <= GAMEPLAY_MAX_REVISION;
}

}  // namespace

// ---- errors ----

GameplayCommandRejectedError::GameplayCommandRejectedError(std::string code)
    : GameplayErrorOver("gameplay command was rejected"), code_(std::move(code)) {
    // Tests the member, since the parameter has been moved from by now. A malformed code raises a
    // validation error in place of the rejection.
    if (!detail::matches_gameplay_name(code_, CODE_MAX_LENGTH)) refuse("gameplay command rejection code is invalid");
}

// ---- JSON values ----

namespace detail {
// The encoding is made only for its failure and size checks, and the normalised value is what
// comes back.
Value normalize_json(const Value& value, std::string_view label) {
    JsonNormalizer normalizer(label);
    Value normal = normalizer.walk(value, 0);
    compact_encoding(normal, normalizer);
    return normal;
}

// Same result as normalize_json, except that members named as domains with their own bound are
// counted separately.
Value normalize_domain_json(const Value& domains, std::string_view label) {
    JsonNormalizer normalizer(label);
    Value normal = normalizer.walk_domains(domains, 0);
    compact_encoding(normal, normalizer);
    return normal;
}
}  // namespace detail

namespace {

// Counts every visited pair against the budget; false once it runs out.
bool equal_within(const Value& left, const Value& right, std::size_t& budget) {
    // A false result means either different or out of budget. Comparing [1,2] with itself takes 3
    // units, one for the array and one for each element, so a budget of 2 reports the equal arrays
    // as unequal.
    if (budget == 0) return false;
    --budget;
    // An integer and a floating number are unequal here even if they have the same numeric value.
    if (left.kind() != right.kind()) return false;
    if (left.is_array()) {
        const json::Array& a = left.as_array();
        const json::Array& b = right.as_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal_within(a[i], b[i], budget)) return false;
        }
        return true;
    }
    if (left.is_object()) {
        const json::Object& a = left.as_object();
        const json::Object& b = right.as_object();
        if (a.size() != b.size()) return false;
        // Looking up the left keys is enough: with equal sizes and unique keys, finding each of
        // them leaves no extra key on the right.
        for (const auto& [key, value] : a) {
            const Value* other = b.find(key);
            if (other == nullptr || !equal_within(value, *other, budget)) return false;
        }
        return true;
    }
    return left == right;
}

}  // namespace

bool json_values_equal(const Value& left, const Value& right, std::optional<std::size_t> budget) {
    // The value's own equality is kind-exact and ignores member order.
    if (!budget) return left == right;
    // A working copy that the recursion counts down across the whole comparison, siblings
    // included.
    std::size_t left_budget = *budget;
    return equal_within(left, right, left_budget);
}

namespace detail {
// True only for a fresh commit that changed exactly this one domain. A plan made at revision 7
// must come back as 8; a replay fails the test even if its outcome is equal.
bool is_expected_commit(const GameplayCommit& commit, std::int64_t planned_revision, GameplayDomain domain,
                        const Value& outcome) {
    return !commit.replayed() && commit.revision() == planned_revision + 1 &&
           commit.changed_domains() == std::vector<GameplayDomain>{domain} &&
           json_values_equal(commit.outcome_snapshot(), outcome);
}
}  // namespace detail

// ---- domains and boundaries ----

std::string_view gameplay_domain_text(GameplayDomain domain) {
    // The throwing form, for callers about to write the text somewhere. An empty text would
    // otherwise become a key.
    const std::string_view text = domain_text_or_empty(domain);
    if (text.empty()) refuse("gameplay domain is invalid");
    return text;
}

// Exact, case-sensitive match. Unknown text gives no value, so each caller decides whether that is
// an error.
std::optional<GameplayDomain> gameplay_domain_from_text(std::string_view text) noexcept {
    for (const auto& entry : DOMAIN_NAMES) {
        if (entry.text == text) return entry.domain;
    }
    return std::nullopt;
}

bool gameplay_domain_known(GameplayDomain domain) noexcept { return !domain_text_or_empty(domain).empty(); }

// Orders by text and not by enumerator value, so DOGS comes before INVENTORY wherever the
// enumeration puts them. Values outside the table share the empty text and count as equivalent,
// hence the checks for unknown domains before they are used as keys.
bool GameplayDomainOrder::operator()(GameplayDomain a, GameplayDomain b) const {
    return domain_text_or_empty(a) < domain_text_or_empty(b);
}

std::string_view gameplay_commit_boundary_text(GameplayCommitBoundary boundary) noexcept {
    // There is no default case, so a value outside the enumeration falls through to the empty
    // text.
    switch (boundary) {
        case GameplayCommitBoundary::AFTER_SNAPSHOT: return "after_snapshot";
        case GameplayCommitBoundary::AFTER_PLAN: return "after_plan";
        case GameplayCommitBoundary::AFTER_DOMAINS_STAGED: return "after_domains_staged";
        case GameplayCommitBoundary::AFTER_OPERATION_STAGED: return "after_operation_staged";
        case GameplayCommitBoundary::AFTER_AUDIT_STAGED: return "after_audit_staged";
        case GameplayCommitBoundary::BEFORE_PUBLISH: return "before_publish";
        case GameplayCommitBoundary::AFTER_PUBLISH: return "after_publish";
    }
    return {};
}

// ---- records ----

GameplayOperationIdentity::GameplayOperationIdentity(std::string scope, std::string operation_id, std::string request_sha256)
    : scope_(std::move(scope)), operation_id_(std::move(operation_id)), request_sha256_(std::move(request_sha256)) {
    // The checks read the members because the parameters were moved from. Both digests must be 64
    // uppercase hex digits; lowercase is refused, not converted, since the ledger compares them as
    // plain text.
    if (!detail::matches_gameplay_name(scope_, SCOPE_MAX_LENGTH)) refuse("gameplay operation scope is invalid");
    if (!crypto::is_hex(operation_id_, 64, crypto::HexCase::upper) ||
        !crypto::is_hex(request_sha256_, 64, crypto::HexCase::upper)) {
        refuse("gameplay operation digest is invalid");
    }
}

GameplayCommand::GameplayCommand(std::int64_t expected_revision, std::optional<GameplayOperationIdentity> operation)
    : expected_revision_(expected_revision), operation_(std::move(operation)) {
    // 0 is allowed, as that is what a command expects of an account with no commits.
    if (!in_revision_range(expected_revision_, 0)) refuse("expected gameplay revision is invalid");
}

// The object test comes before normalising, which by itself would accept a bare number or string.
GameplayAuditFact::GameplayAuditFact(std::string action, const Value& data) : action_(std::move(action)) {
    if (!detail::matches_gameplay_name(action_, ACTION_MAX_LENGTH)) refuse("gameplay audit action is invalid");
    if (!data.is_object()) refuse("gameplay audit data is invalid");
    data_ = detail::normalize_json(data, "gameplay audit data");
}

// Compares without a budget. Both sides were normalised on construction, so a difference in zero
// sign or member order doesn't count.
bool GameplayAuditFact::operator==(const GameplayAuditFact& other) const {
    return action_ == other.action_ && json_values_equal(data_, other.data_);
}

// Normalises changes, outcome and facts as parts of one envelope, then splits them up again. Parts
// that would each pass alone can still exceed the shared limits together.
GameplayPlan::GameplayPlan(const GameplayDomainMap& changes, const Value& outcome,
                           const std::vector<GameplayAuditFact>& audit_facts) {
    for (const auto& change : changes) {
        if (!gameplay_domain_known(change.first)) refuse("gameplay plan domain is invalid");
    }
    if (audit_facts.empty() || audit_facts.size() > GAMEPLAY_PLAN_MAX_AUDIT_FACTS) refuse("gameplay audit facts are invalid");
    // Audit facts alone don't make a plan. A non-null outcome without changes is enough.
    if (changes.empty() && outcome.is_null()) refuse("gameplay plan has no durable effect");

    // The limits hold for the whole envelope: a domain value sits at depth 2.
    Object changed;
    // Unknown domains were refused above, so the text lookup doesn't throw here.
    for (const auto& [domain, value] : changes) changed.insert_or_assign(gameplay_domain_text(domain), value);
    Array facts;
    for (const auto& fact : audit_facts) {
        facts.emplace_back(Object{{"action", Value(fact.action())}, {"data", fact.data_view()}});
    }
    // The changed domains count as a snapshot's do.
    JsonNormalizer normalizer("gameplay plan");
    // Each part is walked at depth 1, its place inside the envelope. A number directly under a
    // domain's value object is thus at depth 3, one deeper than under a snapshot, where domain
    // values sit at depth 1.
    Object envelope;
    envelope.insert_or_assign("changes", normalizer.walk_domains(Value(std::move(changed)), 1));
    envelope.insert_or_assign("outcome", normalizer.walk(outcome, 1));
    envelope.insert_or_assign("audit_facts", normalizer.walk(Value(std::move(facts)), 1));
    // Adds the object that no walk has visited. Counting it last is fine, because the total is the
    // same in any order.
    normalizer.enter(0);  // the envelope itself
    Value normal(std::move(envelope));
    compact_encoding(normal, normalizer);

    // Takes the values out of the finished envelope. The unchecked dereference holds because these
    // keys were produced by gameplay_domain_text above.
    for (auto& [text, value] : normal.at("changes").as_object()) {
        changes_.emplace(*gameplay_domain_from_text(text), std::move(value));
    }
    outcome_ = std::move(normal.at("outcome"));
    for (const Value& fact : normal.at("audit_facts").as_array()) {
        // Rebuilding runs the fact's own checks on the normalised data, so each fact must also
        // pass the limits as a root value.
        audit_facts_.emplace_back(fact.at("action").as_string(), fact.at("data"));
    }
}

GameplaySnapshot::GameplaySnapshot(std::int64_t revision, const GameplayDomainMap& domains) : revision_(revision) {
    if (!in_revision_range(revision_, 0)) refuse("gameplay revision is invalid");
    Object named;
    for (const auto& [domain, value] : domains) {
        // Refused before the text lookup, so that an unknown domain can't reach it.
        if (!gameplay_domain_known(domain)) refuse("gameplay domain is invalid");
        named.insert_or_assign(gameplay_domain_text(domain), value);
    }
    // The snapshot keeps its own normalised values, so later changes to the caller's map don't
    // show through.
    Value normal = detail::normalize_domain_json(Value(std::move(named)), "gameplay domains");
    for (auto& [text, value] : normal.as_object()) domains_.emplace(*gameplay_domain_from_text(text), std::move(value));
}

GameplayDomainSet GameplaySnapshot::domain_names() const {
    GameplayDomainSet names;
    for (const auto& entry : domains_) names.insert(entry.first);
    return names;
}

bool GameplaySnapshot::has_domain(GameplayDomain domain) const {
    // An unknown domain is an error by the caller, not merely an absent one, so it throws where
    // false could mislead.
    if (!gameplay_domain_known(domain)) refuse("gameplay domain is invalid");
    return domains_.contains(domain);
}

Value GameplaySnapshot::domain(GameplayDomain domain) const {
    if (!gameplay_domain_known(domain)) refuse("gameplay domain is invalid");
    auto found = domains_.find(domain);
    // Null is returned both for an absent domain and for one stored as null; has_domain tells them
    // apart.
    return found == domains_.end() ? Value() : found->second;
}

GameplayCommit::GameplayCommit(std::int64_t revision, bool replayed, std::vector<GameplayDomain> changed_domains,
                               const Value& outcome)
    : revision_(revision), replayed_(replayed), changed_domains_(std::move(changed_domains)) {
    // Starts at 1, because committing on revision 0 already yields 1.
    if (!in_revision_range(revision_, 1)) refuse("committed gameplay revision is invalid");
    GameplayDomainSet seen;
    for (GameplayDomain domain : changed_domains_) {
        // The set only detects duplicates; the list itself keeps the order it was given.
        if (!gameplay_domain_known(domain) || !seen.insert(domain).second) refuse("changed gameplay domains are invalid");
    }
    outcome_ = detail::normalize_json(outcome, "gameplay outcome");
}

// ---- digests ----

std::string canonical_request_sha256(const Value& value) {
    // The hash covers the normalised, key-sorted encoding, so requests that differ only in member
    // order get the same digest, as do 0.0 and -0.0.
    JsonNormalizer normalizer("gameplay request");
    const Value normal = normalizer.walk(value, 0);
    const std::string encoded = compact_encoding(normal, normalizer);
    return crypto::tagged_sha256_hex(REQUEST_DIGEST_TAG, encoded, crypto::HexCase::upper);
}

GameplayOperationIdentity build_operation_identity(std::string_view scope, std::string_view stable_material,
                                                   const Value& normalized_request) {
    if (!detail::matches_gameplay_name(scope, SCOPE_MAX_LENGTH)) refuse("gameplay operation scope is invalid");
    // Limits the size in bytes only. The content isn't inspected, so the material may hold
    // arbitrary bytes.
    if (stable_material.empty() || stable_material.size() > GAMEPLAY_OPERATION_MATERIAL_MAX_BYTES) {
        refuse("gameplay operation material is invalid");
    }
    // The NUL marks where the scope ends. Scope "ab" with material "c" and scope "a" with "bc"
    // would otherwise both hash "abc". A valid scope can't contain NUL, so the split is
    // unambiguous.
    std::string keyed(scope);
    keyed.push_back('\0');
    keyed.append(stable_material);
    std::string operation_id = crypto::tagged_sha256_hex(OPERATION_ID_TAG, keyed, crypto::HexCase::upper);
    // The id ignores the request and the request digest ignores the material. Reusing material for
    // a changed request therefore keeps the id but alters the digest, which the repository reports
    // as a conflict.
    return GameplayOperationIdentity(std::string(scope), std::move(operation_id), canonical_request_sha256(normalized_request));
}

namespace detail {

void check_gameplay_account_id(std::string_view account_id) {
    // Exactly 32 lowercase hex digits, unlike the 64 uppercase digits of operation digests.
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) refuse("account identifier is invalid");
}

bool matches_gameplay_name(std::string_view text, std::size_t max_length) noexcept {
    // The empty test must come first, since front has no defined result on an empty view. The
    // first character has to be a lowercase letter: "item.buy-2" passes, "2items" and "Item"
    // don't.
    if (text.empty() || text.size() > max_length || text.front() < 'a' || text.front() > 'z') return false;
    for (char c : text.substr(1)) {
        // Explicit ASCII ranges keep the result independent of the locale and refuse NUL, spaces
        // and any byte of a multi-byte character.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace detail

}  // namespace brackmoor::server::state
