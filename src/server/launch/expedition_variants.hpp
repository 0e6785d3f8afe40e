// Captured connect variants: for each variant id, the spatial members of the
// connect `expedition` object and the reserve-wide `populations` and
// `species_ammo` arrays, taken from another captured connect answer. The
// store is bound to the captured corpus by the digests it carries and makes
// the one captured connect document fit a launched expedition.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

namespace expedition_variants {
inline constexpr std::string_view SCHEMA = "brackmoor-veltane-expedition-variants/v1";
inline constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
inline constexpr std::string_view CONNECT_METHOD = "POST";
inline constexpr std::size_t MAX_FILE_BYTES = 16'777'216;
inline constexpr std::size_t MAX_VARIANTS = 128;
inline constexpr std::size_t MAX_PROJECTION_DEPTH = 12;
inline constexpr std::size_t MAX_PROJECTION_VALUES = 200'000;
inline constexpr std::size_t MAX_PROJECTION_ENTRIES = 20'000;
inline constexpr std::size_t MAX_TEXT_BYTES = 16'384;
inline constexpr std::size_t MAX_KEY_BYTES = 512;
inline constexpr double MAX_SPATIAL_MAGNITUDE = 1'000'000'000.0;
inline constexpr std::size_t MAX_PROJECTION_ROWS = 512;
}  // namespace expedition_variants

class ExpeditionVariantError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The six spatial members of a connect `expedition`, in connect order.
inline constexpr std::string_view CONNECT_SPATIAL_MEMBERS[] = {"x", "y", "z", "dir_x", "dir_z", "lodge"};

// Validates a connect projection ({expedition, populations, species_ammo})
// and returns a copy; ExpeditionVariantError with the projection sentences.
json::Value normalize_connect_projection(const json::Value& value);
// The projection of a decoded connect document.
json::Value projection_from_connect_payload(const json::Value& value);
// Writes a validated projection into a decoded connect document whose
// `expedition` already holds the six spatial members: those take the
// projection's values in place; `populations` and `species_ammo` are replaced
// whole (added at the end when absent).
void overlay_connect_projection(const json::Value& projection, json::Value& connect_payload);

// Constant-time comparison of two digests after upper-casing both.
bool hmac_compare(std::string_view left, std::string_view right) noexcept;

class ExpeditionVariantStore {
public:
    struct Variant {
        std::string projection_bytes;       // canonical JSON
        json::Value projection;             // decoded from those bytes
        std::string source_connect_sha256;  // upper-case hex
    };

    ExpeditionVariantStore(std::string subject_fingerprint, std::string base_connect_sha256,
                           std::map<std::string, Variant> variants);

    const std::string& subject_fingerprint() const noexcept { return subject_fingerprint_; }
    const std::string& base_connect_sha256() const noexcept { return base_connect_sha256_; }
    std::set<std::string> variant_ids() const;
    bool contains(std::string_view variant_id) const;
    // The canonical projection bytes of one variant; nullptr when unknown.
    const std::string* projection_bytes(std::string_view variant_id) const;

    void validate_binding(std::string_view subject_fingerprint, std::string_view base_connect_body,
                          const std::set<std::string>& required_variants) const;
    void apply(std::string_view variant_id, json::Value& connect_payload) const;
    void validate_source_connect(std::string_view variant_id, std::string_view source_connect_body) const;

private:
    std::string subject_fingerprint_;
    std::string base_connect_sha256_;
    std::map<std::string, Variant, std::less<>> variants_;
};

ExpeditionVariantStore load_expedition_variants(const std::filesystem::path& path);

}  // namespace brackmoor::server::launch
