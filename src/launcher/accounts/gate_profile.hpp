// The render gate's profile projections: pure, total functions that build
// the profile page's bodies from the signed-in hunter's launcher record,
// bodies the gate proxied from the service, the catalogue seed, the rank
// catalogue and the linked account's gameplay-state document. Nothing here
// writes or logs, and no body carries the linked service account id, a
// bearer, an address or a hunt-session fingerprint (hunts are numbered).
// Where a fact was never recorded the bodies carry null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::launcher::gate_profile {

inline constexpr std::string_view PUBLIC_USER_PATH = "/v1/Public_user/getByHostname";
inline constexpr std::string_view HUNT_HISTORY_PATH = "/_profile/hunt-history";
inline constexpr std::string_view USER_PROFILE_CONTENT_TYPE = "application/vnd.game_data.user.profile+json";
inline constexpr std::string_view HARVEST_CONTENT_TYPE = "application/vnd.game.user.trophy_lodge.harvest+json";
inline constexpr std::size_t MAX_STATE_BYTES = 8'388'608;

// /game/user/{text without /}/ranks
bool matches_ranks_path(std::string_view path) noexcept;
// /game/user/{text without /}/profile: the id.
std::optional<std::string> match_user_profile_path(std::string_view path);
// /game/user/harvest/{text without /}: the harvest id.
std::optional<std::string> match_harvest_path(std::string_view path);

struct DefineMaps {
    std::map<std::string, std::int64_t> animal;
    std::map<std::string, std::int64_t> weapon;
    std::map<std::string, std::int64_t> collectable;
};

json::Value public_user_by_hostname(std::string_view hostname, const json::Value* account,
                                    const json::Value* statistics_total = nullptr,
                                    const json::Value* me_body = nullptr);
DefineMaps build_define_maps(const json::Value* seed);
std::vector<std::int64_t> rank_ids(const json::Value& ranks_seed);
json::Value derive_rank_values(const json::Value& ranks_seed, const DefineMaps& defines,
                               const json::Value* statistics_total = nullptr);
// The service's gameplay document of a linked account: absent when there is
// no folder, no valid id or no file yet; `unreadable` when a file is there
// but cannot be taken (too large, a link, changed while read, not a JSON
// object), which is a failure to show, never "nothing earned".
struct AccountStateRead {
    std::optional<json::Value> document{};
    bool unreadable = false;
};
AccountStateRead read_account_state(const std::optional<std::filesystem::path>& state_dir,
                                    std::string_view compat_account_id);
// The document, or none for an absent or unreadable one.
std::optional<json::Value> load_account_state(const std::optional<std::filesystem::path>& state_dir,
                                              std::string_view compat_account_id);
json::Value hunt_history(const json::Value* document, const json::Value* seed = nullptr);
json::Value achievement_stats(const json::Value* document);
std::int64_t earned_achievement_count(const json::Value* document);
json::Value user_profile(const json::Value* document, const json::Value& hunterscore = json::Value(0),
                         const json::Value& background = json::Value(""));
// The latest hunt with harvests, or with `expedition_id` the hunt of that
// index (none when no such hunt has harvests).
json::Value public_user_expedition(const json::Value* document, const json::Value* seed = nullptr,
                                   std::optional<std::int64_t> expedition_id = std::nullopt);
std::optional<json::Value> harvest_detail(const json::Value* document, std::string_view harvest_id,
                                          const json::Value* seed = nullptr);
json::Value skill_list(const json::Value* document);

namespace detail {

double eval_rank_expression(const json::Value& expression, const json::Value& data, const DefineMaps& defines);
std::string species_define(const json::Value* name);
// Python's int() of text: white space, a sign, single underscores between
// digits and decimal digits of any script.
std::optional<std::int64_t> lenient_integer(std::string_view text);

}  // namespace detail

}  // namespace brackmoor::launcher::gate_profile
