/*
 * Keeps time-limited OAuth aliases in memory, each tied to an account, an account session and a
 * source address. issue mints a token and stores a record under its fingerprint, resolve turns the
 * token into a binding, and revalidate later tests that binding against the live record. One mutex
 * guards the records and their indexes by expiry, account and rank, which must change together;
 * methods ending in _locked expect it to be held. Expired records are purged before a lookup, so a
 * record that is found is still live. When room runs out an idle alias makes way, and aliases in
 * use are passed over.
 */
#include "server/multiplayer/multiplayer_oauth.hpp"

#include <set>
#include <string_view>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>

#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/multiplayer/give_way.hpp"

namespace brackmoor::server::multiplayer {

namespace {

constexpr const char* CLOCK_UNAVAILABLE = "multiplayer OAuth clock is unavailable";
constexpr const char* TOKEN_UNAVAILABLE = "multiplayer OAuth token generation is unavailable";

// Upper-case digits are refused, not folded, so a token has one accepted spelling and one
// fingerprint.
bool is_alias(std::string_view token) noexcept {
    return token.size() == 40 && crypto::is_hex(token, 40, crypto::HexCase::lower);
}

// Nothing is rewritten: the ID either has the exact form already or is refused.
std::string normalise_account(std::string_view account_id) {
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) {
        throw MultiplayerOAuthError("multiplayer OAuth account is invalid");
    }
    return std::string(account_id);
}

std::string normalise_session(std::string_view fingerprint) {
    // Only the length can be tested, since any bytes of that length may form a digest.
    if (fingerprint.size() != crypto::SHA256_BYTES) {
        throw MultiplayerOAuthError("multiplayer OAuth account session is invalid");
    }
    return std::string(fingerprint);
}

// 1..64 characters, then trimmed, then a usable IPv4 address.
std::string normalise_source(std::string_view source) {
    const auto count = utf8::code_point_count(source);
    if (count && *count >= 1 && *count <= 64) {
        // Sources are stored and compared in this canonical form, so a plain byte comparison is
        // enough later.
        if (auto canonical = ipv4::canonical_usable(text::strip(source))) return std::move(*canonical);
    }
    throw MultiplayerOAuthError("multiplayer OAuth source is invalid");
}

bool same(std::string_view a, std::string_view b) noexcept { return crypto::constant_time_equal(a, b); }

}  // namespace

// Records are keyed by this value and do not hold the token, which leaves the service only in the
// result of issue.
std::string multiplayer_oauth_alias_fingerprint(std::string_view token) {
    return crypto::tagged_sha256(MULTIPLAYER_OAUTH_ALIAS_TAG, token);
}

IssuedMultiplayerOAuthAlias::IssuedMultiplayerOAuthAlias(std::string_view token, double issued_at, double expires_at)
    : token_(token), issued_at_(issued_at), expires_at_(expires_at) {
    // An expiry equal to the issue time is refused, so each alias has a lifetime above zero.
    if (!is_alias(token) || !std::isfinite(issued_at) || issued_at < 0.0 || !std::isfinite(expires_at) ||
        !(expires_at > issued_at)) {
        throw MultiplayerOAuthError("issued multiplayer OAuth alias is invalid");
    }
}

MultiplayerOAuthBinding::MultiplayerOAuthBinding(std::string account_id, std::string account_session_fingerprint,
                                                 std::string trusted_source, double issued_at, double expires_at,
                                                 std::string alias_fingerprint)
    : account_id_(std::move(account_id)),
      account_session_fingerprint_(std::move(account_session_fingerprint)),
      trusted_source_(std::move(trusted_source)),
      issued_at_(issued_at),
      expires_at_(expires_at),
      alias_fingerprint_(std::move(alias_fingerprint)) {}

bool MultiplayerOAuthBinding::operator==(const MultiplayerOAuthBinding& o) const noexcept {
    // Joined with & rather than &&, so all five comparisons run whichever one fails. The alias
    // fingerprint and the hold take no part in equality.
    return same(account_id_, o.account_id_) & same(account_session_fingerprint_, o.account_session_fingerprint_) &
           same(trusted_source_, o.trusted_source_) & (issued_at_ == o.issued_at_) & (expires_at_ == o.expires_at_);
}

std::string MultiplayerOAuthAliasService::crypto_token_hex(std::size_t count) { return crypto::token_hex(count); }

