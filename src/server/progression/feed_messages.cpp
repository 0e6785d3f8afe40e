/*
 * Builds feed lines as JSON objects of one fixed shape. Names are cleaned and checked first, then
 * joined into the text, and the shared builder adds the update, colour and type, so a bad name
 * throws before an object exists. The skill display name is plain text that a caller can wrap as
 * the name for the level-up line.
 */
#include "server/progression/feed_messages.hpp"

#include "server/progression/feed_name_catalog.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

// A non-string and a string that is not valid UTF-8 both count as unavailable; a string of nothing
// but whitespace counts as empty.
std::string cleaned(const Value& name, const std::string& field) {
    std::optional<std::string> out;
    if (name.is_string()) out = collapse_whitespace(name.as_string());
    if (!out) throw FeedMessageError(field + " name is unavailable");
    if (out->empty()) throw FeedMessageError(field + " name is empty");
    return *out;
}

Value message(std::string text, std::string destination, std::int64_t timer) {
    return Value(Object{{"update", MESSAGE_UPDATE},
                        {"text", std::move(text)},
                        {"colour", MESSAGE_COLOUR_YELLOW},
                        {"destination", std::move(destination)},
                        {"timer", timer},
                        {"type", MESSAGE_TYPE_RULE_VIOLATION}});
}

}  // namespace

std::string message_destination(const FirstPartyHosts& hosts) {
    return "https://" + hosts.host(HostRole::avatar) + "/doc_64.jpg";
}

std::string message_destination_hunter_icon(const FirstPartyHosts& hosts) {
    return "https://" + hosts.host(HostRole::static_content) + "/static/img/huntericon.png";
}

// Matching is exact and case-sensitive, so "Tracking" gives null. Test the result before appending
// it to a string.
const char* skill_branch_label(std::string_view branch) noexcept {
    if (branch == "tracking") return "Tracking";
    if (branch == "spotting") return "Spotting";
    return nullptr;
}

Value build_unpermitted_ammunition_message(const Value& ammunition_name, const Value& species_name,
                                           const FirstPartyHosts& hosts) {
    const std::string ammunition = cleaned(ammunition_name, "ammunition");
    const std::string species = cleaned(species_name, "species");
    return message("Unpermitted hit! " + ammunition + " is not permitted for " + species +
                       ". Check your inbox for more information.",
                   message_destination(hosts), MESSAGE_TIMER_NO_DISMISS);
}

std::string skill_display_name(const Value& species_name, const Value& branch) {
    const char* label = branch.is_string() ? skill_branch_label(branch.as_string()) : nullptr;
    if (label == nullptr) throw FeedMessageError("skill branch has no captured wording");
    return cleaned(species_name, "species") + " " + label;
}

Value build_skill_level_up_message(const Value& skill_name, const Value& level, const FirstPartyHosts& hosts) {
    // Level 1 is refused and 2 passes. An integer too big for as_int64 is judged by its sign
    // alone, so a huge positive level passes and is printed from its digits.
    if (!level.is_integer() || (level.is_int64() && level.as_int64() < 2) ||
        (level.is_big_integer() && level.integer_text().front() == '-')) {
        throw FeedMessageError("skill level is not a reachable level");
    }
    return message(cleaned(skill_name, "skill") + " skill level up!\nYou've reached Level " + level.integer_text(),
                   message_destination_hunter_icon(hosts), MESSAGE_TIMER_AUTO_DISMISS);
}

}  // namespace brackmoor::server::progression
