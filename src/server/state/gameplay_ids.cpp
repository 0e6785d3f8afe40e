/*
 * Builds the text ids that name gameplay operations, purely from their inputs, so the same event
 * gives the same id each time. Ids tied to a kill have the form prefix:kill, and ids tied to a
 * hunt session have the form prefix:fingerprint:value. The fingerprint is a SHA-256 hash of the
 * decoded session id, and it has to be obtained from one of the two HuntSessionFingerprint
 * factories before a session id can be formed.
 */
#include "server/state/gameplay_ids.hpp"

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::state::gameplay_ids {

namespace {

// Joins two digits into one byte, so "4A" becomes 4 * 16 + 10 = 74. It checks nothing itself:
// callers first make sure of 40 hex digits, which give 20 bytes.
std::string raw_bytes_of_hex(std::string_view hex) {
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(crypto::hex_digit_value(hex[2 * i]) * 16 + crypto::hex_digit_value(hex[2 * i + 1]));
    }
    return bytes;
}

// Prefix "harvest" and kill 42 give "harvest:42", with no padding.
std::string with_kill_id(std::string_view prefix, std::int64_t kill_id) {
    std::string out(prefix);
    out += ':';
    out += std::to_string(kill_id);
    return out;
}

// The 22 extra characters are enough for the two colons and the longest 64-bit value, which takes
// 20 characters with its minus sign.
std::string with_session(std::string_view prefix, const HuntSessionFingerprint& session, std::int64_t value) {
    std::string out;
    // One allocation: a heartbeat forms thousands of these.
    out.reserve(prefix.size() + session.text().size() + 22);
    out += prefix;
    out += ':';
    out += session.text();
    out += ':';
    out += std::to_string(value);
    return out;
}

}  // namespace

// Gives the hash as raw bytes, where the fingerprint holds the same hash as hex text. Hashing the
// decoded bytes makes the letter case of the session id irrelevant.
std::optional<std::string> hunt_session_digest(std::string_view game_session_id) {
    if (!crypto::is_hex(game_session_id, 40)) return std::nullopt;
    return crypto::sha256(raw_bytes_of_hex(game_session_id));
}

std::optional<HuntSessionFingerprint> HuntSessionFingerprint::of_session_id(std::string_view game_session_id) {
    if (!crypto::is_hex(game_session_id, 40)) return std::nullopt;
    return HuntSessionFingerprint(crypto::sha256_hex(raw_bytes_of_hex(game_session_id), crypto::HexCase::upper));
}

// Takes text that is already a fingerprint and does not hash it again. Upper-casing brings it to
// the form of_session_id produces; without that, one session could yield two different operation
// ids.
std::optional<HuntSessionFingerprint> HuntSessionFingerprint::from_text(std::string_view text) {
    if (!crypto::is_hex(text, 64)) return std::nullopt;
    return HuntSessionFingerprint(ascii::to_upper(text));
}

// The length limit counts code points, not bytes, so a two-byte "é" uses up one. Empty text is
// refused, as is text for which no count can be made.
bool is_printable_operation_id(std::string_view text) {
    const auto count = utf8::code_point_count(text);
    if (!count || *count == 0 || *count > OPERATION_ID_MAX_LENGTH) return false;
    return text::is_printable(text);
}

std::string canonical_decimal_key(std::int32_t value) { return std::to_string(value); }

// The prefix keeps the effects of one kill apart: kill 42 yields "harvest:42" here and
// "harvest-weapon:42" below, so recording one does not look like a repeat of the other.
std::string harvest_operation_id(std::int64_t kill_id) { return with_kill_id("harvest", kill_id); }
std::string harvest_weapon_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-weapon", kill_id); }
std::string harvest_species_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-species", kill_id); }
std::string harvest_stat_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-stat", kill_id); }
std::string harvest_wstat_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-wstat", kill_id); }
std::string harvest_score_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-score", kill_id); }
std::string leaderboard_range_operation_id(std::int64_t kill_id) {
    return with_kill_id("leaderboard-range", kill_id);
}
std::string harvest_reward_operation_id(std::int64_t kill_id) { return with_kill_id("harvest-reward", kill_id); }
std::string trophy_detail_operation_id(std::int64_t kill_id) { return with_kill_id("trophy-detail", kill_id); }
std::string hunt_detail_operation_id(std::int64_t kill_id) { return with_kill_id("hunt-detail", kill_id); }
std::string taxidermy_operation_id(std::int64_t kill_id) { return with_kill_id("taxidermy", kill_id); }

// With the fingerprint in the id, the same collectable in two sessions gives two operations, while
// a repeat within one session gives the same id.
std::string collectable_operation_id(const HuntSessionFingerprint& session, std::int64_t collectable_id) {
    return with_session("collectable", session, collectable_id);
}
std::string spot_operation_id(const HuntSessionFingerprint& session, std::int64_t individual) {
    return with_session("spot", session, individual);
}
std::string track_operation_id(const HuntSessionFingerprint& session, std::int64_t individual) {
    return with_session("track", session, individual);
}
std::string miss_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id) {
    return with_session("miss", session, shot_id);
}
// A shot that is both fired and hit has one shot id but two operation ids, told apart by the
// prefix.
std::string shot_fired_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id) {
    return with_session("shot-fired", session, shot_id);
}
std::string shot_hit_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id) {
    return with_session("shot-hit", session, shot_id);
}

}  // namespace brackmoor::server::state::gameplay_ids
