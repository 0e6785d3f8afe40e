/*
 * Builds and checks the values behind a multiplayer lobby: fingerprints, endpoints, members, whole
 * lobbies and the view one member gets of its lobby. Public constructors throw on bad input and
 * store text in one canonical form, so later comparisons can work on the stored text. A change to
 * a lobby finds the caller's member by its two fingerprints, copies the lobby, alters the copy and
 * returns it; the original stays as it was. The host sits at index 0, and the role, removal and
 * projection code relies on that position. Nothing here holds shared state, so the caller must
 * keep the returned lobby in place of the old one.
 */
#include "server/multiplayer/multiplayer_control.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <utility>

#include "common/ascii.hpp"
#include "common/ipv4.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::multiplayer {

namespace {

[[noreturn]] void invalid(std::string_view label) {
    throw MultiplayerControlError(std::string(label) + " is invalid");
}

// The first identity kind that repeats among the members, in the order
// subject, session, user, GUID, endpoint; empty when all are distinct.
std::string_view repeated_identity(const std::vector<LobbyMember>& members) {
    // The string keys are views into the members, not copies, so the members must stay put until
    // the sort and the scan are done.
    const auto repeats = [&](auto key) {
        using K = decltype(key(members.front()));
        std::vector<K> keys;
        keys.reserve(members.size());
        for (const LobbyMember& m : members) keys.push_back(key(m));
        // Sorting puts equal keys next to each other, so one pass over neighbours finds a repeat.
        // User IDs 7, 3, 7 become 3, 7, 7, and the last two match.
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    };
    if (members.size() < 2) return {};
    // When several kinds repeat, the first test that hits names the error. require_unique_with
    // tests in the same order, so change both together or the two will report the same clash
    // differently.
    if (repeats([](const LobbyMember& m) { return std::string_view(m.subject_fingerprint()); })) return "subject";
    if (repeats([](const LobbyMember& m) { return std::string_view(m.session_fingerprint()); })) return "session";
    if (repeats([](const LobbyMember& m) { return m.user_id(); })) return "user";
    if (repeats([](const LobbyMember& m) { return m.guid(); })) return "GUID";
    // Address and port count as one key. Two members at one address are distinct while their ports
    // differ, say 5000 and 5001.
    if (repeats([](const LobbyMember& m) {
            return std::pair<std::string_view, std::uint16_t>(m.endpoint().address(), m.endpoint().port());
        })) {
        return "endpoint";
    }
    return {};
}

void require_unique(const std::vector<LobbyMember>& members) {
    const std::string_view kind = repeated_identity(members);
    if (!kind.empty()) throw MultiplayerControlError("lobby " + std::string(kind) + " identity is duplicated");
}

// The same report for one candidate against members already known to be
// distinct (the one at `skip` being the candidate's old self): linear, and
// the first repeated kind is the one a full check would find.
void require_unique_with(const std::vector<LobbyMember>& members, const LobbyMember& candidate, std::size_t skip) {
    // A `skip` equal to members.size() matches no index, so the candidate is compared with
    // everyone. That is how add_member calls it.
    const auto any = [&](auto same) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != skip && same(members[i])) return true;
        }
        return false;
    };
    std::string_view kind;
    if (any([&](const LobbyMember& m) { return m.subject_fingerprint() == candidate.subject_fingerprint(); })) {
        kind = "subject";
    } else if (any([&](const LobbyMember& m) { return m.session_fingerprint() == candidate.session_fingerprint(); })) {
        kind = "session";
    } else if (any([&](const LobbyMember& m) { return m.user_id() == candidate.user_id(); })) {
        kind = "user";
    } else if (any([&](const LobbyMember& m) { return m.guid() == candidate.guid(); })) {
        kind = "GUID";
    } else if (any([&](const LobbyMember& m) { return m.endpoint() == candidate.endpoint(); })) {
        kind = "endpoint";
    }
    if (!kind.empty()) throw MultiplayerControlError("lobby " + std::string(kind) + " identity is duplicated");
}

}  // namespace

