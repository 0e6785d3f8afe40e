// One captured snapshot of the reserve-wide `populations` and `species_ammo`
// arrays for each of the 12 stock world reserves, pinned by the SHA-256 of
// the artifact's bytes. Every connect answer gets the snapshot of the
// launched selection's world reserve, whatever spawn was chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

namespace captured_reserve_populations {
inline constexpr std::string_view SCHEMA = "brackmoor-veltane-captured-reserve-populations/v1";
inline constexpr std::int64_t FIRST_WORLD_RESERVE_ID = 1;
inline constexpr std::int64_t LAST_WORLD_RESERVE_ID = 12;
inline constexpr std::size_t MAX_FILE_BYTES = 16'777'216;
inline constexpr std::size_t MAX_PROJECTION_DEPTH = 16;
inline constexpr std::size_t MAX_PROJECTION_VALUES = 500'000;
inline constexpr std::size_t MAX_PROJECTION_ENTRIES = 20'000;
inline constexpr std::size_t MAX_TEXT_BYTES = 16'384;
inline constexpr std::size_t MIN_POPULATIONS = 2;
inline constexpr std::size_t MAX_POPULATIONS = 512;
}  // namespace captured_reserve_populations

class CapturedReservePopulationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class CapturedReservePopulationStore {
public:
    struct Reserve {
        std::string projection_bytes;       // canonical {populations, species_ammo}
        json::Value projection;             // decoded from those bytes
        std::string source_connect_sha256;  // upper-case hex
    };

    CapturedReservePopulationStore(std::string artifact_sha256, std::string source_set_sha256,
                                   std::map<std::int64_t, Reserve> reserves);

    const std::string& artifact_sha256() const noexcept { return artifact_sha256_; }
    const std::string& source_set_sha256() const noexcept { return source_set_sha256_; }
    std::set<std::int64_t> reserve_ids() const;
    // The canonical bytes of one reserve's snapshot; nullptr when unknown.
    const std::string* projection_bytes(std::int64_t world_reserve_id) const;

    void validate_binding(const std::set<std::int64_t>& required_world_reserves) const;
    void apply(std::int64_t world_reserve_id, json::Value& connect_payload) const;
    const std::string& source_connect_digest(std::int64_t world_reserve_id) const;

private:
    std::string artifact_sha256_;
    std::string source_set_sha256_;
    std::map<std::int64_t, Reserve> reserves_;
};

// The source-set digest of a map from each world reserve id 1 to 12 to its
// source connect digest (either case).
std::string source_set_digest(const std::map<std::int64_t, std::string>& mapping);

CapturedReservePopulationStore load_captured_reserve_populations(const std::filesystem::path& path,
                                                                 std::string_view expected_content_sha256);

}  // namespace brackmoor::server::launch
