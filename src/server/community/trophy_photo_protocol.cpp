/*
 * Turns the photo events of one heartbeat into at most one update holding two upload URLs.
 * photo_upload_step drives the work: it runs the events through the parser, keeps the first valid
 * request, gets a capability from the store and builds the URLs that upload_update wraps. A parser
 * returns nothing for an event that is not its own and throws for one that claims to be but is
 * malformed. The step turns those throws and the store's errors into notes, so its caller gets a
 * result instead of an exception.
 */
#include "server/community/trophy_photo_protocol.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/first_party_hosts.hpp"
#include "server/community/trophy_media_store.hpp"

namespace brackmoor::server::community {
namespace {

using json::Object;
using json::Value;

[[noreturn]] void refuse(const char* message) { throw TrophyPhotoProtocolError(message); }

bool in_int32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Python's ==: 4 == 4.0 == 4 and True == 1, but neither 4.0 nor True is an integer.
bool numerically_equals(const Value* value, std::int64_t n) {
    if (value == nullptr) return false;
    if (value->is_int64()) return value->as_int64() == n;
    if (value->is_double()) return value->as_double() == static_cast<double>(n);
    if (value->is_bool()) return (value->as_bool() ? 1 : 0) == n;
    return false;
}

// A double gives nothing even when it is whole, so 5.0 is refused, and 2147483648 fails the range
// test before the cast could change its value.
std::optional<std::int32_t> int32_of(const Value& value) {
    if (!value.is_int64() || !in_int32(value.as_int64())) return std::nullopt;
    return static_cast<std::int32_t>(value.as_int64());
}

// The size test catches extra keys and the lookups catch missing ones, so for a list of distinct
// names the two together mean exactly this set. The parsers rely on that when they read the fields
// with at().
bool has_exact_keys(const Object& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return object.contains(k); });
}

constexpr std::array<std::string_view, 9> CAMERA_CONTEXT = {"player_x", "player_y", "player_z", "view_x", "view_y",
                                                            "view_z",   "weather",  "time",     "fov"};

}  // namespace

// The checks come before the narrowing casts, so the stored hash and individual equal the values
// passed in. Once built, a Trophy Shot has an individual and a camera photograph has none, which
// lets photo_upload_step dereference individual() untested.
TrophyPhotoRequest::TrophyPhotoRequest(std::int64_t photo_hash, int photo_type, std::optional<std::int64_t> individual,
                                       bool share_on_facebook, bool has_thumbnail) {
    const bool trophy = photo_type == TROPHY_PHOTO_TYPE;
    const bool camera = photo_type == PROFILE_CAMERA_PHOTO_TYPE;
    if (!in_int32(photo_hash) || (!trophy && !camera) || (trophy && (!individual || !in_int32(*individual))) ||
        (camera && (individual || share_on_facebook))) {
        refuse("trophy photo request is invalid");
    }
    photo_hash_ = static_cast<std::int32_t>(photo_hash);
    photo_type_ = photo_type;
    if (individual) individual_ = static_cast<std::int32_t>(*individual);
    share_on_facebook_ = share_on_facebook;
    has_thumbnail_ = has_thumbnail;
}

// The event and type numbers first decide whether the event belongs here; only then do the strict
// rules on shape and values apply. Type 3 gives nothing, while type 2 with an extra key throws.
std::optional<TrophyPhotoRequest> parse_trophy_photo_event(const Value& event) {
    if (!event.is_object()) return std::nullopt;
    const Object& object = event.as_object();
    const Value* discriminator = object.find("event");
    if (!numerically_equals(discriminator, TROPHY_PHOTO_EVENT)) return std::nullopt;
    // The loose comparison lets 4.0 through so that it is refused here as a malformed photo event
    // and not passed over as an unrelated one. The pointer is not null, because a missing field
    // has already failed that comparison.
    if (!discriminator->is_int64()) refuse("trophy photo event discriminator is invalid");
    const Value* type = object.find("photo_type");
    const bool trophy = numerically_equals(type, TROPHY_PHOTO_TYPE);
    if (!trophy && !numerically_equals(type, PROFILE_CAMERA_PHOTO_TYPE)) return std::nullopt;
    // true equals 1 in the loose comparison, so a photo_type of true gets this far and is refused.
    if (!type->is_int64()) refuse("trophy photo type is invalid");

    if (trophy) {
        if (!has_exact_keys(object, {"hash", "event", "thumbnail", "individual", "photo_type", "share_on_facebook"})) {
            refuse("trophy photo event has an unsupported shape");
        }
    } else if (!has_exact_keys(object, {"fov", "hash", "time", "event", "items", "view_x", "view_y", "view_z",
                                        "weather", "player_x", "player_y", "player_z", "thumbnail", "photo_type"})) {
        refuse("profile camera photo event has an unsupported shape");
    }
    const auto hash = int32_of(object.at("hash"));
    if (!hash) refuse("trophy photo hash is invalid");
    const Value& thumbnail = object.at("thumbnail");
    if (!thumbnail.is_bool()) refuse("trophy photo flags are invalid");

    if (trophy) {
        const auto individual = int32_of(object.at("individual"));
        if (!individual) refuse("trophy photo individual is invalid");
        const Value& share = object.at("share_on_facebook");
        if (!share.is_bool()) refuse("trophy photo flags are invalid");
        return TrophyPhotoRequest(*hash, TROPHY_PHOTO_TYPE, *individual, share.as_bool(), thumbnail.as_bool());
    }

    for (std::string_view key : CAMERA_CONTEXT) {
        if (!int32_of(object.at(key))) refuse("profile camera photo context is invalid");
    }
    const Value& items = object.at("items");
    if (!items.is_array() || items.as_array().size() > MAX_PROFILE_CAMERA_ITEMS) {
        refuse("profile camera photo items are invalid");
    }
    for (const Value& item : items.as_array()) {
        if (!item.is_object() ||
            !has_exact_keys(item.as_object(), {"x", "y", "z", "id", "dead", "state", "spotted"})) {
            refuse("profile camera photo item is invalid");
        }
        // The integer rule covers dead and spotted too, so a JSON true in either refuses the whole
        // event.
        for (const auto& [key, value] : item.as_object()) {
            if (!int32_of(value)) refuse("profile camera photo item is invalid");
        }
    }
    // The camera context is checked, then dropped.
    return TrophyPhotoRequest(*hash, PROFILE_CAMERA_PHOTO_TYPE, std::nullopt, false, thumbnail.as_bool());
}

