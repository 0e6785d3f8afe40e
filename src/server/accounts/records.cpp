/*
 * Checks, converts and creates the values that account records are made of: names, passwords, ids,
 * tokens, sign-in networks and times. Record constructors defined here check their members and
 * throw, so a failed check leaves no object behind. Bad input raises AccountValidationError,
 * whereas a bad stored timestamp raises AccountStorageError and a damaged network list decodes to
 * an empty one. Times cross into storage as microsecond counts from 1 to MAX_STORED_MICROS, a
 * range the conversions in both directions keep.
 */
#include "server/accounts/records.hpp"

#include <algorithm>
#include <ostream>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "server/accounts/errors.hpp"

namespace brackmoor::server::accounts {

namespace {

bool in_legacy_range(std::int64_t value) { return value >= 1 && value <= SIGNED_INT32_MAX; }

bool is_canonical_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    try {
        // Parsing alone is not enough: the value is written back and compared, so a spelling that
        // parses but is not the one to_string writes is refused.
        return Uuid::parse(text).to_string() == text;
    } catch (const UuidError&) {
        return false;
    }
}

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_username(std::string_view value) {
    // The length check must come first, since front() is undefined on an empty view.
    if (value.size() < USERNAME_MIN_LENGTH || value.size() > USERNAME_MAX_LENGTH) return false;
    if (!is_ascii_alnum(value.front())) return false;
    for (char c : value) {
        if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

std::ostream& redacted(std::ostream& out, const char* name) { return out << name << "(<redacted>)"; }

}  // namespace

GameIdentity::GameIdentity(std::int64_t veltane_user_id, std::int64_t veltane_account_id, std::string uuid)
    : veltane_user_id_(veltane_user_id), veltane_account_id_(veltane_account_id), uuid_(std::move(uuid)) {
    // The checks read the members, because the uuid parameter has already been moved from.
    if (!in_legacy_range(veltane_user_id_) || !in_legacy_range(veltane_account_id_) ||
        veltane_user_id_ == veltane_account_id_ || !is_canonical_uuid(uuid_)) {
        throw AccountValidationError("game identity is invalid");
    }
}

FriendshipSnapshot::FriendshipSnapshot(std::vector<std::string> friends, std::vector<std::string> incoming,
                                       std::vector<std::string> outgoing)
    : friends_(std::move(friends)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {
    for (const auto* list : {&friends_, &incoming_, &outgoing_}) {
        // Only the form of each id is checked; a repeated id, or one found in two lists, is
        // accepted.
        for (const auto& id : *list) detail::validate_account_id(id);
    }
}

IssuedPersistentSession::IssuedPersistentSession(Account account, UtcTime issued_at, std::string token)
    : account_(std::move(account)), issued_at_(issued_at), token_(std::move(token)) {
    if (!detail::valid_session_token(token_)) throw AccountValidationError("persistent session token is invalid");
}

ActiveAccountSession::ActiveAccountSession(Account account, UtcTime issued_at, UtcTime expires_at,
                                           std::string fingerprint)
    : account_(std::move(account)), issued_at_(issued_at), expires_at_(expires_at), fingerprint_(std::move(fingerprint)) {
    detail::validate_fingerprint(fingerprint_);
    if (expires_at_ <= issued_at_) throw AccountValidationError("session lifetime is invalid");
}

std::ostream& operator<<(std::ostream& out, const IssuedSession&) { return redacted(out, "IssuedSession"); }
std::ostream& operator<<(std::ostream& out, const IssuedPersistentSession&) {
    return redacted(out, "IssuedPersistentSession");
}
std::ostream& operator<<(std::ostream& out, const ActiveAccountSession&) {
    return redacted(out, "ActiveAccountSession");
}
std::ostream& operator<<(std::ostream& out, const GameSessionRecord&) { return redacted(out, "GameSessionRecord"); }

namespace detail {

std::pair<std::string, std::string> normalize_username(std::string_view value) {
    if (!is_username(value)) {
        throw AccountValidationError("username must be 3-32 ASCII letters, numbers, dots, dashes, or underscores");
    }
    return {std::string(value), ascii::to_lower(value)};
}

// A key is a username that lower-casing leaves unchanged: "ann" passes, "Ann" does not.
bool is_username_key(std::string_view value) { return is_username(value) && ascii::to_lower(value) == value; }

std::string normalize_display_name(std::string_view value) {
    const char* sentence = "display name is invalid";
    auto count = utf8::code_point_count(value);
    // Counting before normalizing means to_nfc is given at most 64 code points.
    if (!count || *count < 1 || *count > DISPLAY_NAME_MAX_LENGTH) throw AccountValidationError(sentence);
    std::string nfc = text::to_nfc(value);
    auto nfc_count = utf8::code_point_count(nfc);
    // Normalization can lengthen a name, so the limits are tested again. U+0958 becomes two code
    // points in NFC, so 33 of them pass the first count but give 66 here and fail.
    if (!nfc_count || *nfc_count < 1 || *nfc_count > DISPLAY_NAME_MAX_LENGTH || nfc.size() > DISPLAY_NAME_MAX_BYTES) {
        throw AccountValidationError(sentence);
    }
    std::size_t pos = 0;
    std::optional<char32_t> first;
    char32_t last = 0;
    while (pos < nfc.size()) {
        // decode has to move pos forward, as nothing else in the loop does.
        auto cp = utf8::decode(nfc, pos);
        if (!cp || text::is_other(*cp)) throw AccountValidationError(sentence);
        if (!first) first = *cp;
        last = *cp;
    }
    // Only the two ends are tested for whitespace. The count of at least 1 above means the loop
    // has run, so first holds a value.
    if (text::is_whitespace(*first) || text::is_whitespace(last)) throw AccountValidationError(sentence);
    return nfc;
}

std::string validate_password(std::string_view value) {
    auto count = utf8::code_point_count(value);
    // Both limits are needed because length is counted in code points and size in bytes: 1024 code
    // points of four bytes are exactly 4096 bytes.
    if (!count || *count < PASSWORD_MIN_LENGTH || *count > PASSWORD_MAX_LENGTH || value.size() > PASSWORD_MAX_BYTES ||
        value.find('\0') != std::string_view::npos) {
        throw AccountValidationError("password does not meet the bounded password policy");
    }
    // The bytes are kept as entered, without the NFC step that display names get, so the same text
    // in another Unicode form is a different password.
    return std::string(value);
}

bool is_account_id(std::string_view value) { return crypto::is_hex(value, 32, crypto::HexCase::lower); }

const std::string& validate_account_id(const std::string& value) {
    if (!is_account_id(value)) throw AccountValidationError("account identifier is invalid");
    return value;
}

namespace {

bool is_sign_in_network(std::string_view value) {
    if (value.size() != SIGN_IN_NETWORK_LENGTH) return false;
    if (value[0] == 6) return true;
    // The first byte is the number 4, not the digit. Indexes 1 to 3 hold the /24 and the five
    // bytes from index 4 must be zero, so 4, 192, 0, 2 and five zeros pass, while a nonzero host
    // byte at index 4 fails.
    return value[0] == 4 && value.substr(4).find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

const std::string& validate_sign_in_network(const std::string& value) {
    if (!is_sign_in_network(value)) throw AccountValidationError("sign-in network is invalid");
    return value;
}

std::vector<std::string> decode_sign_in_networks(const std::optional<std::string>& stored) {
    // Entries are 9 bytes with no separator, so 27 bytes are read as three networks, while 28
    // bytes, or more than 36, give none.
    if (!stored || stored->size() % SIGN_IN_NETWORK_LENGTH != 0 ||
        stored->size() > MAX_SIGN_IN_NETWORKS * SIGN_IN_NETWORK_LENGTH) {
        return {};
    }
    std::vector<std::string> networks;
    for (std::size_t at = 0; at < stored->size(); at += SIGN_IN_NETWORK_LENGTH) {
        std::string network = stored->substr(at, SIGN_IN_NETWORK_LENGTH);
        // One malformed or repeated entry discards the whole list, not just that entry.
        if (!is_sign_in_network(network) || std::find(networks.begin(), networks.end(), network) != networks.end()) {
            return {};
        }
        networks.push_back(std::move(network));
    }
    return networks;
}

const std::string& validate_fingerprint(const std::string& value) {
    if (value.size() != FINGERPRINT_BYTES) throw AccountValidationError("session fingerprint is invalid");
    return value;
}

bool valid_session_token(std::string_view value) {
    // The 32 token bytes are 256 bits, which at 6 bits a character need 43 unpadded base64url
    // characters.
    if (value.size() != SESSION_TOKEN_LENGTH) return false;
    for (char c : value) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

std::string session_fingerprint(std::string_view token) { return crypto::sha256(token); }

std::string new_session_token() { return base64::url_encode(crypto::random_bytes(SESSION_TOKEN_BYTES)); }

std::string new_account_id() { return crypto::token_hex(16); }

Micros validate_session_ttl(Micros ttl) {
    if (ttl <= Micros::zero() || ttl > MAX_SESSION_TTL) throw AccountValidationError("session lifetime is invalid");
    return ttl;
}

bool is_storable(UtcTime time) {
    auto micros = time.time_since_epoch().count();
    // Zero is excluded, so the epoch itself cannot be stored; revocation_micros exists for callers
    // that may hold such a time.
    return micros > 0 && micros <= MAX_STORED_MICROS;
}

std::int64_t datetime_to_micros(UtcTime time) {
    if (!is_storable(time)) throw AccountValidationError("timestamp is outside the supported range");
    return time.time_since_epoch().count();
}

std::int64_t revocation_micros(UtcTime time) {
    // Only the early side is clamped; a time past the last storable one still raises.
    if (time <= EPOCH) return 1;
    return datetime_to_micros(time);
}

UtcTime micros_to_datetime(std::int64_t micros) {
    if (micros < 1 || micros > MAX_STORED_MICROS) throw AccountStorageError("stored timestamp is invalid");
    return UtcTime(Micros(micros));
}

std::optional<UtcTime> add_within_range(UtcTime time, Micros span) {
    auto base = time.time_since_epoch().count();
    std::int64_t sum = 0;
    // Signed overflow is undefined, so it has to be caught in the addition itself; the range test
    // afterwards would be too late. A negative span is allowed as long as the result stays
    // storable.
    if (__builtin_add_overflow(base, span.count(), &sum)) return std::nullopt;
    UtcTime result{Micros(sum)};
    if (!is_storable(result)) return std::nullopt;
    return result;
}

// floor differs from duration_cast before the epoch: -1.5 microseconds becomes -2, where the cast
// would give -1, a later time.
UtcTime to_utc_micros(std::chrono::system_clock::time_point time) { return std::chrono::floor<Micros>(time); }

UtcTime system_utc_now() { return to_utc_micros(std::chrono::system_clock::now()); }

void validate_game_session_context(const std::string& launch_context) {
    if (launch_context.empty() || launch_context.size() > MAX_GAME_SESSION_CONTEXT_BYTES) {
        throw AccountValidationError("game session launch context is invalid");
    }
}

void validate_game_session_times(UtcTime issued_at, UtcTime connect_expires_at, UtcTime expires_at) {
    // Range first: the differences below must not overflow.
    for (UtcTime time : {issued_at, connect_expires_at, expires_at}) datetime_to_micros(time);
    // Both upper limits count from the issue and include their end: a deadline exactly 10 minutes
    // after it passes, and a later deadline does not extend the 31 days. Equal times fail, so the
    // order issue, deadline, expiry is strict.
    if (connect_expires_at <= issued_at || connect_expires_at - issued_at > MAX_GAME_SESSION_CONNECT_TTL ||
        expires_at <= connect_expires_at || expires_at - issued_at > MAX_GAME_SESSION_TTL) {
        throw AccountValidationError("game session lifetime is invalid");
    }
}

}  // namespace detail

}  // namespace brackmoor::server::accounts
