// Bounded warnings for the progression credits the heartbeat handler
// swallows and for the heartbeat and inventory-mapping rejections: static
// labels and an error's type name only, never a message, value or identity;
// one line per key (eight for reasons), at most `max_pairs` keys. Never
// raises.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/json/value.hpp"

namespace spdlog {
class logger;
}

namespace brackmoor::server::progression {

inline constexpr std::int64_t PROGRESSION_DIAGNOSTIC_MAX_PAIRS = 64;
inline constexpr std::int64_t PROGRESSION_DIAGNOSTIC_MAX_REPEATS = 8;

class ProgressionDiagnostics {
public:
    // A null logger is the service's "brackmoor.compat" logger. max_pairs
    // 1..4096 ("progression diagnostics capacity is invalid"), max_repeats
    // 1..1024 ("progression diagnostics repeat budget is invalid"), both
    // std::invalid_argument.
    explicit ProgressionDiagnostics(std::shared_ptr<spdlog::logger> logger = nullptr,
                                    std::int64_t max_pairs = PROGRESSION_DIAGNOSTIC_MAX_PAIRS,
                                    std::int64_t max_repeats = PROGRESSION_DIAGNOSTIC_MAX_REPEATS);

    // Each returns true when it wrote a warning.
    bool note_refusal(std::string_view surface, const std::exception& error) noexcept;
    bool note_reason(std::string_view surface, std::string_view reason) noexcept;
    bool note_heartbeat_rejection(std::string_view stage, const json::Value& discriminator = json::Value()) noexcept;
    bool note_inventory_mapping_rejection(
        std::string_view reason, std::int64_t submitted_count, std::int64_t authority_count,
        std::span<const std::pair<std::int64_t, std::int64_t>> missing_client_types = {}) noexcept;

    // A copy of the key table.
    std::map<std::string, std::int64_t> refusal_counts() const;

private:
    // Raises the key's count; true when this is its first occurrence and
    // the table had room.
    bool first_occurrence(const std::string& key);
    bool warn(const std::string& line) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::size_t max_pairs_;
    std::int64_t max_repeats_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> counts_;
};

// The unqualified class name of an error's dynamic type ("ScoringConfigError").
std::string error_type_name(const std::exception& error);

}  // namespace brackmoor::server::progression
