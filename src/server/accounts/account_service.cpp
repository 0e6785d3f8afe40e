/*
 * Applies the server's account rules on top of a repository: registration, sign-in, password
 * reset, session tokens, public identities, friendships and game sessions. Methods that take a
 * session token check its form first and then give the repository its fingerprint, while the token
 * itself goes back to the caller that asked for it. Password derivations pass through one limiter,
 * which bounds how many run at once. New identifiers and tokens are drawn in bounded loops that
 * try again after a collision. Abilities a repository may lack are looked up by a cast at the time
 * of the call, so their absence shows only in the methods that need them.
 */
#include "server/accounts/account_service.hpp"

#include <array>

#include "common/crypto.hpp"
#include "server/accounts/errors.hpp"

namespace brackmoor::server::accounts {

namespace {

constexpr std::chrono::duration<double> QUEUE_TIMEOUT{PASSWORD_HASH_QUEUE_TIMEOUT_SECONDS};

// The words add_or_accept_friend accepts from the store. A status new to the store has to be added
// here as well, and the array size raised, or the call ends in a storage error.
constexpr std::array<std::string_view, 4> FRIEND_STATUSES = {"requested", "pending", "accepted", "already_friends"};

// Casts from the repository interface to another interface the same object may also implement. The
// reference borrows from the repository and must not outlive it. A failed cast becomes a storage
// error carrying the caller's sentence.
template <class Capability>
Capability& capability(AccountRepository& repository, const char* sentence) {
    auto* offered = dynamic_cast<Capability*>(&repository);
    if (offered == nullptr) throw AccountStorageError(sentence);
    return *offered;
}

// An empty result of the addition becomes a validation error, so a lifetime too long for the time
// type does not turn into a bogus expiry.
UtcTime expiry_after(UtcTime start, Micros ttl) {
    auto expiry = detail::add_within_range(start, ttl);
    if (!expiry) throw AccountValidationError("session lifetime is invalid");
    return *expiry;
}

// Releases one limiter slot whatever the derivation did.
class LimiterSlot {
public:
    // Takes charge of a slot that is already held; it does not acquire one. Build it only after
    // acquire() has returned true, or the destructor gives back a slot that was never taken.
    explicit LimiterSlot(PasswordHashLimiter& limiter) : limiter_(limiter) {}
    ~LimiterSlot() { limiter_.release(); }
    // A copy would release the same slot a second time.
    LimiterSlot(const LimiterSlot&) = delete;
    LimiterSlot& operator=(const LimiterSlot&) = delete;

private:
    PasswordHashLimiter& limiter_;
};

// A fresh random value, or none when the secure random source failed: the
// attempt is spent like a collision, and the caller's own sentence follows
// once every attempt is.
template <class Draw>
std::optional<std::string> drawn(Draw draw) {
    try {
        // Only a CryptoError becomes an empty result. Other exceptions, such as a failed
        // allocation, go on to the caller.
        return draw();
    } catch (const crypto::CryptoError&) {
        return std::nullopt;
    }
}

}  // namespace

// Registration input after checking and hashing. It is gathered once, before the identifier loops,
// so that every retry reuses one password derivation and one creation time.
struct AccountService::RegistrationFields {
    std::string username;
    std::string username_key;
    std::string display_name;
    detail::PasswordHash password_hash;
    UtcTime created_at;
};

AccountService::AccountService(std::shared_ptr<AccountRepository> repository, AccountServiceOptions options)
    : AccountService(std::move(repository), std::move(options), PasswordHashProfile{}) {}

AccountService::AccountService(std::shared_ptr<AccountRepository> repository, AccountServiceOptions options,
                               PasswordHashProfile profile)
    : repository_(std::move(repository)), clock_(std::move(options.clock)), profile_(profile) {
    if (!repository_) throw AccountValidationError("account repository is invalid");
    // The default clock is borrowed by reference and not owned here, so the deleter does nothing;
    // the usual one would call delete on it.
    if (!clock_) clock_ = std::shared_ptr<const Clock>(&brackmoor::default_clock(), [](const Clock*) {});
    // A number and a ready-made limiter together would leave open which of them counts. With
    // neither, the limiter comes from process_password_hash_limiter().
    if (options.max_concurrent_password_hashes && options.password_hash_limiter) {
        throw AccountValidationError("password hashing limiter is ambiguous");
    }
    if (options.password_hash_limiter) {
        limiter_ = std::move(options.password_hash_limiter);
    } else if (options.max_concurrent_password_hashes) {
        limiter_ = std::make_shared<PasswordHashLimiter>(*options.max_concurrent_password_hashes);
    } else {
        limiter_ = detail::process_password_hash_limiter();
    }
    detail::validate_password_hash_profile(profile_);
}

// Whatever the clock throws becomes one AccountStorageError. The conversion to microseconds stands
// outside the try block, so an error of its own keeps its type.
UtcTime AccountService::now() const {
    std::chrono::system_clock::time_point reading;
    try {
        reading = clock_->now();
    } catch (...) {
        throw AccountStorageError("account clock is unavailable");
    }
    return detail::to_utc_micros(reading);
}

// Waits up to QUEUE_TIMEOUT for a slot and throws when it gets none. The slot object is built
// right after acquire(), so the slot is given back even when the derivation throws. The costs come
// from the envelope and not from profile_, which lets a stored hash be verified with the numbers
// it was made with.
std::string AccountService::derive_password(std::string_view password, const detail::PasswordHash& envelope) {
    if (!limiter_->acquire(QUEUE_TIMEOUT)) throw AuthenticationCapacityError();
    LimiterSlot slot(*limiter_);
    return detail::derive_password(password, envelope);
}

// Works in two steps: the envelope first gets its scheme, costs and a fresh salt with an empty
// digest, then the digest is derived from that envelope. The salt is drawn once, without a retry,
// and before a limiter slot is taken, so a failing random source does not occupy the queue.
detail::PasswordHash AccountService::new_password_hash(std::string_view password) {
    auto salt = drawn([] { return crypto::random_bytes(detail::SCRYPT_SALT_BYTES); });
    if (!salt) throw AccountStorageError("password hashing parameters are unavailable");
    detail::PasswordHash envelope{detail::SCRYPT_SCHEME, profile_.n, profile_.r, profile_.p, std::move(*salt),
                                  std::string()};
    envelope.digest = derive_password(password, envelope);
    return envelope;
}

// Serves both authenticate and refresh_from_persistent_session. The two times are fixed before the
// loop, so a retry does not move the lifetime. AccountInactiveError is let through on purpose of
// those callers: one answers with a refusal, the other with nothing.
IssuedSession AccountService::issue_session(const Account& account, Micros ttl,
                                            const std::optional<std::string>& sign_in_network) {
    UtcTime issued_at = now();
    UtcTime expires_at = expiry_after(issued_at, ttl);
    for (int attempt = 0; attempt < detail::MAX_IDENTIFIER_ATTEMPTS; ++attempt) {
        auto token = drawn(detail::new_session_token);
        // A failed draw and a token of the wrong form each use up one attempt, so a broken random
        // source ends in the storage error below and not in an endless loop.
        if (!token || !detail::valid_session_token(*token)) continue;
        try {
            repository_->create_session(detail::session_fingerprint(*token), account.account_id(), issued_at,
                                        expires_at, sign_in_network);
        } catch (const detail::SessionIdentifierCollision&) {
            continue;
        }
        return IssuedSession(account, issued_at, expires_at, std::move(*token));
    }
    throw AccountStorageError("session identifier generation failed");
}

AccountService::RegistrationFields AccountService::registration_fields(std::string_view username,
                                                                       std::string_view password,
                                                                       std::string_view display_name) {
    auto [name, key] = detail::normalize_username(username);
    std::string normalized = detail::normalize_display_name(display_name);
    // The three input checks come before the derivation, so malformed input is turned away without
    // waiting for a limiter slot. What is hashed is the value validate_password returns, not the
    // raw argument.
    std::string password_bytes = detail::validate_password(password);
    detail::PasswordHash envelope = new_password_hash(password_bytes);
    // The time is read after the derivation. Waiting in the limiter's queue therefore does not eat
    // into the first session's lifetime, which register_with_session counts from created_at.
    return RegistrationFields{std::move(name), std::move(key), std::move(normalized), std::move(envelope), now()};
}

// Runs the checks of registration_fields in the same order and drops their results, so bad input
// shows without a derivation or a repository call. It does not tell whether the username is taken.
// A rule added to one of the two methods belongs in the other too.
void AccountService::check_registration_fields(std::string_view username, std::string_view password,
                                               std::string_view display_name) {
    detail::normalize_username(username);
    detail::normalize_display_name(display_name);
    detail::validate_password(password);
}

Account AccountService::register_account(std::string_view username, std::string_view password,
                                         std::string_view display_name) {
    RegistrationFields fields = registration_fields(username, password, display_name);
    for (int attempt = 0; attempt < detail::MAX_IDENTIFIER_ATTEMPTS; ++attempt) {
        auto account_id = drawn(detail::new_account_id);
        if (!account_id) continue;
        try {
            // Only an identifier collision leads to another attempt. Other exceptions from the
            // repository leave the loop at once, since a new identifier would not cure them.
            return repository_->create_account(*account_id, fields.username, fields.username_key,
                                               fields.display_name, fields.password_hash, fields.created_at);
        } catch (const detail::AccountIdentifierCollision&) {
        }
    }
    throw AccountStorageError("account identifier generation failed");
}

IssuedSession AccountService::register_with_session(std::string_view username, std::string_view password,
                                                    std::string_view display_name, Micros session_ttl,
                                                    const std::optional<std::string>& sign_in_network) {
    // Checked before the fields are built, so an invalid lifetime does not cost a password
    // derivation.
    detail::validate_session_ttl(session_ttl);
    RegistrationFields fields = registration_fields(username, password, display_name);
    UtcTime expires_at = expiry_after(fields.created_at, session_ttl);
    for (int attempt = 0; attempt < detail::MAX_IDENTIFIER_ATTEMPTS; ++attempt) {
        auto account_id = drawn(detail::new_account_id);
        auto token = drawn(detail::new_session_token);
        // Both values are drawn anew on each pass, even when only one of them failed or collided,
        // so no half of an earlier attempt is carried over.
        if (!account_id || !token || !detail::valid_session_token(*token)) continue;
        try {
            // Account and first session go to the repository in a single call. Two calls could
            // leave an account behind when the session's fingerprint collides, and the next pass
            // would then meet its own username.
            Account account = repository_->create_account_with_session(
                *account_id, fields.username, fields.username_key, fields.display_name, fields.password_hash,
                fields.created_at, detail::session_fingerprint(*token), expires_at, sign_in_network);
            return IssuedSession(std::move(account), fields.created_at, expires_at, std::move(*token));
        } catch (const detail::AccountIdentifierCollision&) {
        } catch (const detail::SessionIdentifierCollision&) {
        }
    }
    throw AccountStorageError("account or session identifier generation failed");
}

// A malformed username or password is not reported on the spot: its optional stays empty and the
// refusal waits for the one check after the derivation. Malformed input, an unknown name, an
// inactive account and a wrong password thus share the same steps and the same
// InvalidCredentialsError. An invalid lifetime is the caller's own mistake and throws at once.
IssuedSession AccountService::authenticate(std::string_view username, std::string_view password,
                                           Micros session_ttl, const std::optional<std::string>& sign_in_network) {
    detail::validate_session_ttl(session_ttl);
    std::optional<std::string> key;
    try {
        key = detail::normalize_username(username).second;
    } catch (const AccountValidationError&) {
    }
    std::optional<std::string> password_bytes;
    try {
        password_bytes = detail::validate_password(password);
    } catch (const AccountValidationError&) {
    }
    std::optional<detail::AccountCredential> credential;
    if (key) credential = repository_->credential_for_username(*key);
    // Without a credential a dummy envelope made for the current profile takes its place, so an
    // unknown username still goes through a derivation.
    detail::PasswordHash envelope = credential ? credential->password_hash : detail::dummy_password_hash(profile_);
    // Every attempt that gets this far costs exactly one derivation.
    std::string derived = derive_password(password_bytes.value_or(std::string()), envelope);
    // The comparison takes the same time wherever the digests differ, so its duration does not
    // show how many leading bytes match.
    bool digest_equal = crypto::constant_time_equal(derived, envelope.digest);
    // The digest alone cannot decide. A malformed password was derived as an empty string and an
    // unknown account was compared with the dummy envelope, so the other conditions must hold as
    // well. The code below relies on this check when it dereferences password_bytes and
    // credential.
    if (!key || !password_bytes || !credential || !credential->active || !digest_equal) {
        throw InvalidCredentialsError();
    }
    // Decided against the current profile; a service whose profile is a
    // test seam never rewrites a stored envelope to less work.
    if (detail::password_hash_needs_rehash(envelope) && detail::password_hash_profile_strengthens(profile_, envelope)) {
        // This is a second derivation with its own limiter slot, on top of the one that verified
        // the password. It needs the password itself, so a sign-in is the moment when a stored
        // hash can be strengthened.
        detail::PasswordHash upgraded = new_password_hash(*password_bytes);
        // A concurrent change of the envelope wins; the answer is not needed.
        repository_->replace_password_hash(credential->account.account_id(), envelope, upgraded);
    }
    try {
        return issue_session(credential->account, session_ttl, sign_in_network);
    } catch (const detail::AccountInactiveError&) {
        // The account may have become inactive after its credential was read. The caller then gets
        // the same refusal as for a wrong password.
        throw InvalidCredentialsError();
    }
}

// Does not ask for the old password, so the right to reset has to be settled before this is
// called. Malformed input throws a validation error here, unlike in authenticate.
Account AccountService::reset_password(std::string_view username, std::string_view new_password) {
    std::string key = detail::normalize_username(username).second;
    std::string password_bytes = detail::validate_password(new_password);
    detail::PasswordHash replacement = new_password_hash(password_bytes);
    // The envelope just read is passed along as the expected one. When another change got in
    // between, such as the rehash in authenticate, the update reports false and the second pass
    // reads the newer envelope. The replacement is built before the loop, so a retry costs no
    // further derivation.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto credential = repository_->credential_for_username(key);
        if (!credential) throw InvalidCredentialsError("invalid account recovery");
        if (repository_->replace_password_hash_and_revoke_sessions(credential->account.account_id(),
                                                                   credential->password_hash, replacement, now())) {
            return credential->account;
        }
    }
    throw AccountStorageError("password reset could not be applied");
}

