// The persistence boundary of the account service. Raw passwords and raw
// bearers never cross it: it receives password envelopes and 32-byte
// fingerprints only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/accounts/password_hash.hpp"
#include "server/accounts/records.hpp"
#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server::accounts {

using state::AccountSeedPolicyReference;

namespace detail {

// What sign-in reads for one username; envelope and status are hidden.
struct AccountCredential {
    Account account;
    PasswordHash password_hash;
    bool active = false;
};

}  // namespace detail

// The twenty operations every repository offers.
class AccountRepository {
public:
    virtual ~AccountRepository() = default;

    virtual Account create_account(const std::string& account_id, const std::string& username,
                                   const std::string& username_key, const std::string& display_name,
                                   const detail::PasswordHash& password_hash, UtcTime created_at) = 0;
    // `network`, when given, is the new account's first sign-in network
    // (see SignInNetworkStore), kept in the same write.
    virtual Account create_account_with_session(const std::string& account_id, const std::string& username,
                                                const std::string& username_key, const std::string& display_name,
                                                const detail::PasswordHash& password_hash, UtcTime created_at,
                                                const std::string& session_fingerprint, UtcTime session_expires_at,
                                                const std::optional<std::string>& network = std::nullopt) = 0;
    virtual std::optional<detail::AccountCredential> credential_for_username(const std::string& username_key) = 0;
    virtual std::optional<GameIdentity> game_identity_for_account(const std::string& account_id) = 0;
    virtual std::optional<AccountSeedPolicyReference> seed_policy_for_account(const std::string& account_id) = 0;
    virtual bool replace_password_hash(const std::string& account_id, const detail::PasswordHash& expected,
                                       const detail::PasswordHash& replacement) = 0;
    virtual bool replace_password_hash_and_revoke_sessions(const std::string& account_id,
                                                           const detail::PasswordHash& expected,
                                                           const detail::PasswordHash& replacement,
                                                           UtcTime revoked_at) = 0;

    // Also raises the account's last-seen time to the issue time; `network`,
    // when given, becomes the account's latest sign-in network in the same
    // write.
    virtual void create_session(const std::string& fingerprint, const std::string& account_id, UtcTime issued_at,
                                UtcTime expires_at, const std::optional<std::string>& network = std::nullopt) = 0;
    virtual std::optional<Account> account_for_session(const std::string& fingerprint, UtcTime now) = 0;
    virtual std::optional<ActiveAccountSession> active_session(const std::string& fingerprint, UtcTime now) = 0;
    virtual std::optional<ActiveAccountSession> renew_active_session(const std::string& fingerprint,
                                                                     UtcTime renewed_at,
                                                                     UtcTime requested_expires_at) = 0;
    virtual bool revoke_session(const std::string& fingerprint, UtcTime revoked_at) = 0;
    // `minted_devices`: the persistent sessions this session minted end too.
    virtual bool revoke_session_and_game_sessions(const std::string& fingerprint, UtcTime revoked_at,
                                                  bool minted_devices = false) = 0;
    // `minted_by`, when given, is the fingerprint of the account session it
    // is minted with: the row is written only while that session is live at
    // `issued_at` and the account's (AccountInactiveError otherwise), and
    // that session's logout cascade asked to end what it minted revokes it.
    virtual void create_persistent_session(const std::string& fingerprint, const std::string& account_id,
                                           UtcTime issued_at,
                                           const std::optional<std::string>& minted_by = std::nullopt) = 0;
    // Ends the persistent sessions the account session `fingerprint` minted,
    // whatever that session's own state (ended, past its life, or gone);
    // whether any was live. Writes nothing when none is.
    virtual bool revoke_persistent_sessions_minted_by(const std::string& fingerprint, UtcTime revoked_at) = 0;
    virtual std::optional<Account> account_for_persistent_session(const std::string& fingerprint,
                                                                  UtcTime used_at) = 0;
    virtual bool revoke_persistent_session(const std::string& fingerprint, UtcTime revoked_at) = 0;

