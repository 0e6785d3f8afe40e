// The profile backgrounds document the gate serves from the web pack, with
// the hunter's own choice marked, and the text the profile page shows for it.
//
// The document is a JSON object whose `backgrounds` member (or a bare JSON
// array) lists elements; an element is an object with an integer `id`, an
// `active` flag and the picture's address in `url`. Element 0 is "no
// background" and -1 "the most recent one"; which picture those show is the
// document's to say, as for any other element.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

// Where the pages read the document and set their choice (POST {"id": n}).
inline constexpr std::string_view PROFILE_BACKGROUNDS_PATH = "/game/user/backgrounds";
// The page boot model: who is signed in, the wallet stub and the chosen background.
inline constexpr std::string_view BOOT_STATE_PATH = "/_bridge/boot";

class ProfileBackgrounds {
public:
    // The pack's document as captured. A body without an element list is
    // still served as it is; nothing in it can then be chosen.
    ProfileBackgrounds(std::string body, std::string content_type);

    const std::string& content_type() const noexcept { return content_type_; }
    // True when the document lists an element with this id.
    bool has(std::int64_t id) const { return ids_.contains(id); }
    // The document with `chosen` marked active and every other element not;
    // the captured bytes when nothing is chosen or the choice is no longer listed.
    std::string served(std::optional<std::int64_t> chosen) const;
    // The active element's `url` (the choice, else the document's own
    // active element); empty when there is none.
    std::string background_text(std::optional<std::int64_t> chosen) const;

private:
    const json::Value* elements() const;
    const json::Value* active(std::optional<std::int64_t> chosen) const;

    std::string body_;
    std::string content_type_;
    std::optional<json::Value> document_;
    std::set<std::int64_t> ids_;
};

}  // namespace brackmoor::launcher
