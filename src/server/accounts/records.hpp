// Account limits, the immutable records that cross the account service's
// boundary, and the pure validators of every bounded account input.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::server::accounts {

// Account times: UTC with microsecond resolution. Durations are signed spans.
using Micros = std::chrono::microseconds;
using UtcTime = std::chrono::sys_time<Micros>;

inline constexpr int SCHEMA_VERSION = 11;
// The sign-in networks an account keeps, and the length of each.
inline constexpr std::size_t MAX_SIGN_IN_NETWORKS = 4;
inline constexpr std::size_t SIGN_IN_NETWORK_LENGTH = 9;
inline constexpr std::size_t USERNAME_MIN_LENGTH = 3;
inline constexpr std::size_t USERNAME_MAX_LENGTH = 32;
inline constexpr std::size_t DISPLAY_NAME_MAX_LENGTH = 64;
inline constexpr std::size_t DISPLAY_NAME_MAX_BYTES = 256;
inline constexpr std::size_t PASSWORD_MIN_LENGTH = 10;
inline constexpr std::size_t PASSWORD_MAX_LENGTH = 1024;
inline constexpr std::size_t PASSWORD_MAX_BYTES = 4096;
inline constexpr std::size_t SESSION_TOKEN_BYTES = 32;
inline constexpr std::size_t SESSION_TOKEN_LENGTH = 43;
inline constexpr Micros DEFAULT_SESSION_TTL = std::chrono::hours(24);
inline constexpr Micros MAX_SESSION_TTL = std::chrono::days(31);
inline constexpr int MAX_SESSIONS_PER_ACCOUNT = 64;
inline constexpr int MAX_PERSISTENT_SESSIONS_PER_ACCOUNT = 16;
inline constexpr int MAX_GAME_SESSIONS_PER_ACCOUNT = 64;
inline constexpr int MAX_GAME_SESSIONS_TOTAL = 4096;
inline constexpr std::size_t MAX_GAME_SESSION_CONTEXT_BYTES = 4096;
inline constexpr Micros MAX_GAME_SESSION_TTL = std::chrono::days(31);
inline constexpr Micros MAX_GAME_SESSION_CONNECT_TTL = std::chrono::minutes(10);
// A connected game session whose game no request has come from for this
// long is silent: at a full bound of game sessions it gives way (see
// GameSessionHearing). A running game is heard with every heartbeat.
inline constexpr std::chrono::seconds GAME_SESSION_SILENCE{120};
inline constexpr int DEFAULT_MAX_CONCURRENT_PASSWORD_HASHES = 2;
inline constexpr int MAX_CONCURRENT_PASSWORD_HASHES = 16;
inline constexpr double PASSWORD_HASH_QUEUE_TIMEOUT_SECONDS = 5.0;
inline constexpr std::int64_t SIGNED_INT32_MAX = 2147483647;
inline constexpr std::int64_t MAX_VELTANE_IDENTITY_ORDINAL = SIGNED_INT32_MAX / 2;
inline constexpr int FINGERPRINT_BYTES = 32;

namespace detail {
inline constexpr int MAX_IDENTIFIER_ATTEMPTS = 3;
inline constexpr UtcTime EPOCH{};
// The last representable account time, 9999-12-31T23:59:59.999999Z.
inline constexpr std::int64_t MAX_STORED_MICROS = 253402300799999999;
}  // namespace detail

// The public, non-secret profile of one account.
class Account {
public:
    Account(std::string account_id, std::string username, std::string display_name, UtcTime created_at)
        : account_id_(std::move(account_id)),
          username_(std::move(username)),
          display_name_(std::move(display_name)),
          created_at_(created_at) {}

    const std::string& account_id() const { return account_id_; }
    const std::string& username() const { return username_; }
    const std::string& display_name() const { return display_name_; }
    UtcTime created_at() const { return created_at_; }
    friend bool operator==(const Account&, const Account&) = default;

private:
    std::string account_id_;
    std::string username_;
    std::string display_name_;
    UtcTime created_at_;
};

// The stable numeric identity projected into the legacy game protocol.
class GameIdentity {
public:
    // AccountValidationError "game identity is invalid" unless both numbers
    // lie in 1..2^31-1, differ, and the UUID text is canonical lower case.
    GameIdentity(std::int64_t veltane_user_id, std::int64_t veltane_account_id, std::string uuid);