    // The row is written only while `launching_session`, the fingerprint of
    // the account session that launches it, is live at `issued_at` and the
    // account's (InvalidSessionError otherwise): a launch either lands
    // before a logout or reset, whose cascade then revokes it, or is refused.
    virtual void create_game_session(const std::string& fingerprint, const std::string& access_token_fingerprint,
                                     const std::string& account_id, const std::string& launch_context,
                                     UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at,
                                     const std::string& launching_session) = 0;
    virtual std::optional<GameSessionRecord> game_session(const std::string& fingerprint, UtcTime now) = 0;
    virtual bool connect_game_session(const std::string& fingerprint, UtcTime connected_at) = 0;
    virtual bool revoke_game_session(const std::string& fingerprint, const std::string& account_id,
                                     UtcTime revoked_at) = 0;
};

// Optional capabilities; the service asks a repository whether it offers them.

class GameIdentityLookup {
public:
    virtual ~GameIdentityLookup() = default;
    virtual std::optional<std::string> account_id_for_veltane_user_id(std::int64_t veltane_user_id) = 0;
};

class PublicAccountListing {
public:
    virtual ~PublicAccountListing() = default;
    // The `limit` active accounts seen most recently, listed oldest first.
    virtual std::vector<PublicAccountIdentity> active_public_accounts(std::int64_t limit) = 0;
    // One active account by a key (account id, legacy user id or username
    // key); absent when no active account has it.
    virtual std::optional<PublicAccountIdentity> active_public_account(const std::string& account_id) = 0;
    virtual std::optional<PublicAccountIdentity> active_public_account_for_veltane_user_id(
        std::int64_t veltane_user_id) = 0;
    virtual std::optional<PublicAccountIdentity> active_public_account_for_username_key(
        const std::string& username_key) = 0;
    // Raises the account's last-seen time (never lowers it); an unknown
    // account changes nothing.
    virtual void mark_account_seen(const std::string& account_id, UtcTime seen_at) = 0;
};

// Hears the game of a connected game session (a request made with its
// session): at a full bound of game sessions the rows whose game has been
// silent give way (see GameSessionHearing). False when this session has
// given way so, and its game is to be refused.
class GameSessionListener {
public:
    virtual ~GameSessionListener() = default;
    virtual bool hear_game_session(const std::string& fingerprint, UtcTime heard_at) = 0;
};

// What the administrator application reads: an account by its id, and the
// fingerprints of its live account sessions (to drop their process-local
// authority after a durable revocation).
class AccountAdministration {
public:
    virtual ~AccountAdministration() = default;
    // Active accounts only.
    virtual std::optional<Account> account_by_id(const std::string& account_id) = 0;
    virtual std::vector<std::string> live_session_fingerprints(const std::string& account_id, UtcTime now) = 0;
};

// The networks an account was last signed in from, kept in the account's
// row and noted by the write a sign-in or a registration already makes
// (their `network`). Each is `SIGN_IN_NETWORK_LENGTH` long (4 and an IPv4
// /24 padded with zeros, or 6 and an IPv6 /64); latest first, at most
// `MAX_SIGN_IN_NETWORKS`. The sign-in limiter reads them.
class SignInNetworkStore {
public:
    virtual ~SignInNetworkStore() = default;
    // None for a username key no account has. The list is a convenience: a
    // damaged one reads as none, and the next sign-in writes a new one.
    virtual std::vector<std::string> sign_in_networks_for_username(const std::string& username_key) = 0;
};

class FriendshipStore {
public:
    virtual ~FriendshipStore() = default;
    virtual FriendshipSnapshot friendship_snapshot(const std::string& account_id) = 0;
    // "requested", "pending", "accepted" or "already_friends".
    virtual std::string add_or_accept_friend(const std::string& account_id, const std::string& target_account_id,
                                             UtcTime created_at) = 0;
    virtual bool remove_friend_or_request(const std::string& account_id, const std::string& target_account_id) = 0;
};

}  // namespace brackmoor::server::accounts