// A malformed token gives the same empty answer as one the repository does not accept at this
// moment, and the repository is not asked about it. Use require_account where a missing session
// should be an exception.
std::optional<Account> AccountService::account_for_token(std::string_view token) {
    if (!detail::valid_session_token(token)) return std::nullopt;
    return repository_->account_for_session(detail::session_fingerprint(token), now());
}

std::optional<ActiveAccountSession> AccountService::active_session_for_token(std::string_view token) {
    if (!detail::valid_session_token(token)) return std::nullopt;
    return repository_->active_session(detail::session_fingerprint(token), now());
}

Account AccountService::require_account(std::string_view token) {
    auto account = account_for_token(token);
    if (!account) throw InvalidSessionError();
    // The value lives inside the optional, so a plain return would copy it; std::move avoids that.
    return std::move(*account);
}

std::optional<ActiveAccountSession> AccountService::renew_active_session(std::string_view token, Micros session_ttl) {
    if (!detail::valid_session_token(token)) return std::nullopt;
    // Comes after the token check, so a malformed token gives an empty result even when the
    // lifetime is invalid too.
    detail::validate_session_ttl(session_ttl);
    UtcTime renewed_at = now();
    // The new expiry counts from now and not from the old one: a one-hour renewal at 12:50 asks
    // for 13:50, however much time was left.
    UtcTime requested = expiry_after(renewed_at, session_ttl);
    return repository_->renew_active_session(detail::session_fingerprint(token), renewed_at, requested);
}

