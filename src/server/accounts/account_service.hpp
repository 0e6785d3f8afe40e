// The one entry point of the account subsystem: validates raw inputs, hashes
// passwords through the limiter, issues opaque bearers and reads the clock,
// and hands the repository only validated values, envelopes and fingerprints.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "server/accounts/password_hash.hpp"
#include "server/accounts/records.hpp"
#include "server/accounts/repository.hpp"

namespace brackmoor::server::accounts {

struct AccountServiceOptions {
    // Absent: the system clock.
    std::shared_ptr<const Clock> clock;
    // At most one of the two limiter options; neither selects the limiter
    // that every such service of the process shares.
    std::optional<int> max_concurrent_password_hashes;
    std::shared_ptr<PasswordHashLimiter> password_hash_limiter;
};

namespace testing {
// Defined by the tests alone: builds a service whose new envelopes use a
// cheaper accepted profile. Production code has no way to weaken the hashes.
struct AccountServiceSeam;
}  // namespace testing

class AccountService {
public:
    // AccountValidationError "password hashing limiter is ambiguous" when
    // both limiter options are given, "password hashing concurrency is
    // invalid" for a capacity outside 1..16.
    explicit AccountService(std::shared_ptr<AccountRepository> repository, AccountServiceOptions options = {});

    // Registration (`register` is a keyword in C++).
    Account register_account(std::string_view username, std::string_view password, std::string_view display_name);
    // `sign_in_network` (see SignInNetworkStore), when given, is kept with
    // the new account.
    IssuedSession register_with_session(std::string_view username, std::string_view password,
                                        std::string_view display_name, Micros session_ttl = DEFAULT_SESSION_TTL,
                                        const std::optional<std::string>& sign_in_network = std::nullopt);
    // The field checks of a registration alone (AccountValidationError with
    // its sentence), so a malformed request is refused before it spends a
    // registration budget; no derivation, no storage.
    static void check_registration_fields(std::string_view username, std::string_view password,
                                          std::string_view display_name);
    // Sign-in: one derivation whatever was wrong, one sentence for every
    // failure. `sign_in_network` becomes the account's latest with the session.
    IssuedSession authenticate(std::string_view username, std::string_view password,
                               Micros session_ttl = DEFAULT_SESSION_TTL,
                               const std::optional<std::string>& sign_in_network = std::nullopt);
    // The caller has authorised the recovery by its own means; revokes every
    // session of the account with the new envelope.
    Account reset_password(std::string_view username, std::string_view new_password);
    // The active account with this id, or none.
    std::optional<Account> account_by_id(const std::string& account_id);
    // The 32-byte fingerprints of the account's live sessions.
    std::vector<std::string> live_session_fingerprints(const std::string& account_id);

    std::optional<Account> account_for_token(std::string_view token);
    std::optional<ActiveAccountSession> active_session_for_token(std::string_view token);
    std::optional<ActiveAccountSession> renew_active_session(std::string_view token,
                                                             Micros session_ttl = DEFAULT_SESSION_TTL);
    std::optional<IssuedPersistentSession> issue_persistent_session(std::string_view account_session_token);
    std::optional<IssuedSession> refresh_from_persistent_session(std::string_view persistent_token,
                                                                 Micros session_ttl = DEFAULT_SESSION_TTL);
    bool revoke_persistent_session(std::string_view persistent_token);
    std::optional<ActiveAccountSession> active_session_for_fingerprint(std::string_view fingerprint);
    // InvalidSessionError when the bearer is not live.
    Account require_account(std::string_view token);

    GameIdentity get_game_identity(const std::string& account_id);
    std::optional<std::string> account_id_for_veltane_user_id(std::int64_t veltane_user_id);
    // The `limit` active accounts seen most recently, listed oldest first.
    std::vector<PublicAccountIdentity> leaderboard_accounts(std::int64_t limit = 10000);
    // One active account looked up by its key, whoever else is listed.
    // AccountValidationError for a malformed account id or a legacy user id
    // outside 1..2^31-1; a text that is no username key names nobody.
    std::optional<PublicAccountIdentity> public_account(const std::string& account_id);
    std::optional<PublicAccountIdentity> public_account_for_veltane_user_id(std::int64_t veltane_user_id);
    std::optional<PublicAccountIdentity> public_account_for_username_key(std::string_view username_key);
    // Raises the account's last-seen time to now. Registration, sign-in and
    // persistent-session refresh do so themselves; game-session creation
    // calls this.
    void note_account_seen(const std::string& account_id);
    FriendshipSnapshot friendship_snapshot(const std::string& account_id);
    std::string add_or_accept_friend(const std::string& account_id, std::int64_t veltane_user_id);
    bool remove_friend_or_request(const std::string& account_id, std::int64_t veltane_user_id);
    std::optional<AccountSeedPolicyReference> seed_policy_for_account(const std::string& account_id);

    bool revoke_session(std::string_view token);
    // Logout: ends the bearer and every game session of its account, and
    // with `minted_devices` every persistent session the bearer minted.
    bool revoke_session_and_game_sessions(std::string_view token, bool minted_devices = false);
    // The persistent sessions the bearer `token` minted end, whatever the
    // bearer's own state: whether any was live.
    bool revoke_persistent_sessions_minted_by(std::string_view token);

    // Game sessions take the caller's own session-clock times.
    void create_game_session(const std::string& fingerprint, const std::string& access_token_fingerprint,
                             const std::string& account_id, const std::string& launch_context, UtcTime issued_at,
                             UtcTime connect_expires_at, UtcTime expires_at, const std::string& launching_session);
    std::optional<GameSessionRecord> game_session(const std::string& fingerprint, UtcTime now);
    bool connect_game_session(const std::string& fingerprint, UtcTime connected_at);
    bool revoke_game_session(const std::string& fingerprint, const std::string& account_id, UtcTime revoked_at);
    // The game of a connected session was heard (see GameSessionListener):
    // false when the session gave way to a newcomer at a full bound; true
    // when the repository does not hear games.
    bool hear_game_session(const std::string& fingerprint, UtcTime heard_at);

    const PasswordHashLimiter& password_hash_limiter() const { return *limiter_; }

private:
    struct RegistrationFields;
    friend struct testing::AccountServiceSeam;

    // AccountValidationError "password hashing profile is invalid" unless the
    // profile's parameters are those of an accepted envelope.
    AccountService(std::shared_ptr<AccountRepository> repository, AccountServiceOptions options,
                   PasswordHashProfile profile);

    UtcTime now() const;
    std::string derive_password(std::string_view password, const detail::PasswordHash& envelope);
    detail::PasswordHash new_password_hash(std::string_view password);
    IssuedSession issue_session(const Account& account, Micros ttl,
                                const std::optional<std::string>& sign_in_network = std::nullopt);
    RegistrationFields registration_fields(std::string_view username, std::string_view password,
                                           std::string_view display_name);

    std::shared_ptr<AccountRepository> repository_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<PasswordHashLimiter> limiter_;
    PasswordHashProfile profile_;
};

}  // namespace brackmoor::server::accounts