// Either case is accepted and folded to upper before storing, so "ab..." and "AB..." give equal
// values.
std::optional<Fingerprint64> Fingerprint64::parse(std::string_view text) {
    if (!crypto::is_hex(text, 64)) return std::nullopt;
    return Fingerprint64(ascii::to_upper(text));
}

std::string Fingerprint64::text(crypto::HexCase letter_case) const {
    return letter_case == crypto::HexCase::upper ? upper_ : ascii::to_lower(upper_);
}

bool Fingerprint64::operator==(const Fingerprint64& other) const noexcept {
    return crypto::constant_time_equal(upper_, other.upper_);
}

// Goes through Fingerprint64::parse so that lobby code and other callers share one rule. The
// result is a copy, because the parsed value ends with this call.
std::string require_fingerprint(std::string_view text, std::string_view label) {
    auto parsed = Fingerprint64::parse(text);
    if (!parsed) invalid(label);
    return parsed->upper();
}

bool same_secret_text(std::string_view a, std::string_view b) noexcept { return crypto::constant_time_equal(a, b); }

std::string_view peer_role_text(PeerRole role) noexcept {
    switch (role) {
        case PeerRole::SINGLE_PLAYER: return "single_player";
        case PeerRole::HOST: return "host";
        case PeerRole::CLIENT: return "client";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. The empty text is
    // no role's name, so peer_role_from_text refuses it.
    return "";
}

PeerRole peer_role_from_text(std::string_view text) {
    if (text.size() <= 32) {
        // Tries each role against peer_role_text, which keeps the spellings in one place. A new
        // enumerator must be added to this list too, or its own text will not parse. The match is
        // exact: "Host" is refused.
        for (PeerRole role : {PeerRole::SINGLE_PLAYER, PeerRole::HOST, PeerRole::CLIENT}) {
            if (text == peer_role_text(role)) return role;
        }
    }
    throw MultiplayerControlError("peer role is invalid");
}

std::int64_t require_user_id(std::int64_t value, std::string_view label) {
    if (value < 1) invalid(label);
    return value;
}

std::uint64_t require_guid(std::uint64_t value, std::string_view label) {
    // Zero and the largest 64-bit value are both refused, so the accepted range stops one short of
    // each end of the type.
    if (value < 1 || value > MAX_RAKNET_GUID) invalid(label);
    return value;
}

std::int64_t require_max_players(std::int64_t value, std::string_view label) {
    if (value < 1 || value > MAX_LOBBY_PLAYERS) invalid(label);
    return value;
}

bool is_valid_handle(std::string_view handle) {
    const auto count = utf8::code_point_count(handle);
    // The two limits meet at the extreme: 128 characters of four bytes each take exactly 512
    // bytes. Text that yields no count is refused along with empty text.
    if (!count || *count == 0 || *count > MAX_HANDLE_CHARACTERS || handle.size() > MAX_HANDLE_BYTES) return false;
    std::size_t pos = 0;
    while (pos < handle.size()) {
        // The loop depends on decode moving `pos` past the character it has just read.
        const auto cp = utf8::decode(handle, pos);
        if (!cp || text::is_other(*cp)) return false;
    }
    // A handle in another form is refused, not converted. An e with acute accent passes as the
    // single character U+00E9 but fails as "e" followed by U+0301, so one visible name cannot be
    // stored as two different texts.
    return text::is_nfc(handle);
}

bool is_valid_lobby_id(std::string_view lobby_id) noexcept {
    if (lobby_id.empty() || lobby_id.size() > MAX_LOBBY_ID_CHARACTERS) return false;
    // The ranges are spelled out in ASCII, so the result does not change with the locale. Each
    // accepted character is one byte, which makes the size check above a character count.
    return std::all_of(lobby_id.begin(), lobby_id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

PeerEndpoint::PeerEndpoint(std::string_view address, std::int64_t port) : port_(0) {
    const auto octets = address.size() <= 15 ? ipv4::parse(address) : std::nullopt;
    if (!octets) throw MultiplayerControlError("peer address must be IPv4 text");
    if (ipv4::is_unusable(*octets)) throw MultiplayerControlError("peer address is not a usable endpoint");
    // The port arrives as a 64-bit number so that it can be checked before it is narrowed. Cast
    // straight to 16 bits, 65536 would become 0.
    if (port < 1 || port > 65535) invalid("peer port");
    // The text is written anew from the octets, so the defaulted operator== can compare endpoints
    // as plain strings.
    address_ = ipv4::format(*octets);
    port_ = static_cast<std::uint16_t>(port);
}

// Checks run in the order of the fields, so the first bad one decides the error. The endpoint
// needs no check here because a PeerEndpoint has already validated itself.
LobbyMember::LobbyMember(std::string_view subject_fingerprint, std::string_view session_fingerprint,
                         std::int64_t user_id, std::string_view handle, PeerEndpoint endpoint, std::uint64_t guid)
    : subject_fingerprint_(require_fingerprint(subject_fingerprint, "subject fingerprint")),
      session_fingerprint_(require_fingerprint(session_fingerprint, "session fingerprint")),
      user_id_(require_user_id(user_id, "user ID")),
      handle_(is_valid_handle(handle) ? std::string(handle) : throw MultiplayerControlError("peer handle is invalid")),
      endpoint_(std::move(endpoint)),
      guid_(require_guid(guid, "RakNet GUID")) {}

LobbyMember LobbyMember::with_endpoint(PeerEndpoint endpoint, std::uint64_t guid) const {
    LobbyMember copy = *this;
    // The GUID is the one new value still unchecked. The copied fields were checked when this
    // member was built, and the endpoint when it was constructed.
    copy.guid_ = require_guid(guid, "RakNet GUID");
    copy.endpoint_ = std::move(endpoint);
    return copy;
}

bool LobbyMember::owned_by(std::string_view subject_upper, std::string_view session_upper) const noexcept {
    const bool subject = crypto::constant_time_equal(subject_fingerprint_, subject_upper);
    const bool session = crypto::constant_time_equal(session_fingerprint_, session_upper);
    // Both comparisons have run by now, and & joins them without a shortcut: a wrong subject does
    // not skip the session comparison.
    return subject & session;
}

NetworkProjection::NetworkProjection(PeerRole role, LobbyMember local, std::int64_t host_user_id,
                                     std::int64_t max_players, std::vector<LobbyMember> members)
    : role_(role), local_(std::move(local)), host_user_id_(0), max_players_(0) {
    // A projection describes a networked lobby, so SINGLE_PLAYER is refused, as is a value outside
    // the enumerators.
    if (role != PeerRole::HOST && role != PeerRole::CLIENT) {
        throw MultiplayerControlError("network projection role is invalid");
    }
    host_user_id_ = require_user_id(host_user_id, "host user ID");
    max_players_ = require_max_players(max_players, "max_players");
    if (members.empty()) throw MultiplayerControlError("network projection members are invalid");
    if (static_cast<std::int64_t>(members.size()) > max_players_) {
        throw LobbyCapacityError("network projection capacity is exceeded");
    }
    require_unique(members);
    if (members.front().user_id() != host_user_id_) {
        throw MultiplayerControlError("network projection host is inconsistent");
    }
    // The match covers every field of the member, not just its fingerprints. A copy taken before
    // an endpoint change therefore counts as absent.
    const auto place = std::find(members.begin(), members.end(), local_);
    if (place == members.end()) throw MultiplayerControlError("network projection local member is absent");
    // The role must be HOST exactly when the local member is first. HOST at index 2 gives false
    // against true, and CLIENT at index 0 gives true against false; both throw.
    if ((place == members.begin()) != (role_ == PeerRole::HOST)) {
        throw MultiplayerControlError("network projection role is inconsistent");
    }
    members_ = std::move(members);
}

NetworkProjection::Summary NetworkProjection::safe_summary() const {
    return Summary{std::string(peer_role_text(role_)), members_.size(), max_players_, false};
}

// Validates a complete lobby in the body, so the two numbers start at 0 and are filled once
// checked. A throw at any step leaves no object behind.
LobbyState::LobbyState(std::string_view lobby_id, std::string_view host_subject_fingerprint,
                       std::string_view host_session_fingerprint, std::int64_t host_user_id, std::int64_t max_players,
                       std::vector<LobbyMember> members)
    : host_user_id_(0), max_players_(0) {
    if (!is_valid_lobby_id(lobby_id)) throw MultiplayerControlError("lobby ID is invalid");
    lobby_id_ = std::string(lobby_id);
    // The host's fingerprints must be in upper case before the ownership test below, since
    // owned_by compares text as it stands.
    host_subject_fingerprint_ = require_fingerprint(host_subject_fingerprint, "host subject fingerprint");
    host_session_fingerprint_ = require_fingerprint(host_session_fingerprint, "host session fingerprint");
    host_user_id_ = require_user_id(host_user_id, "host user ID");
    max_players_ = require_max_players(max_players, "max_players");
    if (members.empty()) throw MultiplayerControlError("lobby must contain its host");
    if (static_cast<std::int64_t>(members.size()) > max_players_) {
        throw LobbyCapacityError("lobby capacity is exceeded");
    }
    // This reference points into `members`, so the list may be moved into the object only after
    // the last use of it.
    const LobbyMember& first = members.front();
    if (!first.owned_by(host_subject_fingerprint_, host_session_fingerprint_) || first.user_id() != host_user_id_) {
        throw LobbyOwnershipError("lobby host ownership is inconsistent");
    }
    require_unique(members);
    members_ = std::move(members);
}

// Takes the host fields from the member itself, so they agree with the first entry by
// construction. A max_players of 1 is allowed and gives a lobby that is full from the start.
LobbyState LobbyState::create(std::string_view lobby_id, const LobbyMember& host, std::int64_t max_players) {
    return LobbyState(lobby_id, host.subject_fingerprint(), host.session_fingerprint(), host.user_id(), max_players,
                      {host});
}

LobbyState LobbyState::add_member(const LobbyMember& member) const {
    // The test is >= because the newcomer is not counted yet, while the constructor uses > on a
    // finished list. With a limit of 4, three members leave room and four do not. A full lobby
    // reports that first, even if the newcomer is already in it.
    if (static_cast<std::int64_t>(members_.size()) >= max_players_) throw LobbyCapacityError("lobby is full");
    // This lobby is valid already: only the newcomer needs checking.
    require_unique_with(members_, member, members_.size());
    LobbyState next = *this;
    next.members_.push_back(member);
    return next;
}

std::size_t LobbyState::owned_member_index(std::string_view subject_fingerprint,
                                           std::string_view session_fingerprint) const {
    // Malformed fingerprints throw the general control error here. LobbyOwnershipError is kept for
    // well-formed ones that match nobody.
    const std::string subject = require_fingerprint(subject_fingerprint, "subject fingerprint");
    const std::string session = require_fingerprint(session_fingerprint, "session fingerprint");
    std::optional<std::size_t> found;
    // Every member is examined so the time does not tell which one matched.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        // owned_by stands on the left of && so that it runs even after a match. With the operands
        // swapped, the comparisons would stop at the member found.
        if (members_[i].owned_by(subject, session) && !found) found = i;
    }
    if (!found) throw LobbyOwnershipError("lobby membership does not match");
    return *found;
}

bool LobbyState::is_host(std::string_view subject_fingerprint, std::string_view session_fingerprint) const {
    const std::string subject = require_fingerprint(subject_fingerprint, "subject fingerprint");
    const std::string session = require_fingerprint(session_fingerprint, "session fingerprint");
    // Compares with the stored host fields, not with members_[0]. The two agree because the
    // constructor demands it and no change here replaces the host's fingerprints.
    const bool same_subject = crypto::constant_time_equal(subject, host_subject_fingerprint_);
    const bool same_session = crypto::constant_time_equal(session, host_session_fingerprint_);
    return same_subject & same_session;
}

LobbyState LobbyState::replace_endpoint(std::string_view subject_fingerprint, std::string_view session_fingerprint,
                                        const PeerEndpoint& endpoint, std::uint64_t guid) const {
    return replace_endpoint_at(owned_member_index(subject_fingerprint, session_fingerprint), endpoint, guid);
}

// An index past the end throws std::out_of_range from at(), not a control error. Passing the index
// as `skip` leaves out the member's old entry, so sending the same endpoint and GUID again
// succeeds.
LobbyState LobbyState::replace_endpoint_at(std::size_t index, const PeerEndpoint& endpoint, std::uint64_t guid) const {
    LobbyMember changed = members_.at(index).with_endpoint(endpoint, guid);
    require_unique_with(members_, changed, index);
    LobbyState next = *this;
    next.members_[index] = std::move(changed);
    return next;
}

LobbyState LobbyState::remove_member(std::string_view subject_fingerprint,
                                     std::string_view session_fingerprint) const {
    return remove_member_at(owned_member_index(subject_fingerprint, session_fingerprint));
}

LobbyState LobbyState::remove_member_at(std::size_t index) const {
    // Taking out the host would move a guest to index 0 and break the host-first rule, so the host
    // has to go through close_by_host.
    if (index == 0) throw LobbyOwnershipError("host must close the lobby");
    if (index >= members_.size()) throw LobbyOwnershipError("lobby membership does not match");
    // Removing a guest keeps every invariant of a valid lobby.
    LobbyState next = *this;
    // Later members move down by one. After removing index 1 from host, A, B, member B is at index
    // 1, so an index found in the old lobby must not be used on the new one.
    next.members_.erase(next.members_.begin() + static_cast<std::ptrdiff_t>(index));
    return next;
}

// Hands back the members the lobby had, the host included. No closed mark is set on this value, so
// dropping the lobby is up to the caller.
std::vector<LobbyMember> LobbyState::close_by_host(std::string_view subject_fingerprint,
                                                   std::string_view session_fingerprint) const {
    if (!is_host(subject_fingerprint, session_fingerprint)) {
        throw LobbyOwnershipError("lobby ownership does not match");
    }
    return members_;
}

NetworkProjection LobbyState::projection_for(std::string_view subject_fingerprint,
                                             std::string_view session_fingerprint) const {
    const std::size_t index = owned_member_index(subject_fingerprint, session_fingerprint);
    // The projection gets its own copy of the members, so it shows the lobby as it was at this
    // call and does not follow later changes.
    return NetworkProjection(index == 0 ? PeerRole::HOST : PeerRole::CLIENT, members_[index], host_user_id_,
                             max_players_, members_);
}

std::ostream& operator<<(std::ostream& out, PeerRole role) { return out << peer_role_text(role); }

std::ostream& operator<<(std::ostream& out, const PeerEndpoint&) { return out << "PeerEndpoint(<redacted>)"; }

std::ostream& operator<<(std::ostream& out, const LobbyMember&) { return out << "LobbyMember(<redacted>)"; }

std::ostream& operator<<(std::ostream& out, const NetworkProjection& projection) {
    return out << "NetworkProjection(role='" << peer_role_text(projection.role())
               << "', member_count=" << projection.members().size() << ", max_players=" << projection.max_players()
               << ")";
}

// The lobby ID is left out as well, so two lobbies with the same counts print alike.
std::ostream& operator<<(std::ostream& out, const LobbyState& lobby) {
    return out << "LobbyState(member_count=" << lobby.members().size() << ", max_players=" << lobby.max_players()
               << ")";
}

}  // namespace brackmoor::server::multiplayer
