// The bounded, thread-safe, process-local registry of multiplayer OAuth
// aliases: the stock multiplayer pages' one account credential. An alias is
// minted for one authenticated private account session, bound to one trusted
// source IPv4 address, and lives at most 24 hours. The raw alias is returned
// once and never kept: records are indexed by a tagged SHA-256 fingerprint.
//
// One account holds at most its share of live aliases: a new one replaces
// the account's least recently used alias that nothing stands on. At the
// service-wide capacity a mint replaces, of any account, the least recently
// used alias nothing stands on of the account holding the most such idle
// aliases (GiveWay's order), so idle aliases never keep a newcomer out and
// an account holding few is the last to give one up. An alias is in use while a hold of a binding
// resolved from it lives and has not lapsed: a request holds it while it
// runs, a multiplayer session for as long as the plane says it is live
// (pending until its launch expiry, registered until one presence lease
// after it was last heard). An alias in use is never replaced; with every
// alias of the account's share in use its new mint is refused, and with
// every alias of the service in use any mint is (each refusal names the
// bound), never a game. A revoked alias is dropped at once; a missing
// record resolves to nothing.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace brackmoor::server::multiplayer {

class MultiplayerOAuthError : public std::invalid_argument {
public:
    explicit MultiplayerOAuthError(const std::string& message) : std::invalid_argument(message) {}
};
class MultiplayerOAuthCapacityError : public MultiplayerOAuthError {
public:
    using MultiplayerOAuthError::MultiplayerOAuthError;
};
class MultiplayerOAuthClockError : public MultiplayerOAuthError {
public:
    using MultiplayerOAuthError::MultiplayerOAuthError;
};
class MultiplayerOAuthTokenError : public MultiplayerOAuthError {
public:
    using MultiplayerOAuthError::MultiplayerOAuthError;
};

inline constexpr std::int64_t DEFAULT_MAX_ALIASES = 1024;
inline constexpr std::int64_t DEFAULT_MAX_ALIASES_PER_ACCOUNT = 4;
inline constexpr std::int64_t MAX_MULTIPLAYER_OAUTH_ALIASES_PER_ACCOUNT = 64;
inline constexpr std::int64_t MAX_MULTIPLAYER_OAUTH_ALIASES = 65'536;
inline constexpr double MAX_MULTIPLAYER_OAUTH_TTL_SECONDS = 86'400.0;
inline constexpr int MULTIPLAYER_OAUTH_TOKEN_ATTEMPTS = 32;
inline constexpr std::string_view MULTIPLAYER_OAUTH_ALIAS_TAG = "brackmoor-veltane-multiplayer-oauth-alias-v1";

// The 32 raw bytes that index an alias token.
std::string multiplayer_oauth_alias_fingerprint(std::string_view token);

// Returned once by issue.
class IssuedMultiplayerOAuthAlias {
public:
    IssuedMultiplayerOAuthAlias(std::string_view token, double issued_at, double expires_at);
    const std::string& token() const noexcept { return token_; }
    double issued_at() const noexcept { return issued_at_; }
    double expires_at() const noexcept { return expires_at_; }

private:
    std::string token_;
    double issued_at_;
    double expires_at_;
};

// What one holder of a binding keeps of its alias: while the hold lives and
// its deadline has not passed, the alias is in use. Monotonic seconds since
// the steady epoch of the registry's clock; no deadline until one is set.
class MultiplayerOAuthAliasHold {
public:
    void hold_until(double monotonic_seconds) noexcept { until_.store(monotonic_seconds, std::memory_order_relaxed); }
    bool holds_at(double monotonic_seconds) const noexcept {
        return monotonic_seconds <= until_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<double> until_{INFINITY};
};

// Non-secret; compared with the registry again (revalidate) before every
// privileged use. The alias fingerprint takes no part in equality.
class MultiplayerOAuthBinding {
public:
    MultiplayerOAuthBinding(std::string account_id, std::string account_session_fingerprint,
                            std::string trusted_source, double issued_at, double expires_at,
                            std::string alias_fingerprint);
    const std::string& account_id() const noexcept { return account_id_; }
    const std::string& account_session_fingerprint() const noexcept { return account_session_fingerprint_; }
    const std::string& trusted_source() const noexcept { return trusted_source_; }
    double issued_at() const noexcept { return issued_at_; }
    double expires_at() const noexcept { return expires_at_; }
    bool operator==(const MultiplayerOAuthBinding& other) const noexcept;
    // The holder of this binding (and of its copies) stands on the alias
    // until then only; a binding not resolved by the registry holds nothing.
    void hold_until(double monotonic_seconds) const noexcept {
        if (hold_) hold_->hold_until(monotonic_seconds);
    }

private:
    friend class MultiplayerOAuthAliasService;
    std::string account_id_;
    std::string account_session_fingerprint_;
    std::string trusted_source_;
    double issued_at_;
    double expires_at_;
    std::string alias_fingerprint_;
    // One per resolve, shared by the binding's copies. Takes no part in equality.
    std::shared_ptr<MultiplayerOAuthAliasHold> hold_;
};

// N random bytes as lower-case hex.
using TokenHexSource = std::function<std::string(std::size_t)>;

class MultiplayerOAuthAliasService {
public:
    // The clock's wall time is read as Unix seconds; it must outlive the registry.
    explicit MultiplayerOAuthAliasService(std::int64_t max_aliases = DEFAULT_MAX_ALIASES,
                                          TokenHexSource token_hex = TokenHexSource(crypto_token_hex),
                                          const Clock& clock = default_clock(),
                                          std::int64_t max_aliases_per_account = DEFAULT_MAX_ALIASES_PER_ACCOUNT);
    MultiplayerOAuthAliasService(const MultiplayerOAuthAliasService&) = delete;
    MultiplayerOAuthAliasService& operator=(const MultiplayerOAuthAliasService&) = delete;

