// Bait feeder fills: per feeder its absolute bait amount, per bait source
// instance its remaining units. The absolute target makes a redelivered fill
// a no-op. Pure functions; the overlays rewrite the payload they are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t FEEDER_REFILLS_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_FEEDER_REFILLS = 256;
inline constexpr std::size_t MAX_FEEDER_SOURCES = 2048;
inline constexpr std::int64_t FEEDER_MAX_GUID = 2147483647;
inline constexpr std::int64_t FEEDER_MAX_ITEM_ID = 2147483647;
inline constexpr std::int64_t FEEDER_MAX_UNITS = 2147483647;

// One accepted fill: the item-use half (source, quantity) and the metadata
// half (feeder, absolute target), with the catalogue facts the caller found.
struct FeederRefill {
    std::int64_t feeder_guid = 0;
    std::int64_t feeder_item_id = 0;
    std::int64_t source_guid = 0;
    std::int64_t source_item_id = 0;
    std::int64_t source_baseline = 0;
    std::int64_t target_baseline = 0;
    std::int64_t target_amount = 0;
    std::int64_t quantity = 0;
    std::int64_t capacity = 0;
};

struct FeederRefillResult {
    json::Value domain;
    bool changed = false;
};

json::Value empty_feeder_refills_domain();
json::Value normalize_feeder_refills_domain(const json::Value& domain);
FeederRefillResult domain_with_refill(const json::Value& domain, const FeederRefill& fill);

// Overlays; a refusal may leave the payload partly rewritten, so callers
// discard it.
void apply_feeder_refills_to_connect(json::Value& payload, const json::Value& domain);
void apply_feeder_refills_to_me(json::Value& payload, const json::Value& domain);
void apply_feeder_refills_to_worlditems(json::Value& payload, const json::Value& domain);

}  // namespace brackmoor::server::state
