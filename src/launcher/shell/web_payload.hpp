// The web pack: one ZIP of stored members that carries the whole web UI,
// an ASCII canonical index.json plus one member per distinct body, named by
// the body's SHA-256. Opening a pack verifies the file, its optional pins,
// the whole central directory and the whole index, and reads no body; every
// body is verified against its entry each time it is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::launcher::web_payload {

inline constexpr std::string_view INDEX_MEMBER_NAME = "index.json";
inline constexpr std::string_view OBJECT_MEMBER_PREFIX = "objects/sha256/";
inline constexpr std::string_view PACK_SCHEMA = "brackmoor-veltane-launcher-web-payload/v1";
inline constexpr std::int64_t PACK_SCHEMA_VERSION = 1;
inline constexpr std::uint64_t MAX_PACK_BYTES = 536'870'912;
inline constexpr std::uint64_t MAX_OBJECT_BYTES = 67'108'864;
inline constexpr std::uint64_t MAX_INDEX_BYTES = 16'777'216;
inline constexpr std::size_t MAX_QUERY_KEY_BYTES = 2048;
inline constexpr std::array<std::string_view, 5> SPECIAL_NAMES = {
    "bootstrapAfter", "bootstrapBefore", "catalogue", "discounts", "loadout",
};
inline constexpr std::string_view BACKGROUNDS_PATH = "/game/user/backgrounds";

class WebPayloadError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One resource of the index.
struct WebPayloadEntry {
    std::string sha256;  // 64 upper-case hex digits
    std::uint64_t length = 0;
    std::string content_type;
    bool operator==(const WebPayloadEntry&) const = default;
};

using EntryMap = std::map<std::string, WebPayloadEntry, std::less<>>;

// A body whose length and digest were verified against its entry.
struct WebPayloadBody {
    std::string data;
    WebPayloadEntry entry;
};

// The member header every pack writer uses, so equal content gives equal
// bytes: 1980-01-01 00:00:00, stored, made on Unix, a read-only regular file.
struct ZipMemberInfo {
    std::string name;
    std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    std::uint16_t dos_time = 0;                        // 00:00:00
    std::uint16_t compression_method = 0;              // stored
    std::uint8_t create_system = 3;                    // Unix, high byte of version-made-by
    std::uint32_t external_attributes = 0x8124u << 16;  // regular file, 0444
    std::uint16_t internal_attributes = 0;
};

// The one accepted byte form of an index value: sorted keys, no white space,
// ASCII with lower-case \u escapes, one final line feed. A value that cannot
// be written: "web payload index is invalid".
std::string canonical_index_bytes(const json::Value& value);

// The canonical key of a settings-page query (without "?"), or nothing when
// the query is not usable: fields sorted by name, form-encoded again.
std::optional<std::string> canonical_settings_query(std::string_view query);

// "objects/sha256/<lower-case hex>.body" for 64 upper-case hex digits;
// anything else: "web payload object digest is invalid".
std::string object_member_name(std::string_view sha256);

// The deterministic header for a member name; a name that breaks the member
// rules: "web payload member path is invalid".
ZipMemberInfo deterministic_zip_info(std::string_view name);

class WebPayloadPack {
public:
    // Opens and verifies the pack. `expected_sha256` is 64 hex digits of
    // either case; `expected_length` at least 1.
    explicit WebPayloadPack(std::filesystem::path path, std::optional<std::string_view> expected_sha256 = std::nullopt,
                            std::optional<std::int64_t> expected_length = std::nullopt);
    ~WebPayloadPack();
    WebPayloadPack(const WebPayloadPack&) = delete;
    WebPayloadPack& operator=(const WebPayloadPack&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t pack_length() const noexcept { return pack_length_; }
    // Present only when a digest pin was given: the upper-case digest.
    const std::optional<std::string>& verified_sha256() const noexcept { return verified_sha256_; }
    const EntryMap& routes() const noexcept { return routes_; }
    const EntryMap& local_routes() const noexcept { return local_routes_; }
    const EntryMap& settings() const noexcept { return settings_; }
    const EntryMap& tiles() const noexcept { return tiles_; }
    const EntryMap& specials() const noexcept { return specials_; }
    const WebPayloadEntry& backgrounds() const noexcept { return backgrounds_; }
    const WebPayloadEntry& rewrite_manifest() const noexcept { return rewrite_manifest_; }
    const std::vector<std::string>& include_source_urls() const noexcept { return include_source_urls_; }

    // The body of an entry naming one of this pack's objects.
    WebPayloadBody read_entry(const WebPayloadEntry& entry) const;
    // Exact lookups; nothing when absent.
    std::optional<WebPayloadBody> read_route(std::string_view url) const;
    std::optional<WebPayloadBody> read_local_route(std::string_view route) const;
    std::optional<WebPayloadBody> read_special(std::string_view name) const;
    // Canonicalises the query first; nothing when unusable or absent.
    std::optional<WebPayloadBody> read_settings(std::string_view query) const;
    // Nothing for a path that is not a tile path or is absent.
    std::optional<WebPayloadBody> read_tile(std::string_view path) const;
    WebPayloadBody read_backgrounds() const;
    std::string shell_manifest_bytes() const;

    // Releases the file and the directory; later reads fail with
    // "web payload pack is closed". Idempotent.
    void close() noexcept;
    bool closed() const;

private:
    struct Archive;

    std::optional<WebPayloadBody> read_found(const EntryMap& map,
                                             std::string_view key) const;
    std::string read_member(const std::string& name, std::uint64_t length) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::unique_ptr<Archive> archive_;
    std::uint64_t pack_length_ = 0;
    std::optional<std::string> verified_sha256_;
    std::map<std::string, std::uint64_t, std::less<>> objects_;
    EntryMap routes_;
    EntryMap local_routes_;
    EntryMap settings_;
    EntryMap tiles_;
    EntryMap specials_;
    WebPayloadEntry backgrounds_;
    WebPayloadEntry rewrite_manifest_;
    std::vector<std::string> include_source_urls_;
};

}  // namespace brackmoor::launcher::web_payload