    IssuedMultiplayerOAuthAlias issue(std::string_view account_id, std::string_view account_session_fingerprint,
                                      std::string_view trusted_source, double expires_at);
    std::optional<MultiplayerOAuthBinding> resolve(std::string_view token, std::string_view trusted_source);
    bool revalidate(const MultiplayerOAuthBinding& binding);
    // False for an alias the registry no longer holds: revocation drops the
    // record, so an alias revoked before answers as one never issued (no
    // tombstone is kept to tell them apart).
    bool revoke_alias(std::string_view token, std::string_view account_id,
                      std::string_view account_session_fingerprint, std::string_view trusted_source);
    // Both drop what they revoke.
    std::size_t revoke_session(std::string_view account_id, std::string_view account_session_fingerprint);
    std::size_t purge_expired();

    struct Summary {
        std::size_t retained_alias_count, active_alias_count, revoked_alias_count;
        std::int64_t max_aliases;
        bool clock_failed;
        bool operator==(const Summary&) const = default;
    };
    Summary safe_summary() const;

private:
    static std::string crypto_token_hex(std::size_t count);

    struct Record {
        std::string account_id;
        std::string account_session_fingerprint;
        std::string trusted_source;
        double issued_at;
        double expires_at;
        std::uint64_t last_used;  // the use counter at issue or the last resolve or revalidation
        // The holds of the bindings resolved from the alias; those gone are
        // dropped at the next resolve or check, so the live ones bound it.
        std::vector<std::weak_ptr<const MultiplayerOAuthAliasHold>> holds{};
    };
    using Records = std::unordered_map<std::string, Record>;

    double read_clock_locked();
    // Monotonic seconds, what holds are set in; MultiplayerOAuthClockError.
    double read_monotonic_locked() const;
    std::size_t purge_locked(double now);
    void erase_locked(Records::iterator record);
    // Moves those aliases of one account from the rank of `from` aliases
    // held to that of `to` (0: none).
    void rank_locked(const std::vector<std::string>& fingerprints, std::size_t from, std::size_t to);
    // Marks the alias used now.
    void touch_locked(Records::iterator record);
    // Whether a live hold stands on the record at that monotonic time.
    static bool held_locked(Record& record, double monotonic);
    // Of those aliases, the least recently used one nothing stands on, or end.
    Records::iterator idle_locked(const std::vector<std::string>& fingerprints, double monotonic);
    // The alias a mint of that account replaces: at the account's share its
    // own least recently used idle alias (MultiplayerOAuthCapacityError "...
    // account share is reached" when every one is in use); else, at the
    // service-wide capacity, the least recently used idle alias of the
    // account holding the most idle aliases ("... capacity is reached" when
    // none is idle anywhere); else end.
    Records::iterator replaced_locked(const std::string& account_id, double monotonic);

    const std::int64_t max_aliases_;
    const std::int64_t max_aliases_per_account_;
    const TokenHexSource token_hex_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    Records records_;
    // Ordered by expiry so the purge looks at nothing but what it removes.
    std::set<std::pair<double, std::string>> by_expiry_;
    // Account id -> the fingerprints of its aliases (at most its share).
    std::unordered_map<std::string, std::vector<std::string>> by_account_;
    // Every alias under the number of aliases its account holds, least
    // recently used first: the order in which the capacity looks for the
    // account holding the most idle aliases.
    std::map<std::size_t, std::set<std::pair<std::uint64_t, std::string>>> by_rank_;
    std::uint64_t use_counter_ = 0;
    std::optional<double> last_reading_;
    bool clock_failed_ = false;
};

std::ostream& operator<<(std::ostream& out, const IssuedMultiplayerOAuthAlias&);
std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthBinding&);
std::ostream& operator<<(std::ostream& out, const MultiplayerOAuthAliasService&);

}  // namespace brackmoor::server::multiplayer
