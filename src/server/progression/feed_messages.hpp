// Feed lines (heartbeat update 3) the client shows in its event feed: the
// unpermitted-hit line and the skill level-up line, each quoting names that
// must resolve; a name that does not refuses the line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::progression {

inline constexpr std::int64_t MESSAGE_UPDATE = 3;
inline constexpr std::int64_t MESSAGE_COLOUR_YELLOW = 4294967040LL;
inline constexpr std::int64_t MESSAGE_TIMER_NO_DISMISS = -1;
inline constexpr std::int64_t MESSAGE_TIMER_AUTO_DISMISS = 1000;  // milliseconds
inline constexpr std::int64_t MESSAGE_TYPE_RULE_VIOLATION = 100;

class FeedMessageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// https on the first-party avatar host, "/doc_64.jpg".
std::string message_destination(const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
// https on the first-party static host, "/static/img/huntericon.png".
std::string message_destination_hunter_icon(const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

// "Tracking" for "tracking", "Spotting" for "spotting"; none otherwise.
const char* skill_branch_label(std::string_view branch) noexcept;

json::Value build_unpermitted_ammunition_message(const json::Value& ammunition_name, const json::Value& species_name,
                                                 const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
// The species' display name, a blank and the branch label.
std::string skill_display_name(const json::Value& species_name, const json::Value& branch);
// `level` is the level reached: a plain integer of at least 2.
json::Value build_skill_level_up_message(const json::Value& skill_name, const json::Value& level,
                                         const FirstPartyHosts& hosts = FirstPartyHosts::defaults());

}  // namespace brackmoor::server::progression
