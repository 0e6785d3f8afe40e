// The photograph heartbeat protocol: event 4 (an equipped-camera photograph
// or a Trophy Shot) is answered with update 11, which gives the client one
// upload URL per JPEG variant; event 32 acknowledges an upload and needs no
// answer. The parsers are strict and hold no state; photo_upload_step is the
// heartbeat's photograph step without the HTTP around it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::community {

class TrophyMediaStore;

inline constexpr int TROPHY_PHOTO_EVENT = 4;
inline constexpr int PROFILE_CAMERA_PHOTO_TYPE = 1;
inline constexpr int TROPHY_PHOTO_TYPE = 2;
inline constexpr int TROPHY_PHOTO_UPDATE = 11;
inline constexpr int PHOTO_UPLOAD_COMPLETE_EVENT = 32;
inline constexpr std::size_t MAX_PROFILE_CAMERA_ITEMS = 4'096;

// A refused photo event or request; the message is a fixed sentence.
class TrophyPhotoProtocolError : public std::invalid_argument {
public:
    explicit TrophyPhotoProtocolError(const char* message) : std::invalid_argument(message) {}
};

class TrophyPhotoRequest {
public:
    // Refuses ("trophy photo request is invalid") a hash outside the signed
    // 32-bit range, a type other than 1 or 2, an individual given for a
    // camera photograph or missing (or out of range) for a Trophy Shot, and a
    // camera photograph shared on Facebook.
    TrophyPhotoRequest(std::int64_t photo_hash, int photo_type, std::optional<std::int64_t> individual,
                       bool share_on_facebook, bool has_thumbnail);

    std::int32_t photo_hash() const noexcept { return photo_hash_; }
    int photo_type() const noexcept { return photo_type_; }
    std::optional<std::int32_t> individual() const noexcept { return individual_; }
    bool share_on_facebook() const noexcept { return share_on_facebook_; }
    bool has_thumbnail() const noexcept { return has_thumbnail_; }
    bool is_trophy_shot() const noexcept { return photo_type_ == TROPHY_PHOTO_TYPE; }
    bool is_profile_camera() const noexcept { return photo_type_ == PROFILE_CAMERA_PHOTO_TYPE; }
    friend bool operator==(const TrophyPhotoRequest&, const TrophyPhotoRequest&) = default;

private:
    std::int32_t photo_hash_;
    int photo_type_;
    std::optional<std::int32_t> individual_;
    bool share_on_facebook_;
    bool has_thumbnail_;
};

struct PhotoUploadCompletion {
    std::int32_t photo_hash = 0;
    std::int32_t photo_type = 0;
    friend bool operator==(const PhotoUploadCompletion&, const PhotoUploadCompletion&) = default;
};

// Nothing for any value that is not a photo event of type 1 or 2;
// TrophyPhotoProtocolError when it claims to be one but does not match.
std::optional<TrophyPhotoRequest> parse_trophy_photo_event(const json::Value& event);
// Nothing for any value that is not event 32.
std::optional<PhotoUploadCompletion> parse_photo_upload_completion(const json::Value& event);
// Update 11: update, hash, photo_type, url, then thumb_url when given.
json::Value upload_update(const TrophyPhotoRequest& request, std::string_view image_url,
                          std::optional<std::string_view> thumbnail_url);

// The kill id the account's gameplay state recorded for the harvest of one
// game session and individual (special individuals allowed when the flag is
// set); nothing when none was recorded; throws for an invalid lookup.
using HarvestKillIdLookup =
    std::function<std::optional<std::int64_t>(std::string_view game_session_id, std::int64_t individual,
                                              bool allow_special)>;

// Reasons the step notes in the progression diagnostics.
inline constexpr std::string_view PHOTO_NOTE_EVENT_INVALID = "trophy_media.event_invalid";
inline constexpr std::string_view PHOTO_NOTE_THUMBNAIL_MISSING = "trophy_media.thumbnail_missing";
inline constexpr std::string_view PHOTO_NOTE_HARVEST_INVALID = "trophy_media.harvest_invalid";
inline constexpr std::string_view PHOTO_NOTE_HARVEST_MISSING = "trophy_media.harvest_missing";
inline constexpr std::string_view PHOTO_NOTE_CAPABILITY = "trophy_media.capability";
inline constexpr std::string_view PHOTO_NOTE_BOUNDARY = "trophy_media.boundary";

struct PhotoUploadStepResult {
    std::optional<json::Value> update;  // update 11 for the first photo request, or none
    std::vector<std::string> notes;     // diagnostic reasons, in the order they arose
};

// The heartbeat's photograph step over its events: every event is offered
// to the parser, and only the first photo request is served, when the
// account, the game session (40 lower-case hex characters) and a store are
// all present. URLs are "https://" + photo_host + "/trophy-media/v1/upload/"
// + capability + "/original" (and "/thumbnail"). The capability is bound
// to the epoch of the account's gameplay-state document (none for a
// document written before epochs existed). Never throws.
PhotoUploadStepResult photo_upload_step(const json::Array& events, const std::optional<std::string>& account_id,
                                        const std::optional<std::string>& game_session_id, TrophyMediaStore* store,
                                        const HarvestKillIdLookup& harvest_kill_id, std::string_view photo_host,
                                        const std::optional<std::string>& document_epoch);

}  // namespace brackmoor::server::community