    std::int64_t veltane_user_id() const { return veltane_user_id_; }
    std::int64_t veltane_account_id() const { return veltane_account_id_; }
    const std::string& uuid() const { return uuid_; }
    friend bool operator==(const GameIdentity&, const GameIdentity&) = default;

private:
    std::int64_t veltane_user_id_;
    std::int64_t veltane_account_id_;
    std::string uuid_;
};

// The non-secret pair published to community projections.
class PublicAccountIdentity {
public:
    PublicAccountIdentity(Account account, GameIdentity game_identity)
        : account_(std::move(account)), game_identity_(std::move(game_identity)) {}

    const Account& account() const { return account_; }
    const GameIdentity& game_identity() const { return game_identity_; }
    friend bool operator==(const PublicAccountIdentity&, const PublicAccountIdentity&) = default;

private:
    Account account_;
    GameIdentity game_identity_;
};

// One account's slice of the friendship graph, as account ids.
class FriendshipSnapshot {
public:
    // AccountValidationError "account identifier is invalid" for a bad element.
    FriendshipSnapshot(std::vector<std::string> friends, std::vector<std::string> incoming,
                       std::vector<std::string> outgoing);

    const std::vector<std::string>& friends() const { return friends_; }
    const std::vector<std::string>& incoming() const { return incoming_; }
    const std::vector<std::string>& outgoing() const { return outgoing_; }
    friend bool operator==(const FriendshipSnapshot&, const FriendshipSnapshot&) = default;

private:
    std::vector<std::string> friends_;
    std::vector<std::string> incoming_;
    std::vector<std::string> outgoing_;
};

// The result of issuing an account session; the only place a raw account
// bearer ever appears. The token is hidden and not compared.
class IssuedSession {
public:
    IssuedSession(Account account, UtcTime issued_at, UtcTime expires_at, std::string token)
        : account_(std::move(account)), issued_at_(issued_at), expires_at_(expires_at), token_(std::move(token)) {}

    const Account& account() const { return account_; }
    UtcTime issued_at() const { return issued_at_; }
    UtcTime expires_at() const { return expires_at_; }
    const std::string& token() const { return token_; }
    friend bool operator==(const IssuedSession& a, const IssuedSession& b) {
        return a.account_ == b.account_ && a.issued_at_ == b.issued_at_ && a.expires_at_ == b.expires_at_;
    }

private:
    Account account_;
    UtcTime issued_at_;
    UtcTime expires_at_;
    std::string token_;
};

// The result of issuing a persistent (device) session. The token is hidden
// and not compared.
class IssuedPersistentSession {
public:
    // AccountValidationError "persistent session token is invalid" unless the
    // token has the bearer form.
    IssuedPersistentSession(Account account, UtcTime issued_at, std::string token);

    const Account& account() const { return account_; }
    UtcTime issued_at() const { return issued_at_; }
    const std::string& token() const { return token_; }
    friend bool operator==(const IssuedPersistentSession& a, const IssuedPersistentSession& b) {
        return a.account_ == b.account_ && a.issued_at_ == b.issued_at_;
    }

private:
    Account account_;
    UtcTime issued_at_;
    std::string token_;
};

// One live account session, without its token. The fingerprint is not compared.
class ActiveAccountSession {
public:
    // AccountValidationError "session fingerprint is invalid" unless 32 bytes;
    // "session lifetime is invalid" unless the expiry is after the issue.
    ActiveAccountSession(Account account, UtcTime issued_at, UtcTime expires_at, std::string fingerprint);

    const Account& account() const { return account_; }
    UtcTime issued_at() const { return issued_at_; }
    UtcTime expires_at() const { return expires_at_; }
    const std::string& fingerprint() const { return fingerprint_; }
    friend bool operator==(const ActiveAccountSession& a, const ActiveAccountSession& b) {
        return a.account_ == b.account_ && a.issued_at_ == b.issued_at_ && a.expires_at_ == b.expires_at_;
    }

private:
    Account account_;
    UtcTime issued_at_;
    UtcTime expires_at_;
    std::string fingerprint_;
};

// The stored, non-secret state of one game session. The access-token
// fingerprint and the launch context are not compared.
class GameSessionRecord {
public:
    GameSessionRecord(Account account, UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at,
                      std::optional<UtcTime> connected_at, std::string access_token_fingerprint,
                      std::string launch_context)
        : account_(std::move(account)),
          issued_at_(issued_at),
          connect_expires_at_(connect_expires_at),
          expires_at_(expires_at),
          connected_at_(connected_at),
          access_token_fingerprint_(std::move(access_token_fingerprint)),
          launch_context_(std::move(launch_context)) {}

