// A coverage map of the connect answer's top-level sections by where their
// content comes from, and a generator of a fresh testing account's
// account-derived sections from the bound policy alone (the policy fills a
// synthetic skeleton, so the result cannot differ from what it writes into a
// real connect answer). A tool for a capture-free connect; only
// MAX_SESSION_PLAYERS is used by the connect pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/launch/new_account_testing_policy.hpp"

namespace brackmoor::server::launch {

inline constexpr std::int64_t MAX_SESSION_PLAYERS = 8;

inline constexpr std::array<std::string_view, 14> CONNECT_ACCOUNT_FIELDS = {
    "face",       "avatar",     "gender",     "handle",      "user_id",         "hostname",         "avatar_id",
    "account_id", "avatar_url", "membership", "hunterscore", "fullbody_avatar", "facebook_enabled", "share_on_facebook"};
inline constexpr std::array<std::string_view, 14> CONNECT_ACCOUNT_INFO_FIELDS = {
    "id",         "uuid",        "email",        "locale",        "country",        "user_id",           "steam_id",
    "timezone",   "user_group",  "facebook_id",  "has_password",  "account_state",  "email_verified",    "share_on_facebook"};
inline constexpr std::array<std::string_view, 7> ACCOUNT_VALUE_FIELDS = {
    "avatar", "avatar_id", "face", "fullbody_avatar", "gender", "hunterscore", "membership"};
inline constexpr std::array<std::string_view, 3> ACCOUNT_INFO_VALUE_FIELDS = {"account_state", "has_password",
                                                                              "user_group"};

inline constexpr std::string_view ACCOUNT_GENERATED = "account_generated";
inline constexpr std::string_view POLICY_DEFAULT = "policy_default";
inline constexpr std::string_view RESERVE_VARIANT_OVERLAY = "reserve_variant_overlay";
inline constexpr std::string_view IDENTITY_GENERATED = "identity_generated";
inline constexpr std::string_view DEFERRED_REPLAYED = "deferred_replayed";

class ConnectWorldStateError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct SectionCoverage {
    std::string_view section;
    std::string_view classification;
    std::vector<std::string_view> owners;
    std::vector<std::string_view> generated_fields;
    std::string_view note;
};

// The coverage table, in its order.
const std::vector<SectionCoverage>& connect_section_coverage();

// {"singleplayer": true, "clients": null, "max_players": 8}, a fresh copy.
json::Value single_player_network_defaults();

std::vector<std::string> account_generated_section_names();
std::vector<std::string> deferred_section_names();
// The given member names (each must be text) that the table lacks.
std::set<std::string> unclassified_connect_sections(const json::Array& keys);
json::Value describe_connect_section_coverage();

// The account-derived sections for one fresh account; the seed domain is
// the policy's own for the account when not given.
json::Value generate_connect_account_sections(const BoundNewAccountTestingPolicy* bound_policy,
                                              std::string_view account_id,
                                              const json::Value* seed_domain = nullptr);

}  // namespace brackmoor::server::launch