// For callers that hold a fingerprint and no token. The length in bytes is the only thing checked
// before the lookup, and a wrong length reads as no session.
std::optional<ActiveAccountSession> AccountService::active_session_for_fingerprint(std::string_view fingerprint) {
    if (fingerprint.size() != FINGERPRINT_BYTES) return std::nullopt;
    return repository_->active_session(std::string(fingerprint), now());
}

bool AccountService::revoke_session(std::string_view token) {
    if (!detail::valid_session_token(token)) return false;
    return repository_->revoke_session(detail::session_fingerprint(token), now());
}

bool AccountService::revoke_session_and_game_sessions(std::string_view token, bool minted_devices) {
    if (!detail::valid_session_token(token)) return false;
    return repository_->revoke_session_and_game_sessions(detail::session_fingerprint(token), now(), minted_devices);
}

// The token is that of an account session, not a persistent one. Its fingerprint is what
// issue_persistent_session stored with each persistent session it created, and that is the link
// followed here.
bool AccountService::revoke_persistent_sessions_minted_by(std::string_view token) {
    if (!detail::valid_session_token(token)) return false;
    return repository_->revoke_persistent_sessions_minted_by(detail::session_fingerprint(token), now());
}

std::optional<IssuedPersistentSession> AccountService::issue_persistent_session(
    std::string_view account_session_token) {
    if (!detail::valid_session_token(account_session_token)) return std::nullopt;
    // The account session must be live at this moment; it supplies both the account and the
    // fingerprint the new persistent session is bound to.
    auto session = active_session_for_token(account_session_token);
    if (!session) return std::nullopt;
    UtcTime issued_at = now();
    for (int attempt = 0; attempt < detail::MAX_IDENTIFIER_ATTEMPTS; ++attempt) {
        auto token = drawn(detail::new_session_token);
        if (!token || !detail::valid_session_token(*token)) continue;
        try {
            // Bound to the account session it is minted with: that
            // session's logout can end it too.
            repository_->create_persistent_session(detail::session_fingerprint(*token), session->account().account_id(),
                                                   issued_at, session->fingerprint());
        } catch (const detail::SessionIdentifierCollision&) {
            continue;
        } catch (const detail::AccountInactiveError&) {
            // An account that became inactive since the lookup is answered like a dead session,
            // while running out of attempts is a storage error.
            return std::nullopt;
        }
        // Unlike an IssuedSession this carries no expiry: creation was given an issue time only.
        return IssuedPersistentSession(session->account(), issued_at, std::move(*token));
    }
    throw AccountStorageError("persistent session identifier generation failed");
}

