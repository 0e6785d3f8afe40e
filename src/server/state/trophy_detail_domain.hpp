// Per harvested animal, the physical facts its trophy shows in a lodge and
// the trophy pool: antler score and seed, textures, gender, weight, scale,
// species and reserve. One row per kill; a harvest's facts never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t TROPHY_DETAIL_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t TROPHY_DETAIL_MAX_RECORDS = 200000;
inline constexpr std::size_t TROPHY_DETAIL_MAX_TEXTURE_CHARACTERS = 128;

class TrophyDetailDomainError : public InvalidValueError {
public:
    explicit TrophyDetailDomainError(const char* message) : InvalidValueError(message) {}
};

// The twelve row values besides the operation id. The two fractional ones
// are narrowed to binary32 when the row is built, as the client does.
struct TrophyDetailRecord {
    std::int64_t kill_id = 0;
    double antlers_score_percentage = 0;
    std::int64_t antlers_seed = 0;
    std::string base_texture;
    std::string fur_texture;
    std::int64_t gender = 0;
    std::int64_t holed = 0;
    std::int64_t reserve_id = 0;
    double scale = 0;
    std::int64_t species = 0;
    std::int64_t texture_id = 0;
    std::int64_t weight = 0;  // grams
};

struct TrophyDetailChange {
    json::Value domain;
    bool changed = false;
};

json::Value empty_trophy_detail_domain();
json::Value normalize_trophy_detail_domain(const json::Value& value);
// The same, checking the given value in place (no copy of its rows).
json::Value normalize_trophy_detail_domain(json::Value&& value);
TrophyDetailChange trophy_detail_domain_with_record(json::Value domain, const std::string& operation_id,
                                                    const TrophyDetailRecord& record);
std::map<std::int64_t, json::Value> trophy_details_by_kill_id(const json::Value& domain);

}  // namespace brackmoor::server::state