MultiplayerOAuthAliasService::MultiplayerOAuthAliasService(std::int64_t max_aliases, TokenHexSource token_hex,
                                                           const Clock& clock, std::int64_t max_aliases_per_account)
    : max_aliases_(max_aliases),
      max_aliases_per_account_(max_aliases_per_account),
      token_hex_(std::move(token_hex)),
      clock_(clock) {
    // The two limits are tested separately. A share larger than the total is accepted, and the
    // total then decides in replaced_locked.
    if (max_aliases < 1 || max_aliases > MAX_MULTIPLAYER_OAUTH_ALIASES || max_aliases_per_account < 1 ||
        max_aliases_per_account > MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT) {
        throw MultiplayerOAuthError("multiplayer OAuth capacity is invalid");
    }
    if (!token_hex_) throw MultiplayerOAuthError("multiplayer OAuth providers are invalid");
}

double MultiplayerOAuthAliasService::read_clock_locked() {
    // Once the flag is set the clock is not read again, and all calls that need the time fail.
    if (clock_failed_) throw MultiplayerOAuthClockError(CLOCK_UNAVAILABLE);
    double now = 0.0;
    bool ok = false;
    try {
        now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
        // Equal readings are fine, but a step back is not. After 100.0 a reading of 99.9 fails,
        // and a later 101.0 does not help, because the flag stays set.
        ok = std::isfinite(now) && now >= 0.0 && (!last_reading_ || now >= *last_reading_);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        // Fail closed for good: expiry can no longer be trusted.
        clock_failed_ = true;
        throw MultiplayerOAuthClockError(CLOCK_UNAVAILABLE);
    }
    last_reading_ = now;
    return now;
}

// Moves records between levels of by_rank_, where a level is the number of aliases their account
// holds. Level 0 stands for no entry: a move to 0 only removes, and one from 0 only inserts.
// Fingerprints without a record are skipped, so call it before a record is erased and after one is
// added.
void MultiplayerOAuthAliasService::rank_locked(const std::vector<std::string>& fingerprints, std::size_t from,
                                               std::size_t to) {
    for (const std::string& fingerprint : fingerprints) {
        const auto it = records_.find(fingerprint);
        if (it == records_.end()) continue;
        // The key contains last_used, so an entry can be removed only while the record still has
        // the value it was inserted with.
        const std::pair<std::uint64_t, std::string> key{it->second.last_used, fingerprint};
        if (const auto level = by_rank_.find(from); level != by_rank_.end()) {
            level->second.erase(key);
            // Empty levels are dropped, so the walk in replaced_locked meets only levels with
            // entries.
            if (level->second.empty()) by_rank_.erase(level);
        }
        if (to > 0) by_rank_[to].insert(key);
    }
}

void MultiplayerOAuthAliasService::touch_locked(Records::iterator record) {
    const auto owned = by_account_.find(record->second.account_id);
    const std::size_t held = owned == by_account_.end() ? 0 : owned->second.size();
    const std::vector<std::string> one{record->first};
    // Taken out under the old last_used and put back under the new one. Changing the value first
    // would leave the old entry behind.
    rank_locked(one, held, 0);
    record->second.last_used = ++use_counter_;
    rank_locked(one, 0, held);
}

// Removes a record from all the indexes. The expiry entry goes first, as its key is read from the
// record.
void MultiplayerOAuthAliasService::erase_locked(Records::iterator record) {
    by_expiry_.erase({record->second.expires_at, record->first});
    const auto owned = by_account_.find(record->second.account_id);
    if (owned != by_account_.end()) {
        const std::size_t held = owned->second.size();
        // Losing one alias changes the rank of all the account's others, so the whole group is
        // taken out and put back one level lower. Of three aliases at level 3, the two that remain
        // go to level 2. This must happen while the record exists, since rank_locked reads it.
        rank_locked(owned->second, held, 0);
        std::erase(owned->second, record->first);
        records_.erase(record);
        // For the last alias held - 1 is 0, so nothing is inserted, and the empty account entry
        // goes next.
        rank_locked(owned->second, 0, held - 1);
        if (owned->second.empty()) by_account_.erase(owned);
        return;
    }
    records_.erase(record);
}