// Trades a persistent token for a new account session. It issues no new persistent token, so the
// caller goes on holding the one it passed in.
std::optional<IssuedSession> AccountService::refresh_from_persistent_session(std::string_view persistent_token,
                                                                             Micros session_ttl) {
    if (!detail::valid_session_token(persistent_token)) return std::nullopt;
    detail::validate_session_ttl(session_ttl);
    auto account = repository_->account_for_persistent_session(detail::session_fingerprint(persistent_token), now());
    if (!account) return std::nullopt;
    try {
        return issue_session(*account, session_ttl);
    } catch (const detail::AccountInactiveError&) {
        return std::nullopt;
    }
}

bool AccountService::revoke_persistent_session(std::string_view persistent_token) {
    if (!detail::valid_session_token(persistent_token)) return false;
    return repository_->revoke_persistent_session(detail::session_fingerprint(persistent_token), now());
}

// The identifier is checked before the capability, so a malformed one is reported as such even on
// a repository without account administration.
std::optional<Account> AccountService::account_by_id(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return capability<AccountAdministration>(*repository_, "account administration is unavailable")
        .account_by_id(account_id);
}

std::vector<std::string> AccountService::live_session_fingerprints(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return capability<AccountAdministration>(*repository_, "account administration is unavailable")
        .live_session_fingerprints(account_id, now());
}