    const Account& account() const { return account_; }
    UtcTime issued_at() const { return issued_at_; }
    UtcTime connect_expires_at() const { return connect_expires_at_; }
    UtcTime expires_at() const { return expires_at_; }
    const std::optional<UtcTime>& connected_at() const { return connected_at_; }
    bool connected() const { return connected_at_.has_value(); }
    const std::string& access_token_fingerprint() const { return access_token_fingerprint_; }
    const std::string& launch_context() const { return launch_context_; }
    friend bool operator==(const GameSessionRecord& a, const GameSessionRecord& b) {
        return a.account_ == b.account_ && a.issued_at_ == b.issued_at_ &&
               a.connect_expires_at_ == b.connect_expires_at_ && a.expires_at_ == b.expires_at_ &&
               a.connected_at_ == b.connected_at_;
    }

private:
    Account account_;
    UtcTime issued_at_;
    UtcTime connect_expires_at_;
    UtcTime expires_at_;
    std::optional<UtcTime> connected_at_;
    std::string access_token_fingerprint_;
    std::string launch_context_;
};

// Fixed text forms: the record name and "(<redacted>)", never a field.
std::ostream& operator<<(std::ostream& out, const IssuedSession&);
std::ostream& operator<<(std::ostream& out, const IssuedPersistentSession&);
std::ostream& operator<<(std::ostream& out, const ActiveAccountSession&);
std::ostream& operator<<(std::ostream& out, const GameSessionRecord&);

namespace detail {

// Pure validators; each answers the accepted value or raises its sentence.

// (username as entered, ASCII lower-case key).
std::pair<std::string, std::string> normalize_username(std::string_view value);
// True when the value is a well-formed username key (its own lower-case form).
bool is_username_key(std::string_view value);
// The NFC form of a valid display name.
std::string normalize_display_name(std::string_view value);
// The password's UTF-8 bytes.
std::string validate_password(std::string_view value);
const std::string& validate_account_id(const std::string& value);
bool is_account_id(std::string_view value);
const std::string& validate_fingerprint(const std::string& value);
// AccountValidationError "sign-in network is invalid" unless the value is 4
// and an IPv4 /24 padded with zeros, or 6 and an IPv6 /64.
const std::string& validate_sign_in_network(const std::string& value);
// The networks of a stored column value, latest first; none for a damaged
// value (the list is a convenience, and the next sign-in rewrites it).
std::vector<std::string> decode_sign_in_networks(const std::optional<std::string>& stored);
bool valid_session_token(std::string_view value);
// SHA-256 of the token's ASCII text (the token is already valid).
std::string session_fingerprint(std::string_view token);
// A fresh bearer: 32 secure random bytes as unpadded base64url.
std::string new_session_token();
// A fresh account id: 16 secure random bytes as 32 lower-case hex digits.
std::string new_account_id();
Micros validate_session_ttl(Micros ttl);

// Stored form of a time; "timestamp is outside the supported range" unless
// after the epoch and no later than the last representable time.
std::int64_t datetime_to_micros(UtcTime time);
// As datetime_to_micros, but a time at or before the epoch is stored as 1.
std::int64_t revocation_micros(UtcTime time);
// AccountStorageError "stored timestamp is invalid" unless 1..the last time.
UtcTime micros_to_datetime(std::int64_t micros);
// True when the time lies in the storable range.
bool is_storable(UtcTime time);
// time + span, or absent when the result leaves the storable range.
std::optional<UtcTime> add_within_range(UtcTime time, Micros span);
UtcTime system_utc_now();
// AccountValidationError "game session launch context is invalid" unless 1..4096 bytes.
void validate_game_session_context(const std::string& launch_context);
// AccountValidationError "game session lifetime is invalid" unless the connect
// deadline is after the issue by at most 10 minutes, the expiry after the
// deadline and at most 31 days after the issue; each time must be storable.
void validate_game_session_times(UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at);
// Whole microseconds of a clock reading, rounded toward the past.
UtcTime to_utc_micros(std::chrono::system_clock::time_point time);

}  // namespace detail

}  // namespace brackmoor::server::accounts