std::size_t MultiplayerOAuthAliasService::purge_locked(double now) {
    std::size_t removed = 0;
    // The index is sorted by expiry, so the loop stops at the first live alias. One that expires
    // exactly now is already removed.
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
        const auto it = records_.find(by_expiry_.begin()->second);
        // An entry without a record is dropped directly; otherwise the loop would meet it again
        // and never end.
        if (it == records_.end()) {
            by_expiry_.erase(by_expiry_.begin());
            continue;
        }
        erase_locked(it);
        ++removed;
    }
    return removed;
}

// Serves only to judge holds. A failure here throws but sets no flag, so unlike read_clock_locked
// it can succeed on the next call.
double MultiplayerOAuthAliasService::read_monotonic_locked() const {
    try {
        const double now = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
        if (std::isfinite(now)) return now;
    } catch (...) {
    }
    throw MultiplayerOAuthClockError(CLOCK_UNAVAILABLE);
}

// Tells whether a use is under way and, on the same pass, drops holds whose owner is gone. The
// pass does not stop at the first active hold, so dead ones after it are cleared too.
bool MultiplayerOAuthAliasService::held_locked(Record& record, double monotonic) {
    bool held = false;
    std::erase_if(record.holds, [&](const std::weak_ptr<const MultiplayerOAuthAliasHold>& weak) {
        const auto hold = weak.lock();
        if (!hold) return true;
        held = held || hold->holds_at(monotonic);
        return false;
    });
    return held;
}