GameIdentity AccountService::get_game_identity(const std::string& account_id) {
    detail::validate_account_id(account_id);
    auto identity = repository_->game_identity_for_account(account_id);
    // A missing identity counts as a storage failure and not as an empty answer, so callers can
    // rely on getting one.
    if (!identity) throw AccountStorageError("game identity is unavailable");
    return std::move(*identity);
}

std::optional<std::string> AccountService::account_id_for_veltane_user_id(std::int64_t veltane_user_id) {
    // The parameter is 64 bits wide but the identifier must fit a positive signed 32-bit number.
    // Zero, negative and larger values are refused here before they reach the repository.
    if (veltane_user_id < 1 || veltane_user_id > SIGNED_INT32_MAX) {
        throw AccountValidationError("veltane user identifier is invalid");
    }
    return capability<GameIdentityLookup>(*repository_, "game identity lookup is unavailable")
        .account_id_for_veltane_user_id(veltane_user_id);
}

std::vector<PublicAccountIdentity> AccountService::leaderboard_accounts(std::int64_t limit) {
    // Both ends are allowed: 1 and 10000 pass, 0 and 10001 throw. The limit is not clamped.
    if (limit < 1 || limit > 10000) throw AccountValidationError("public account limit is invalid");
    return capability<PublicAccountListing>(*repository_, "public account lookup is unavailable")
        .active_public_accounts(limit);
}

std::optional<PublicAccountIdentity> AccountService::public_account(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return capability<PublicAccountListing>(*repository_, "public account lookup is unavailable")
        .active_public_account(account_id);
}

