// The bridge's route tables and the shape rules of its answers. The bridge
// serves only the routes listed here, and only bodies whose shape the
// launcher pages can use: a body that parses but has another shape counts as
// a failure, so an upstream change never reaches a page as a type error or a
// link to a foreign media host. Every predicate is total.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::launcher {

using ShapeRule = bool (*)(const json::Value& body);
using EmptyBody = json::Value (*)();

struct BridgeRoute {
    HostRole host = HostRole::api;  // the first-party host in X-Brackmoor-Original-Host
    ShapeRule shape = nullptr;
    std::span<const std::string_view> merge_keys{};  // empty: no merge
    bool merges = false;
    std::string_view method = "POST";
    // Read routes: the no-data body, which passes `shape`.
    EmptyBody empty = nullptr;
    // The route's static name for notes (a path with ids names its
    // pattern); empty: the path itself, which holds no id.
    std::string_view name{};
};

inline constexpr std::array<std::string_view, 15> ME_MERGE_KEYS = {
    "avatar", "hunterscore", "rank", "records", "items", "worlditems", "gms", "ems", "user_services",
    "user_group", "membershipType", "membershipTitle", "membershipExpires", "memberSince", "licenseAccepted"};
inline constexpr std::array<std::string_view, 6> POLL_MERGE_KEYS = {"counter", "unread_messages", "friend_requests",
                                                                    "gms",     "ems",             "avatar"};
// Unix seconds of the client's licence epoch: an earlier acceptance (or a
// 0/1 flag) is not a real acceptance time.
inline constexpr std::int64_t CLIENT_EULA_EPOCH = 1744070400;

inline constexpr std::array<std::string_view, 14> PROXY_PATHS = {
    "/v1/Achievement/stats",
    "/v1/Statistics/total",
    "/v1/Skill/list",
    "/v1/Mission/missions",
    "/v1/Expedition/list",
    "/v1/Membership/get_type",
    "/v1/Me/me",
    "/v1/Me/poll",
    "/v1/Page_content/leaderboards_all",
    "/v1/Page_content/leaderboard_details",
    "/v1/Leaderboard/current_personal",
    "/v1/Page_content/hunterscores",
    "/v1/Page_content/leaderboards_hall_of_fame",
    "/v1/Page_content/minigames_list",
};

inline constexpr std::array<std::string_view, 16> FORWARD_PATHS = {
    "/v1/Me/friends",
    "/v1/Friend/add",
    "/v1/Friend/remove",
    "/v1/Friend/find_friends",
    "/v1/Inventory/dict",
    "/v1/User/friendslist",
    "/v1/Public_user/getByHostname",
    "/v1/Public_user/expedition",
    "/v1/Public_user/hunt_history",
    "/v1/Gallery/list",
    "/v1/Gallery/list_all",
    "/v1/Leaderboard/personal",
    "/v1/Statistics/total",
    "/v1/Achievement/stats",
    "/v1/Skill/list",
    "/v1/Expedition/list",
};

inline constexpr std::string_view BUY_PATH = "/v1/Inventory/buy";
inline constexpr std::string_view BUY_BUNDLE_PATH = "/v1/Inventory/buyBundle";
inline constexpr std::array<std::string_view, 2> WRITE_PATHS = {BUY_PATH, BUY_BUNDLE_PATH};

// The read route of (path, method), the method compared upper-cased; paths
// compare exactly (no query, no normalisation).
std::optional<BridgeRoute> proxy_route(std::string_view path, std::string_view method = "POST");
bool is_proxy_route(std::string_view path, std::string_view method = "POST");
std::optional<BridgeRoute> forward_route(std::string_view path, std::string_view method = "POST");
bool is_forward_route(std::string_view path, std::string_view method = "POST");
bool is_write_path(std::string_view path) noexcept;
// "/trophy-media/v1/image/<64 lower-case hex>.jpg", in full.
bool is_trophy_media_image_route(std::string_view target) noexcept;
bool is_trophy_media_image_value(const json::Value& target) noexcept;

// Me/me value guards: true when the service's value may replace the stub's.
bool passes_me_value_guard(std::string_view key, const json::Value& value);

namespace detail {

// 1 to 19 ASCII digits.
bool is_route_id(std::string_view text) noexcept;

bool is_object(const json::Value& body);
bool is_achievement_stats(const json::Value& body);
bool is_statistics_total(const json::Value& body);
bool is_skill_list(const json::Value& body);
bool is_expedition_list(const json::Value& body);
bool is_missions(const json::Value& body);
bool is_friends(const json::Value& body);
bool is_friend_list(const json::Value& body);
bool is_friend_search(const json::Value& body);
bool is_dog_inventory(const json::Value& body);
bool is_public_user(const json::Value& body);
bool is_hunt_history(const json::Value& body);
bool is_gallery(const json::Value& body);
bool is_user_profile(const json::Value& body);
bool is_leaderboard_summary(const json::Value& body);
bool is_leaderboard_page(const json::Value& body);
bool is_hunter_score_page(const json::Value& body);
bool is_personal_leaderboards(const json::Value& body);
bool is_hall_of_fame(const json::Value& body);
bool is_antler_summary(const json::Value& body);
bool is_antler_personal(const json::Value& body);
bool is_list(const json::Value& body);
bool is_friend_row(const json::Value& row);
bool is_collectable_statistics(const json::Value& value);

}  // namespace detail

}  // namespace brackmoor::launcher