// Picks the least recently used alias without an active hold, or records_.end() when there is
// none.
MultiplayerOAuthAliasService::Records::iterator MultiplayerOAuthAliasService::idle_locked(
    const std::vector<std::string>& fingerprints, double monotonic) {
    auto oldest = records_.end();
    for (const std::string& fingerprint : fingerprints) {
        const auto it = records_.find(fingerprint);
        if (it == records_.end() || held_locked(it->second, monotonic)) continue;
        if (oldest == records_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    return oldest;
}

// Names the record that has to go before a new one is stored, or records_.end() when there is
// room. It erases nothing itself; issue does that once it has a usable token.
MultiplayerOAuthAliasService::Records::iterator MultiplayerOAuthAliasService::replaced_locked(
    const std::string& account_id, double monotonic) {
    const auto owned = by_account_.find(account_id);
    // The account's own share comes first, even if the service has room. With a share of 3 and
    // three aliases held, a fourth replaces the account's own oldest idle one and never another
    // account's.
    if (owned != by_account_.end() && static_cast<std::int64_t>(owned->second.size()) >= max_aliases_per_account_) {
        const auto own = idle_locked(owned->second, monotonic);
        // Every alias of the share carries a game or a request under way:
        // the newest ask is the one refused.
        if (own == records_.end()) throw MultiplayerOAuthCapacityError("multiplayer OAuth account share is reached");
        return own;
    }
    if (static_cast<std::int64_t>(records_.size()) < max_aliases_) return records_.end();
    // The service is full: the account holding the most idle aliases gives
    // up its least recently used one (GiveWay's order). The walk goes down
    // the accounts by the aliases they hold, least recently used first within
    // each rank, counting each account's idle aliases once, and stops where
    // no account further on could hold more: only live use keeps the
    // capacity, so it passes about the aliases in use before it stops.
    GiveWay<const std::string*> order;
    // The views point at account IDs inside the records, and the offers below point at their keys.
    // Both stay valid because the walk erases no record.
    std::set<std::string_view> counted;
    // With order.most() at 3, rank 3 is still walked, since it may bring an older alias at the
    // same count, and rank 2 ends the loop.
    for (auto level = by_rank_.rbegin(); level != by_rank_.rend() && order.most() <= level->first; ++level) {
        for (const auto& [last_used, fingerprint] : level->second) {
            const auto it = records_.find(fingerprint);
            // An account has one entry per alias on its level, so it is met several times but
            // counted only at the first.
            if (it == records_.end() || !counted.insert(it->second.account_id).second) continue;
            std::size_t idle = 0;
            for (const std::string& own : by_account_.at(it->second.account_id)) {
                const auto record = records_.find(own);
                if (record == records_.end() || held_locked(record->second, monotonic)) continue;
                order.offer(record->second.account_id, record->second.last_used, &record->first);
                ++idle;
            }
            // Every alias of this account idle: none of its rank holds more
            // idle, and none reached later an older one.
            if (idle == level->first) break;
        }
    }
    if (const std::string* chosen = order.first()) return records_.find(*chosen);
    throw MultiplayerOAuthCapacityError("multiplayer OAuth capacity is reached");
}

// Checks its arguments before taking the lock. Nothing is stored or replaced until a usable token
// exists, so a failing token source costs no one an alias.
IssuedMultiplayerOAuthAlias MultiplayerOAuthAliasService::issue(std::string_view account_id,
                                                                std::string_view account_session_fingerprint,
                                                                std::string_view trusted_source, double expires_at) {
    std::string account = normalise_account(account_id);
    std::string session = normalise_session(account_session_fingerprint);
    std::string source = normalise_source(trusted_source);
    if (!std::isfinite(expires_at) || expires_at < 0.0) {
        throw MultiplayerOAuthError("multiplayer OAuth alias expiry is invalid");
    }

    std::lock_guard lock(mutex_);
    const double now = read_clock_locked();
    // The lifetime may equal the maximum, but an expiry equal to now is refused.
    if (expires_at <= now || expires_at - now > MAX_MULTIPLAYER_OAUTH_TTL_SECONDS) {
        throw MultiplayerOAuthError("multiplayer OAuth alias lifetime is invalid");
    }
    // Has to come before the capacity test, so that expired aliases do not take up room or force
    // out a live one.
    purge_locked(now);
    const auto replaced = replaced_locked(account, read_monotonic_locked());
    for (int attempt = 0; attempt < MULTIPLAYER_OAUTH_TOKEN_ATTEMPTS; ++attempt) {
        std::string token;
        try {
            // 20 bytes give the 40 hex digits that is_alias asks for. An exception from the source
            // ends the call at once, while a malformed or repeated token only uses up one attempt.
            token = token_hex_(20);
        } catch (...) {
            throw MultiplayerOAuthTokenError(TOKEN_UNAVAILABLE);
        }
        if (!is_alias(token)) continue;
        std::string fingerprint = multiplayer_oauth_alias_fingerprint(token);
        if (records_.contains(fingerprint)) continue;
        IssuedMultiplayerOAuthAlias issued(token, now, expires_at);
        // The iterator is still valid, as nothing was erased since it was chosen. This has to
        // precede the by_account_ lookup below, because it may remove the entry of the same
        // account.
        if (replaced != records_.end()) erase_locked(replaced);
        by_expiry_.emplace(expires_at, fingerprint);
        auto& owned = by_account_[account];
        // Adding an alias raises the rank of the whole group. With two held, both leave level 2
        // here, and all three enter level 3 once the new record exists. A new account has an empty
        // list, so this does nothing.
        rank_locked(owned, owned.size(), 0);
        owned.push_back(fingerprint);
        records_.emplace(fingerprint, Record{std::move(account), std::move(session), std::move(source), now,
                                             expires_at, ++use_counter_});
        rank_locked(owned, 0, owned.size());
        return issued;
    }
    throw MultiplayerOAuthTokenError(TOKEN_UNAVAILABLE);
}

std::optional<MultiplayerOAuthBinding> MultiplayerOAuthAliasService::resolve(std::string_view token,
                                                                             std::string_view trusted_source) {
    // A bad source throws, while a malformed, unknown or expired token, or one from another
    // source, gives nullopt.
    const std::string source = normalise_source(trusted_source);
    if (!is_alias(token)) return std::nullopt;
    std::string fingerprint = multiplayer_oauth_alias_fingerprint(token);

    std::lock_guard lock(mutex_);
    purge_locked(read_clock_locked());
    const auto it = records_.find(fingerprint);
    if (it == records_.end()) return std::nullopt;
    Record& r = it->second;
    // Tested before touch_locked, so a request from the wrong source does not make the alias look
    // recently used.
    if (!same(r.trusted_source, source)) return std::nullopt;
    touch_locked(it);
    MultiplayerOAuthBinding binding(r.account_id, r.account_session_fingerprint, r.trusted_source, r.issued_at,
                                    r.expires_at, std::move(fingerprint));
    // Made under the mutex: no mint can take the alias between this resolve
    // and its binding's use.
    std::erase_if(r.holds, [](const std::weak_ptr<const MultiplayerOAuthAliasHold>& hold) { return hold.expired(); });
    // The binding owns the hold and the record keeps only a weak pointer to it. When the last copy
    // of the binding goes, the hold expires and the alias can be replaced again.
    binding.hold_ = std::make_shared<MultiplayerOAuthAliasHold>();
    r.holds.emplace_back(binding.hold_);
    return binding;
}

bool MultiplayerOAuthAliasService::revalidate(const MultiplayerOAuthBinding& binding) {
    // A binding without a full fingerprint cannot name a record, so it is refused before the lock
    // is taken.
    if (binding.alias_fingerprint_.size() != crypto::SHA256_BYTES) return false;
    std::lock_guard lock(mutex_);
    purge_locked(read_clock_locked());
    const auto it = records_.find(binding.alias_fingerprint_);
    if (it == records_.end()) return false;
    Record& r = it->second;
    // Every stored field must match, not just the fingerprint. The times are compared exactly,
    // which works because resolve copied them unchanged from the record.
    const bool valid = same(r.account_id, binding.account_id_) &
                       same(r.account_session_fingerprint, binding.account_session_fingerprint_) &
                       same(r.trusted_source, binding.trusted_source_) & (r.issued_at == binding.issued_at_) &
                       (r.expires_at == binding.expires_at_);
    // Only a successful check counts as use and moves the alias back in the replacement order.
    if (valid) touch_locked(it);
    return valid;
}

bool MultiplayerOAuthAliasService::revoke_alias(std::string_view token, std::string_view account_id,
                                                std::string_view account_session_fingerprint,
                                                std::string_view trusted_source) {
    const std::string account = normalise_account(account_id);
    const std::string session = normalise_session(account_session_fingerprint);
    const std::string source = normalise_source(trusted_source);
    if (!is_alias(token)) return false;
    const std::string fingerprint = multiplayer_oauth_alias_fingerprint(token);

    std::lock_guard lock(mutex_);
    purge_locked(read_clock_locked());
    const auto it = records_.find(fingerprint);
    if (it == records_.end()) return false;
    const Record& r = it->second;
    // Knowing the token is not enough: account, session and source have to match too. A mismatch
    // returns false, just like an unknown token.
    const bool owner = same(r.account_id, account) & same(r.account_session_fingerprint, session) &
                       same(r.trusted_source, source);
    if (!owner) return false;
    erase_locked(it);
    return true;
}

std::size_t MultiplayerOAuthAliasService::revoke_session(std::string_view account_id,
                                                         std::string_view account_session_fingerprint) {
    const std::string account = normalise_account(account_id);
    const std::string session = normalise_session(account_session_fingerprint);
    std::lock_guard lock(mutex_);
    purge_locked(read_clock_locked());
    const auto owned = by_account_.find(account);
    if (owned == by_account_.end()) return 0;
    // Collected first, because erase_locked edits the list being read and may remove the account's
    // entry altogether. Aliases of the account's other sessions stay.
    std::vector<Records::iterator> revoked;
    for (const std::string& fingerprint : owned->second) {
        const auto it = records_.find(fingerprint);
        if (it != records_.end() && same(it->second.account_session_fingerprint, session)) revoked.push_back(it);
    }
    for (const auto& it : revoked) erase_locked(it);
    return revoked.size();
}

std::size_t MultiplayerOAuthAliasService::purge_expired() {
    std::lock_guard lock(mutex_);
    return purge_locked(read_clock_locked());
}

// Reads no clock and purges nothing, so it still answers after the clock has failed, and then
// reports that in the last field.
MultiplayerOAuthAliasService::Summary MultiplayerOAuthAliasService::safe_summary() const {
    std::lock_guard lock(mutex_);
    // Revocation drops the record, so every retained alias is active.
    return Summary{records_.size(), records_.size(), 0, max_aliases_, clock_failed_};
}

// These operators print fixed text only, so a token, account or address does not reach a log
// through them.
std::ostream& operator<<(std::ostream& out, const IssuedMultiplayerOAuthAlias&) {
    return out << "IssuedMultiplayerOAuthAlias(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthBinding&) {
    return out << "MultiplayerOAuthBinding(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthAliasService&) {
    return out << "MultiplayerOAuthAliasService(<redacted>)";
}

}  // namespace brackmoor::server::multiplayer