// The photo type may be any 32-bit integer, not just 1 or 2. The shape is tested before the
// discriminator's own type, so an event of 32.0 with a missing key is refused for its shape.
std::optional<PhotoUploadCompletion> parse_photo_upload_completion(const Value& event) {
    if (!event.is_object()) return std::nullopt;
    const Object& object = event.as_object();
    const Value* discriminator = object.find("event");
    if (!numerically_equals(discriminator, PHOTO_UPLOAD_COMPLETE_EVENT)) return std::nullopt;
    if (!has_exact_keys(object, {"hash", "event", "photo_type"})) {
        refuse("photo upload completion has an unsupported shape");
    }
    if (!discriminator->is_int64()) refuse("photo upload completion discriminator is invalid");
    const auto hash = int32_of(object.at("hash"));
    const auto type = int32_of(object.at("photo_type"));
    if (!hash || !type) refuse("photo upload completion is invalid");
    return PhotoUploadCompletion{*hash, *type};
}

Value upload_update(const TrophyPhotoRequest& request, std::string_view image_url,
                    std::optional<std::string_view> thumbnail_url) {
    if (image_url.empty()) refuse("trophy photo image URL is invalid");
    if (thumbnail_url && thumbnail_url->empty()) refuse("trophy photo thumbnail URL is invalid");
    Object update{{"update", TROPHY_PHOTO_UPDATE},
                  {"hash", request.photo_hash()},
                  {"photo_type", request.photo_type()},
                  {"url", image_url}};
    if (thumbnail_url) update.insert_or_assign("thumb_url", *thumbnail_url);
    return update;
}

PhotoUploadStepResult photo_upload_step(const json::Array& events, const std::optional<std::string>& account_id,
                                        const std::optional<std::string>& game_session_id, TrophyMediaStore* store,
                                        const HarvestKillIdLookup& harvest_kill_id, std::string_view photo_host,
                                        const std::optional<std::string>& document_epoch) {
    PhotoUploadStepResult result;
    // A failed append is swallowed, so running out of memory costs the note and not the call. The
    // last catch block depends on this, since a throw from there would leave the function.
    auto note = [&](std::string_view reason) noexcept {
        try {
            result.notes.emplace_back(reason);
        } catch (...) {
        }
    };
    try {
        std::optional<TrophyPhotoRequest> first;
        // The loop goes on after the first request so that malformed events later in the list
        // still get their note. It runs before the account and store are tested, so notes can come
        // back without either.
        for (const Value& event : events) {
            try {
                auto request = parse_trophy_photo_event(event);
                if (request && !first) first = std::move(request);
            } catch (const TrophyPhotoProtocolError&) {
                note(PHOTO_NOTE_EVENT_INVALID);
            }
        }
        if (!first || !account_id || !game_session_id || store == nullptr) return result;
        if (!first->has_thumbnail()) {
            note(PHOTO_NOTE_THUMBNAIL_MISSING);
            return result;
        }
        // Both are tested before a capability is issued, so none is issued for a host that cannot
        // go into a URL. An empty lookup stops camera photographs as well, though their branch
        // does not call it.
        if (!is_dns_host_name(photo_host) || !harvest_kill_id) {
            note(PHOTO_NOTE_BOUNDARY);
            return result;
        }

        std::string capability;
        if (first->is_profile_camera()) {
            try {
                // The media id in the pair is dropped, as the URL needs only the capability.
                // Exceptions other than the store's own go to the outer catch.
                capability =
                    store->issue_profile_camera_upload_capability(*account_id, *game_session_id, first->photo_hash(),
                                                                  document_epoch)
                        .second;
            } catch (const TrophyMediaStoreError&) {
                note(PHOTO_NOTE_CAPABILITY);
                return result;
            }
        } else {
            std::optional<std::int64_t> kill_id;
            try {
                kill_id = harvest_kill_id(*game_session_id, *first->individual(), true);
            } catch (const std::exception&) {
                note(PHOTO_NOTE_HARVEST_INVALID);
                return result;
            }
            if (!kill_id) {
                note(PHOTO_NOTE_HARVEST_MISSING);
                return result;
            }
            try {
                capability = store->issue_upload_capability(*account_id, *kill_id, document_epoch);
            } catch (const TrophyMediaStoreError&) {
                note(PHOTO_NOTE_CAPABILITY);
                return result;
            }
        }
        std::string base = "https://";
        base.append(photo_host).append("/trophy-media/v1/upload/").append(capability);
        result.update = upload_update(*first, base + "/original", base + "/thumbnail");
    } catch (...) {
        // Clears the update so that a result noted as failed here carries no URLs.
        result.update.reset();
        note(PHOTO_NOTE_BOUNDARY);
    }
    return result;
}

}  // namespace brackmoor::server::community
