// The trophy photograph store: for each local account, the immutable pair of
// sanitised JPEG variants (original and thumbnail) attached to one kill or
// one equipped-camera shot, in one private directory tree. Every published
// JPEG is stored once under its SHA-256; every other file is a small
// canonical JSON record. Uploads are opened by a bearer capability bound to
// one (account, kill) pair; only its SHA-256 is ever written down.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "server/community/jpeg_sanitizer.hpp"

namespace brackmoor::server::community {

class TrophyMediaStoreError : public std::runtime_error {
public:
    explicit TrophyMediaStoreError(const char* message) : std::runtime_error(message) {}
};
class TrophyMediaCapabilityError : public TrophyMediaStoreError {
public:
    TrophyMediaCapabilityError() : TrophyMediaStoreError("trophy media upload capability is invalid") {}
};
class TrophyMediaConflictError : public TrophyMediaStoreError {
public:
    explicit TrophyMediaConflictError(const char* message) : TrophyMediaStoreError(message) {}
};
class TrophyMediaQuotaError : public TrophyMediaStoreError {
public:
    explicit TrophyMediaQuotaError(const char* message) : TrophyMediaStoreError(message) {}
};
class TrophyMediaNotFoundError : public TrophyMediaStoreError {
public:
    TrophyMediaNotFoundError() : TrophyMediaStoreError("trophy media object was not found") {}
};

inline constexpr std::int64_t PROFILE_CAMERA_MEDIA_ID_BASE = std::int64_t{1} << 52;
inline constexpr int TROPHY_MEDIA_MANIFEST_SCHEMA_VERSION = 1;
// Drafts keep the capability's fingerprint, never the capability.
inline constexpr int TROPHY_MEDIA_CAPABILITY_SCHEMA_VERSION = 3;
inline constexpr int TROPHY_MEDIA_CAPABILITY_INDEX_SCHEMA_VERSION = 2;
inline constexpr int TROPHY_MEDIA_PUBLIC_INDEX_SCHEMA_VERSION = 1;
// A draft without a receipt stops counting (and opening uploads) this long after issue.
inline constexpr std::int64_t TROPHY_MEDIA_PENDING_LIFETIME_SECONDS = 86'400;

struct TrophyMediaVariant {
    std::string sha256;
    std::int64_t byte_length = 0;
    int width = 0;
    int height = 0;
    std::string media_type = "image/jpeg";

    std::string etag() const { return "\"" + sha256 + "\""; }
    friend bool operator==(const TrophyMediaVariant&, const TrophyMediaVariant&) = default;
};

struct TrophyMediaRecord {
    std::string account_id;
    std::int64_t kill_id = 0;
    std::int64_t created_at = 0;
    TrophyMediaVariant original;
    TrophyMediaVariant thumbnail;
    friend bool operator==(const TrophyMediaRecord&, const TrophyMediaRecord&) = default;
};

struct PublicTrophyMedia {
    std::string variant;
    std::string data;
    std::string sha256;
    std::string etag;
    std::int64_t byte_length = 0;
    int width = 0;
    int height = 0;
    std::string media_type = "image/jpeg";
};

struct TrophyMediaLimits {
    std::int64_t max_original_bytes = 6'291'456;
    std::int64_t max_thumbnail_bytes = 524'288;
    std::int64_t max_dimension = 16'384;
    std::int64_t max_pixels = 20'000'000;
    std::int64_t max_thumbnail_dimension = 1'024;
    std::int64_t max_images_per_account = 1'000;
    std::int64_t max_account_bytes = 536'870'912;
    std::int64_t max_pending_capabilities_per_account = 128;
};

struct TrophyMediaStoreOptions {
    TrophyMediaLimits limits{};
    // Wall-clock seconds come from here; null is refused.
    const Clock* clock = &default_clock();
    // How long a writer waits for another process's hold on the root's lock.
    std::chrono::milliseconds lock_wait{30'000};
    // Test seam: called after an object file is linked and before the draft
    // records it, with the store's locks held.
    std::function<void()> after_object_linked{};
};

// The equipped-camera media id of one shot: in 2^52 .. 2^53 - 1, the same for
// the same (lower-case hunt session, photo hash).
std::int64_t profile_camera_media_id(std::string_view hunt_session, std::int64_t photo_hash);

class TrophyMediaStore {
public:
    TrophyMediaStore(const std::filesystem::path& root, TrophyMediaStoreOptions options = {});
    TrophyMediaStore(const TrophyMediaStore&) = delete;
    TrophyMediaStore& operator=(const TrophyMediaStore&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    const TrophyMediaLimits& limits() const noexcept { return limits_; }

    // Retry-stable for the pair within one gameplay-state document: the
    // capability is bound to the document's epoch (32 lower-case hex
    // digits), which a document made again after a deletion does not share;
    // none for a document written before epochs existed.
    std::string issue_upload_capability(std::string_view account_id, std::int64_t kill_id,
                                        std::optional<std::string_view> document_epoch = std::nullopt);
    // (media id, capability)
    std::pair<std::int64_t, std::string> issue_profile_camera_upload_capability(
        std::string_view account_id, std::string_view hunt_session, std::int64_t photo_hash,
        std::optional<std::string_view> document_epoch = std::nullopt);
    // The published record, or nothing while the pair is incomplete.
    std::optional<TrophyMediaRecord> store_upload_variant(std::string_view capability, std::string_view variant,
                                                          std::string_view jpeg);
    TrophyMediaRecord store_upload(std::string_view capability, std::string_view original,
                                   std::string_view thumbnail);

    std::optional<TrophyMediaRecord> find_record(std::string_view account_id, std::int64_t kill_id) const;
    std::vector<TrophyMediaRecord> records_for_account(std::string_view account_id);
    bool delete_account(std::string_view account_id);
    PublicTrophyMedia read_public_digest(std::string_view digest);
    PublicTrophyMedia read_public(std::string_view account_id, std::int64_t kill_id, std::string_view variant,
                                  std::string_view expected_digest);

private:
    struct Impl;

    std::filesystem::path root_;
    TrophyMediaLimits limits_;
    const Clock* clock_;
    std::chrono::milliseconds lock_wait_;
    std::function<void()> after_object_linked_;
    std::string key_;
    std::recursive_mutex mutex_;
    // The root's store.lock, held by the outermost writing operation of this
    // store (the in-process lock is re-entrant, flock between opens is not).
    int write_depth_ = 0;
    files::LockFile write_lock_;
};

}  // namespace brackmoor::server::community
