// The identities that gameplay records are keyed by: the hunt session
// fingerprint, operation ids and their forms, and canonical decimal keys.
// Nothing else formats them, so every writer and every caller agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/gameplay_records/record_ids.hpp"

namespace brackmoor::server::state::gameplay_ids {

// 64 upper-case hex digits: the SHA-256 of the 20 bytes a game session id
// encodes. Only the fingerprint is stored, never the raw session id.
class HuntSessionFingerprint {
public:
    // From a raw game session id: exactly 40 hex digits of either case; none
    // otherwise (each caller raises its own sentence).
    static std::optional<HuntSessionFingerprint> of_session_id(std::string_view game_session_id);
    // From a fingerprint text: exactly 64 hex digits of either case; none
    // otherwise.
    static std::optional<HuntSessionFingerprint> from_text(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const HuntSessionFingerprint&, const HuntSessionFingerprint&) = default;

private:
    explicit HuntSessionFingerprint(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The 32 raw bytes of the SHA-256 whose hex is the hunt session
// fingerprint: the one key of a game session in the document and in the
// telemetry cache, blind to the id's letter case. None unless the id is 40
// hex digits.
std::optional<std::string> hunt_session_digest(std::string_view game_session_id);

// is_operation_id and parse_canonical_decimal_key: with the stored
// records' readers, in shared/gameplay_records/record_ids.hpp.

// The wider form the leaderboard ranges keep: 1 to 128 code points of valid
// UTF-8, each printable (text::is_printable: the ASCII space is, tab,
// no-break space and zero-width characters are not).
bool is_printable_operation_id(std::string_view text);

std::string canonical_decimal_key(std::int32_t value);  // value >= 0

// The operation-id forms the service uses, one builder per form. Kill ids,
// shot ids, individuals and collectable ids are written in decimal.
std::string harvest_operation_id(std::int64_t kill_id);
std::string harvest_weapon_operation_id(std::int64_t kill_id);
std::string harvest_species_operation_id(std::int64_t kill_id);
std::string harvest_stat_operation_id(std::int64_t kill_id);
std::string harvest_wstat_operation_id(std::int64_t kill_id);
std::string harvest_score_operation_id(std::int64_t kill_id);
std::string leaderboard_range_operation_id(std::int64_t kill_id);
std::string harvest_reward_operation_id(std::int64_t kill_id);
std::string trophy_detail_operation_id(std::int64_t kill_id);
std::string hunt_detail_operation_id(std::int64_t kill_id);
std::string taxidermy_operation_id(std::int64_t kill_id);
std::string collectable_operation_id(const HuntSessionFingerprint& session, std::int64_t collectable_id);
std::string spot_operation_id(const HuntSessionFingerprint& session, std::int64_t individual);
std::string track_operation_id(const HuntSessionFingerprint& session, std::int64_t individual);
std::string miss_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id);
std::string shot_fired_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id);
std::string shot_hit_operation_id(const HuntSessionFingerprint& session, std::int64_t shot_id);

}  // namespace brackmoor::server::state::gameplay_ids
