/*
 * Wraps a display name in a ProfileEnvelope and unwraps it again. protect normalizes the name
 * before wrapping it; reveal checks the envelope's general form, then this codec's own format,
 * version and absent key id, and last the payload. reveal reports bad stored data as
 * AccountStorageError, while a bad name given to protect leaves as the AccountValidationError of
 * normalize_display_name.
 */
#include "server/accounts/profile_codec.hpp"

#include <ostream>

#include "common/utf8.hpp"
#include "server/accounts/errors.hpp"
#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// ^[a-z0-9][a-z0-9._-]{0,31}$
bool is_format(const std::string& value) {
    // The first character has its own test because the loop would let a leading dot, dash or
    // underscore through: "a.b" passes, ".ab" does not.
    if (value.empty() || value.size() > 32 || !is_lower_alnum(value.front())) return false;
    for (char c : value) {
        if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$
bool is_key_id(const std::string& value) {
    if (value.empty() || value.size() > 64 || !is_alnum(value.front())) return false;
    for (char c : value) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

constexpr const char* PLAIN_FORMAT = "plain-utf8";

}  // namespace

std::ostream& operator<<(std::ostream& out, const ProfileEnvelope&) { return out << "ProfileEnvelope(<redacted>)"; }

void validate_profile_envelope(const ProfileEnvelope& envelope) {
    // An absent key id is fine, but a present one must be well formed, so an empty string fails.
    bool ok = is_format(envelope.format) && envelope.version >= 1 && envelope.version <= SIGNED_INT32_MAX &&
              (!envelope.key_id || is_key_id(*envelope.key_id)) && !envelope.payload.empty() &&
              envelope.payload.size() <= 1024;
    if (!ok) throw AccountStorageError("profile protection envelope is invalid");
}

ProfileEnvelope PlaintextProfileCodec::protect(const std::string& display_name) const {
    return ProfileEnvelope{PLAIN_FORMAT, 1, std::nullopt, detail::normalize_display_name(display_name)};
}

std::string PlaintextProfileCodec::reveal(const ProfileEnvelope& envelope) const {
    validate_profile_envelope(envelope);
    if (envelope.format != PLAIN_FORMAT || envelope.version != 1 || envelope.key_id) {
        throw AccountStorageError("stored profile protection is unsupported");
    }
    if (!utf8::is_valid(envelope.payload)) throw AccountStorageError("stored profile payload is invalid");
    std::string name;
    try {
        name = detail::normalize_display_name(envelope.payload);
    } catch (const AccountValidationError&) {
        throw AccountStorageError("stored profile payload is not canonical");
    }
    // protect stores only normalized names, so a payload that normalization changes is refused,
    // not quietly corrected: an "e" followed by a combining acute accent would become one code
    // point and differ.
    if (name != envelope.payload) throw AccountStorageError("stored profile payload is not canonical");
    return name;
}

}  // namespace brackmoor::server::accounts
