/*
 * Turns multiplayer HTTP input into checked values and holds the values a launch or connection
 * carries: principals, authorizations, endpoint claims, launch tokens, leases and reserve entries.
 * A form body goes through parse_form_fields, which returns the values in the order of the
 * expected names; the start and join parsers then convert each one by its position. Bad form input
 * throws InvalidMultiplayerRequest, while bad arguments to the value types throw
 * MultiplayerHttpError. Addresses, tokens and fingerprints are compared in constant time, and the
 * stream operators print only a type name.
 */
#include "server/multiplayer/multiplayer_http.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/ipv4.hpp"
#include "common/text.hpp"
#include "common/url_form.hpp"
#include "common/utf8.hpp"
#include "server/form_fields.hpp"

namespace brackmoor::server::multiplayer {

namespace {

// Meant for what arrived in a form. bad_value below is for the value types and the reserve
// catalogue, so pick the helper by where the data came from.
[[noreturn]] void bad_request(const std::string& message) { throw InvalidMultiplayerRequest(message); }
[[noreturn]] void bad_value(const std::string& message) { throw MultiplayerHttpError(message); }

constexpr const char* FORM_BODY_INVALID = "form body is invalid";

// Any characters but NUL, counted as code points.
bool is_form_text(std::string_view text, std::size_t min_chars, std::size_t max_chars) {
    // NUL is looked for separately because it is a valid code point and would pass the count. The
    // limits are in characters, so a limit of 25 can mean up to 100 bytes.
    if (text.find('\0') != std::string_view::npos) return false;
    const auto count = utf8::code_point_count(text);
    return count && *count >= min_chars && *count <= max_chars;
}

// Capital ASCII letters, digits and underscore only: "AREA_2" passes, "area_2" does not.
bool is_loctype(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::int64_t form_decimal(std::string_view text, std::int64_t low, std::int64_t high, const std::string& message) {
    const auto value = decimal_in_range(text, low, high);
    if (!value) bad_request(message);
    return *value;
}

std::string form_text(std::string_view text, std::size_t min_chars, std::size_t max_chars, const char* field) {
    if (!is_form_text(text, min_chars, max_chars)) bad_request(std::string(field) + " is invalid");
    return std::string(text);
}

// Only the single characters "1" and "0" count. "true", "01" and an empty field are refused, not
// read as false.
bool form_flag(std::string_view text, const char* field) {
    if (text == "1") return true;
    if (text == "0") return false;
    bad_request(std::string(field) + " is invalid");
}

std::string form_token(std::string_view text) {
    if (!is_alias_token(text)) bad_request("OAuth token is invalid");
    return std::string(text);
}

std::optional<std::int64_t> hunterscore_bound(std::string_view text) {
    // An empty field means no bound, which differs from "0", a real bound of zero.
    if (text.empty()) return std::nullopt;
    return form_decimal(text, 0, 99'999'999, "hunterscore is invalid");
}

bool is_reserve_text(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.as_string();
    const auto count = utf8::code_point_count(s);
    // Both limits are 256, so for text beyond ASCII the byte limit bites first: 200 two-byte
    // characters take 400 bytes and are refused.
    if (!count || *count == 0 || *count > 256 || s.size() > 256) return false;
    // The cast matters where char is signed. There, UTF-8 bytes above 0x7F are negative and would
    // count as less than 0x20, so each accented letter would look like a control character.
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return false;
    }
    return text::is_nfc(s);
}

bool is_int_in(const json::Value& value, std::int64_t low, std::int64_t high) {
    // The type test comes first, so a value of another kind fails without being read as an
    // integer.
    return value.is_int64() && value.as_int64() >= low && value.as_int64() <= high;
}

}  // namespace

// A bad source address is reported as an unavailable contract, not as a bad request, which sets it
// apart from errors in the form fields.
std::string require_trusted_source(std::string_view text) {
    auto canonical = ipv4::canonical_usable(text);
    if (!canonical) throw MultiplayerContractUnavailable("trusted client source is unavailable");
    // The explicit move is needed because *canonical is not a plain local name, so returning it
    // alone would copy the string.
    return std::move(*canonical);
}

// Accepts a body only if it holds each expected name exactly once, in any order. Equal counts, no
// duplicates and no unknown names together prove that none is lacking. For names a and b,
// "a=1&a=2" fails as duplicated and "a=1&c=2" fails on c. `names` must not repeat an entry itself,
// or no body could match.
std::vector<std::string> parse_form_fields(std::string_view body, std::size_t max_segments,
                                           const std::vector<std::string_view>& names, std::size_t max_bytes) {
    if (body.empty()) bad_request(FORM_BODY_INVALID);
    std::optional<std::vector<url_form::Field>> pairs =
        form_fields::read(body, form_fields::multiplayer_form(max_segments, max_bytes));
    if (!pairs) bad_request(FORM_BODY_INVALID);
    if (pairs->size() != names.size()) bad_request("form fields are invalid");
    // The set holds views of the field names inside `pairs`, so those strings must not be moved or
    // changed while this loop runs.
    std::set<std::string_view> seen;
    for (const url_form::Field& field : *pairs) {
        if (!seen.insert(field.name).second) bad_request("form fields are duplicated");
    }
    std::vector<std::string> values(names.size());
    for (url_form::Field& field : *pairs) {
        const auto it = std::find(names.begin(), names.end(), std::string_view(field.name));
        if (it == names.end()) bad_request("form fields are invalid");
        // The slot comes from the position in `names`, not from the position in the body. The form
        // parsers depend on this when they read values by fixed index.
        const auto index = static_cast<std::size_t>(it - names.begin());
        values[index] = std::move(field.value);
    }
    return values;
}

// Reports failure as an empty result, for callers that want no exception; form_decimal is the
// variant that throws.
std::optional<std::int64_t> decimal_in_range(std::string_view text, std::int64_t low, std::int64_t high) noexcept {
    return form_fields::ascii_decimal(text, low, high);
}

bool is_alias_token(std::string_view text) noexcept {
    // Upper-case hex is refused rather than folded, so a token has a single spelling and can be
    // compared byte for byte.
    return text.size() == 40 && crypto::is_hex(text, 40, crypto::HexCase::lower);
}

// Checks and assigns field by field, so the first bad argument decides the message and no
// half-built principal survives.
MultiplayerPrincipal::MultiplayerPrincipal(std::string_view subject_fingerprint, std::int64_t user_id,
                                           std::string_view handle, std::string_view avatar,
                                           std::int64_t hunterscore, std::string_view color,
                                           std::string_view client_address, std::string_view country_code,
                                           std::string_view continent_code) {
    const auto subject = Fingerprint64::parse(subject_fingerprint);
    if (!subject) bad_value("principal fingerprint is invalid");
    // Kept in lower case here, while LobbyMember keeps upper case. Bring both to one case before
    // comparing, or a fingerprint containing a letter will never match.
    subject_fingerprint_ = subject->text(crypto::HexCase::lower);
    if (user_id < 1) bad_value("user ID is invalid");
    user_id_ = user_id;
    const auto handle_chars = utf8::code_point_count(handle);
    // These are the same size limits as in is_valid_handle, but that function also tests character
    // kinds and normal form. A handle accepted here can still be refused when a LobbyMember is
    // built from it.
    if (!handle_chars || *handle_chars < 1 || *handle_chars > 128 || handle.size() > 512 ||
        handle.find('\0') != std::string_view::npos) {
        bad_value("principal handle is invalid");
    }
    handle_ = std::string(handle);
    // This limit counts bytes, not characters, and there is no lower limit.
    if (!utf8::is_valid(avatar) || avatar.size() > 4096) bad_value("principal avatar is invalid");
    avatar_ = std::string(avatar);
    if (hunterscore < 0 || hunterscore > 115'000) bad_value("principal hunterscore is invalid");
    hunterscore_ = hunterscore;
    if (!crypto::is_hex(color, 6)) bad_value("principal color is invalid");
    // Folded to lower case so that equality does not depend on how the colour was written.
    color_ = ascii::to_lower(color);
    auto address = ipv4::canonical_usable(client_address);
    if (!address) bad_value("principal client address is invalid");
    // The canonical text is stored because the account authorization later compares it with its
    // own canonical source address.
    client_address_ = std::move(*address);
    const auto is_region = [](std::string_view code) {
        // The size test must come first, since it guards the two index reads. Only the shape is
        // checked: any two capital letters pass, assigned as a code or not.
        return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
    };
    if (!is_region(country_code) || !is_region(continent_code)) bad_value("principal region code is invalid");
    country_code_ = std::string(country_code);
    continent_code_ = std::string(continent_code);
}

bool MultiplayerPrincipal::operator==(const MultiplayerPrincipal& o) const noexcept {
    const bool subject = crypto::constant_time_equal(subject_fingerprint_, o.subject_fingerprint_);
    const bool address = crypto::constant_time_equal(client_address_, o.client_address_);
    // & evaluates every field, so an early mismatch does not cut the comparison short as && would.
    return subject & address & (user_id_ == o.user_id_) & (handle_ == o.handle_) & (avatar_ == o.avatar_) &
           (hunterscore_ == o.hunterscore_) & (color_ == o.color_) & (country_code_ == o.country_code_) &
           (continent_code_ == o.continent_code_);
}

// Binds an account session to a principal and insists that both name the same client address. The
// initializer list has already moved the arguments into the members, so the checks below must read
// principal_ and authority_lease_, not the parameters.
MultiplayerAccountAuthorization::MultiplayerAccountAuthorization(
    std::string_view account_id, std::string_view account_session_fingerprint, std::string_view trusted_source_ipv4,
    double authority_expires_at, MultiplayerPrincipal principal, std::shared_ptr<const AuthorityLease> authority_lease)
    : authority_expires_at_(authority_expires_at),
      principal_(std::move(principal)),
      authority_lease_(std::move(authority_lease)) {
    constexpr const char* INVALID = "multiplayer account authorization is invalid";
    if (!crypto::is_hex(account_id, 32, crypto::HexCase::lower)) bad_value(INVALID);
    // This fingerprint is the raw digest of 32 bytes, not the 64-digit hex text that Fingerprint64
    // takes, so the two forms are not interchangeable.
    if (account_session_fingerprint.size() != crypto::SHA256_BYTES) bad_value(INVALID);
    auto source = ipv4::canonical_usable(trusted_source_ipv4);
    if (!source) bad_value(INVALID);
    // Both sides are in canonical form by now, so a text comparison is enough to tell whether the
    // addresses are the same.
    if (!crypto::constant_time_equal(*source, principal_.client_address())) {
        bad_value("multiplayer account authorization is inconsistent");
    }
    // Infinity and NaN are refused, as are zero and negative times. The value is not compared with
    // a clock here, so an expiry already in the past is accepted and must be judged where the
    // authorization is used.
    if (!std::isfinite(authority_expires_at) || !(authority_expires_at > 0.0)) bad_value(INVALID);
    if (!authority_lease_) bad_value(INVALID);
    account_id_ = std::string(account_id);
    account_session_fingerprint_ = std::string(account_session_fingerprint);
    trusted_source_ipv4_ = std::move(*source);
}

// The lease takes no part in equality: two authorizations with different lease objects are equal
// if the other fields agree.
bool MultiplayerAccountAuthorization::operator==(const MultiplayerAccountAuthorization& o) const noexcept {
    const bool account = crypto::constant_time_equal(account_id_, o.account_id_);
    const bool session = crypto::constant_time_equal(account_session_fingerprint_, o.account_session_fingerprint_);
    const bool source = crypto::constant_time_equal(trusted_source_ipv4_, o.trusted_source_ipv4_);
    return account & session & source & (authority_expires_at_ == o.authority_expires_at_) &
           (principal_ == o.principal_);
}

AuthorizedMultiplayerLaunch::AuthorizedMultiplayerLaunch(AuthorizationHandle authorization, SelectionHandle selection)
    : authorization_(std::move(authorization)), selection_(std::move(selection)) {
    // Tests the members because the parameters have been moved from. Both handles are required;
    // neither can stand alone.
    if (!authorization_ || !selection_) bad_value("authorized multiplayer launch is invalid");
}

StartMultiplayerForm StartMultiplayerForm::parse(std::string_view body) {
    // The order of this list fixes the meaning of each v[i] below: v[9] is hs_min because "hs_min"
    // is the tenth name. Inserting or moving a name means renumbering the reads.
    static const std::vector<std::string_view> NAMES = {
        "oauth_access_token", "start",  "loctype", "reserve", "time",        "name",       "description",
        "public_game",        "free_players", "hs_min", "hs_max", "password", "max_players", "loadout_id"};
    const std::vector<std::string> v = parse_form_fields(body, 15, NAMES);
    StartMultiplayerForm form;
    // The score bounds are read before the other fields, so a body with both a bad range and a bad
    // token reports the range.
    form.hs_min = hunterscore_bound(v[9]);
    form.hs_max = hunterscore_bound(v[10]);
    // The range is tested only when both bounds are given. Equal bounds pass, so 500 to 500 is a
    // valid range of one score.
    if (form.hs_min && form.hs_max && *form.hs_min > *form.hs_max) bad_request("hunterscore range is invalid");
    form.oauth_access_token = form_token(v[0]);
    form.start = form_decimal(v[1], 0, MAX_INT32_ID, "start is invalid");
    if (!is_loctype(v[2])) bad_request("loctype is invalid");
    form.loctype = v[2];
    form.reserve = form_decimal(v[3], 1, MAX_INT32_ID, "reserve is invalid");
    form.time = form_decimal(v[4], 0, 1439, "time is invalid");
    // A name needs at least one character, while the description and the password may be empty.
    form.name = form_text(v[5], 1, 25, "name");
    form.description = form_text(v[6], 0, 255, "description");
    form.public_game = form_flag(v[7], "public_game");
    form.free_players = form_flag(v[8], "free_players");
    form.password = form_text(v[11], 0, 20, "password");
    form.max_players = form_decimal(v[12], 2, 8, "max_players is invalid");
    form.loadout_id = form_decimal(v[13], 0, MAX_INT32_ID, "loadout_id is invalid");
    return form;
}

// Gives a copy fit for keeping after the request, without the token and the password. This form is
// left whole, so read both from it and not from the copy, where they are empty.
StartMultiplayerForm StartMultiplayerForm::stored() const {
    StartMultiplayerForm copy = *this;
    copy.oauth_access_token.clear();
    copy.password.clear();
    return copy;
}

JoinMultiplayerForm JoinMultiplayerForm::parse(std::string_view body) {
    // As in the start form, the position here is the index used below. The errors follow the order
    // of this list, so a bad token is reported first.
    static const std::vector<std::string_view> NAMES = {"oauth_access_token", "start",      "loctype",
                                                        "loadout_id",         "network_id", "password"};
    const std::vector<std::string> v = parse_form_fields(body, 7, NAMES);
    JoinMultiplayerForm form;
    form.oauth_access_token = form_token(v[0]);
    form.start = form_decimal(v[1], 0, MAX_INT32_ID, "start is invalid");
    if (!is_loctype(v[2])) bad_request("loctype is invalid");
    form.loctype = v[2];
    form.loadout_id = form_decimal(v[3], 0, MAX_INT32_ID, "loadout_id is invalid");
    // MultiplayerLaunch checks its binding against the same two limits, so a network ID it accepts
    // is also one that a join form can carry.
    form.network_id = form_decimal(v[4], MIN_NETWORK_ID, MAX_NETWORK_ID, "network_id is invalid");
    form.password = form_text(v[5], 0, 20, "password");
    return form;
}

JoinMultiplayerForm JoinMultiplayerForm::stored() const {
    JoinMultiplayerForm copy = *this;
    copy.oauth_access_token.clear();
    copy.password.clear();
    return copy;
}

// A claim names a session, a GUID and a port but no IP address, so the address has to come from
// elsewhere when an endpoint is built.
EndpointClaim::EndpointClaim(std::string_view session_fingerprint, std::uint64_t guid, std::int64_t port) {
    const auto session = Fingerprint64::parse(session_fingerprint);
    if (!session) bad_value("endpoint claim session is invalid");
    // Upper case, the same form LobbyMember stores, so the two session texts can be compared
    // directly.
    session_fingerprint_ = session->upper();
    if (guid < 1 || guid > MAX_RAKNET_GUID) bad_value("RakNet GUID is invalid");
    guid_ = guid;
    if (port < 1 || port > 65535) bad_value("port is invalid");
    // Narrowed only after the range check; 65537 would otherwise turn into port 1.
    port_ = static_cast<std::uint16_t>(port);
}

bool EndpointClaim::operator==(const EndpointClaim& o) const noexcept {
    return crypto::constant_time_equal(session_fingerprint_, o.session_fingerprint_) & (guid_ == o.guid_) &
           (port_ == o.port_);
}

MultiplayerLaunch::MultiplayerLaunch(std::string_view access_token, std::string_view status, std::string_view session,
                                     std::string_view refresh_token, std::optional<AccountBinding> binding)
    : binding_(std::move(binding)) {
    if (status != "ok") bad_value("launch status is invalid");
    // The three tokens must also differ from one another. If two were equal, one credential could
    // stand in for another.
    if (!is_alias_token(access_token) || !is_alias_token(session) || !is_alias_token(refresh_token) ||
        access_token == session || access_token == refresh_token || session == refresh_token) {
        bad_value("launch credentials are invalid");
    }
    // A launch without a binding is valid. If there is one, it must be complete: both handles set
    // and the network ID in range.
    if (binding_ && (!binding_->authorization || !binding_->selection || binding_->network_id < MIN_NETWORK_ID ||
                     binding_->network_id > MAX_NETWORK_ID)) {
        bad_value("account-bound launch metadata is invalid");
    }
    access_token_ = std::string(access_token);
    status_ = std::string(status);
    session_ = std::string(session);
    refresh_token_ = std::string(refresh_token);
}

// Carries the three tokens and the status only. The account binding is left out, so code that
// needs it must read it from the launch object.
json::Value MultiplayerLaunch::payload() const {
    json::Object out;
    out.insert_or_assign("access_token", access_token_);
    out.insert_or_assign("status", status_);
    out.insert_or_assign("session", session_);
    out.insert_or_assign("refresh_token", refresh_token_);
    return out;
}

// The binding is not compared, so a launch with one equals a launch without one when the tokens
// and status agree.
bool MultiplayerLaunch::operator==(const MultiplayerLaunch& o) const noexcept {
    return crypto::constant_time_equal(access_token_, o.access_token_) &
           crypto::constant_time_equal(session_, o.session_) &
           crypto::constant_time_equal(refresh_token_, o.refresh_token_) & (status_ == o.status_);
}

// Stores its arguments as they come and checks none of them. The attempt and the receipt may be
// null, so code that uses them has to allow for that.
MultiplayerConnectLease::MultiplayerConnectLease(std::string_view session_id, std::string_view client_address,
                                                 json::Value projection,
                                                 std::shared_ptr<const ConnectAttemptToken> attempt,
                                                 std::shared_ptr<const NatAdmissionReceipt> admission_receipt,
                                                 std::optional<std::uint64_t> admission_target_guid)
    : session_id_(session_id),
      client_address_(client_address),
      projection_(std::move(projection)),
      attempt_(std::move(attempt)),
      admission_receipt_(std::move(admission_receipt)),
      admission_target_guid_(admission_target_guid) {}

// A lease is identified by session ID and client address. Projection, attempt, receipt and target
// GUID are ignored, so two leases for one session and address are equal even if those differ.
bool MultiplayerConnectLease::operator==(const MultiplayerConnectLease& o) const noexcept {
    return crypto::constant_time_equal(session_id_, o.session_id_) &
           crypto::constant_time_equal(client_address_, o.client_address_);
}

// Takes one reserve entry from parsed JSON and accepts it only with exactly the five known keys.
// Each kind is tested before the value is read as that kind, so keep the order of the conditions.
ReserveCatalogEntry ReserveCatalogEntry::from_value(const json::Value& value) {
    constexpr const char* CONTRACT = "reserve contract is invalid";
    if (!value.is_object()) bad_value(CONTRACT);
    const json::Object& o = value.as_object();
    static const std::set<std::string_view> KEYS = {"id", "name", "border", "define", "species"};
    // Five keys that are all known must be the five expected ones, since an object holds each key
    // once. That is why the at() calls below cannot miss. Four known keys plus "extra" pass this
    // count but fail in the loop.
    if (o.size() != KEYS.size()) bad_value(CONTRACT);
    for (const auto& [key, member] : o) {
        if (!KEYS.contains(key)) bad_value(CONTRACT);
    }
    const json::Value& id = o.at("id");
    if (!is_int_in(id, 1, MAX_INT32_ID)) bad_value("reserve ID is invalid");
    if (!is_reserve_text(o.at("define")) || !is_reserve_text(o.at("name"))) bad_value(CONTRACT);
    const json::Value& border = o.at("border");
    constexpr std::int64_t I32_MIN = -2'147'483'648LL;
    // An empty border is refused, whereas an empty species list is accepted further down.
    if (!border.is_array() || border.as_array().empty() || border.as_array().size() > 100'000) {
        bad_value("reserve border is invalid");
    }
    for (const json::Value& point : border.as_array()) {
        // A point is an array of exactly two integers, and the size test guards both index reads.
        // [10, -5] passes; [10] and [10, 5, 1] do not. Unlike IDs, coordinates may be negative.
        if (!point.is_array() || point.as_array().size() != 2 || !is_int_in(point.as_array()[0], I32_MIN, MAX_INT32_ID) ||
            !is_int_in(point.as_array()[1], I32_MIN, MAX_INT32_ID)) {
            bad_value("reserve border is invalid");
        }
    }
    const json::Value& species = o.at("species");
    if (!species.is_array() || species.as_array().size() > 1024 ||
        !std::all_of(species.as_array().begin(), species.as_array().end(),
                     [](const json::Value& s) { return is_int_in(s, 0, MAX_INT32_ID); })) {
        bad_value("reserve species are invalid");
    }
    json::Object normalised;
    // The keys go in by one fixed sequence, whatever order the input had them in.
    normalised.insert_or_assign("define", o.at("define"));
    normalised.insert_or_assign("border", border);
    normalised.insert_or_assign("species", species);
    normalised.insert_or_assign("name", o.at("name"));
    normalised.insert_or_assign("id", id);
    // `id` refers to the caller's value and not to `normalised`, so it can still be read although
    // the new object is moved in the same expression.
    return ReserveCatalogEntry(id.as_int64(), json::Value(std::move(normalised)));
}

// The parameter has no name in this and the following operators, so none of them can print a
// field. Logging one of these objects shows its type and nothing of its content, and that stays
// true when fields are added.
std::ostream& operator<<(std::ostream& out, const MultiplayerPrincipal&) {
    return out << "MultiplayerPrincipal(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MultiplayerAccountAuthorization&) {
    return out << "MultiplayerAccountAuthorization(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const AuthorizedMultiplayerLaunch&) {
    return out << "AuthorizedMultiplayerLaunch(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const StartMultiplayerForm&) {
    return out << "StartMultiplayerForm(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const JoinMultiplayerForm&) {
    return out << "JoinMultiplayerForm(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const EndpointClaim&) { return out << "EndpointClaim(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const MultiplayerLaunch&) {
    return out << "MultiplayerLaunch(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MultiplayerConnectLease&) {
    return out << "MultiplayerConnectLease(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const ReserveCatalogEntry&) {
    return out << "ReserveCatalogEntry(<redacted>)";
}

}  // namespace brackmoor::server::multiplayer