std::optional<PublicAccountIdentity> AccountService::public_account_for_veltane_user_id(
    std::int64_t veltane_user_id) {
    if (veltane_user_id < 1 || veltane_user_id > SIGNED_INT32_MAX) {
        throw AccountValidationError("veltane user identifier is invalid");
    }
    // Needs PublicAccountListing where account_id_for_veltane_user_id needs GameIdentityLookup, so
    // with a given repository one of them may work while the other throws.
    return capability<PublicAccountListing>(*repository_, "public account lookup is unavailable")
        .active_public_account_for_veltane_user_id(veltane_user_id);
}

// Expects a key that is already normalised and does not normalise it. Text that is not a key reads
// as no account, whereas the lookups by identifier throw on malformed input.
std::optional<PublicAccountIdentity> AccountService::public_account_for_username_key(std::string_view username_key) {
    if (!detail::is_username_key(username_key)) return std::nullopt;
    return capability<PublicAccountListing>(*repository_, "public account lookup is unavailable")
        .active_public_account_for_username_key(std::string(username_key));
}

void AccountService::note_account_seen(const std::string& account_id) {
    detail::validate_account_id(account_id);
    capability<PublicAccountListing>(*repository_, "public account lookup is unavailable")
        .mark_account_seen(account_id, now());
}

FriendshipSnapshot AccountService::friendship_snapshot(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return capability<FriendshipStore>(*repository_, "friendship storage is unavailable").friendship_snapshot(account_id);
}

std::string AccountService::add_or_accept_friend(const std::string& account_id, std::int64_t veltane_user_id) {
    detail::validate_account_id(account_id);
    // Turns the number into an account identifier first, because the self-check below and the
    // store both work on account identifiers. The repository therefore needs GameIdentityLookup as
    // well as FriendshipStore.
    auto other = account_id_for_veltane_user_id(veltane_user_id);
    if (!other) throw AccountValidationError("friend account is unavailable");
    if (crypto::constant_time_equal(account_id, *other)) throw AccountValidationError("an account cannot friend itself");
    auto& store = capability<FriendshipStore>(*repository_, "friendship storage is unavailable");
    std::string status = store.add_or_accept_friend(account_id, *other, now());
    for (auto known : FRIEND_STATUSES) {
        if (status == known) return status;
    }
    // The status is examined after the store has answered, so this exception does not say whether
    // the update was made.
    throw AccountStorageError("friendship update result is invalid");
}

bool AccountService::remove_friend_or_request(const std::string& account_id, std::int64_t veltane_user_id) {
    detail::validate_account_id(account_id);
    auto other = account_id_for_veltane_user_id(veltane_user_id);
    // With no such account there is nothing to remove, so the answer is false where
    // add_or_accept_friend throws.
    if (!other) return false;
    return capability<FriendshipStore>(*repository_, "friendship storage is unavailable")
        .remove_friend_or_request(account_id, *other);
}

std::optional<AccountSeedPolicyReference> AccountService::seed_policy_for_account(const std::string& account_id) {
    detail::validate_account_id(account_id);
    return repository_->seed_policy_for_account(account_id);
}

// Forwards its arguments as they are. Unlike the account session methods, the game session methods
// from here on take ready-made fingerprints and the caller's own times, so clock_ plays no part in
// them.
void AccountService::create_game_session(const std::string& fingerprint, const std::string& access_token_fingerprint,
                                         const std::string& account_id, const std::string& launch_context,
                                         UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at,
                                         const std::string& launching_session) {
    repository_->create_game_session(fingerprint, access_token_fingerprint, account_id, launch_context, issued_at,
                                     connect_expires_at, expires_at, launching_session);
}

// The parameter hides the member function now(), so the instant used is the caller's.
std::optional<GameSessionRecord> AccountService::game_session(const std::string& fingerprint, UtcTime now) {
    return repository_->game_session(fingerprint, now);
}

bool AccountService::connect_game_session(const std::string& fingerprint, UtcTime connected_at) {
    return repository_->connect_game_session(fingerprint, connected_at);
}

bool AccountService::revoke_game_session(const std::string& fingerprint, const std::string& account_id,
                                         UtcTime revoked_at) {
    return repository_->revoke_game_session(fingerprint, account_id, revoked_at);
}

// A repository that is no GameSessionListener gives true here, where other missing abilities
// throw. False can therefore come only from a listener, and a caller may treat it as a real answer
// about the session.
bool AccountService::hear_game_session(const std::string& fingerprint, UtcTime heard_at) {
    auto* listener = dynamic_cast<GameSessionListener*>(repository_.get());
    return listener == nullptr || listener->hear_game_session(fingerprint, heard_at);
}

}  // namespace brackmoor::server::accounts
