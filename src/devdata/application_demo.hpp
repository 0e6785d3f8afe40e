// The captured Application document of the demo corpus (POST on the API host,
// /v1/Application/application): the store catalogue that the launcher web
// site reads, with the species, reserves and lodge locations the launch
// artifacts are bound to. Invented here; one source for every subsystem that
// reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::devdata {

inline constexpr std::string_view DEMO_APPLICATION_PATH = "/v1/Application/application";

// Lodge locations of the demo Application document.
inline constexpr std::int64_t DEMO_BASE_LODGE_ID = 100;           // reserve 1, the captured connect's lodge
inline constexpr std::int64_t DEMO_CAPTURED_LODGE_ID = 101;       // reserve 1, no usable static facing
inline constexpr std::int64_t DEMO_HOLLOW_LODGE_ID = 1000;        // reserve 9
inline constexpr std::int64_t DEMO_GLEN_EXCLUDED_LODGE_ID = 901;  // reserve 9, no usable static facing
inline constexpr std::int64_t DEMO_GLEN_LODGE_ID = 1001;          // reserve 11
inline constexpr std::int64_t DEMO_CRAG_LODGE_ID = 1200;          // reserve 12

// Store rows of the demo catalogue.
inline constexpr std::int64_t DEMO_TENT_ITEM_ID = 135;
// The starter kit's rifle and cartridges (their captured defines and fits)
// and one more counted ammunition fitting that rifle on both sides, which a
// fresh account's connect shows at the hunt ammunition floor.
inline constexpr std::int64_t DEMO_STARTER_RIFLE_ITEM_ID = 5;
inline constexpr std::int64_t DEMO_STARTER_CARTRIDGES_ITEM_ID = 10;
inline constexpr std::int64_t DEMO_STARTER_EXTRA_AMMO_ITEM_ID = 11;
inline constexpr std::int64_t DEMO_RIFLE_ITEM_ID = 2101;
inline constexpr std::int64_t DEMO_SOFT_AMMO_ITEM_ID = 2102;
inline constexpr std::int64_t DEMO_TIPPED_AMMO_ITEM_ID = 2103;  // fits the rifle on its own side only
inline constexpr std::int64_t DEMO_SCOPE_ITEM_ID = 2301;        // discounted by 25 percent
inline constexpr std::int64_t DEMO_DISCOUNTED_PRICE = 250;
inline constexpr std::int64_t DEMO_PLACEHOLDER_PRICE_ITEM_ID = 2405;
inline constexpr std::int64_t DEMO_BARREL_ITEM_ID = 2601;
inline constexpr std::int64_t DEMO_BAIT_ITEM_ID = 2602;
inline constexpr std::int64_t DEMO_BUNDLE_ONLY_ITEM_ID = 2701;
inline constexpr std::int64_t DEMO_ADMIN_ITEM_ID = 3001;        // in the seed, administrator-only
inline constexpr std::int64_t DEMO_ADDED_ADMIN_ITEM_ID = 3002;  // added by the entitlement overlay
inline constexpr std::int64_t DEMO_STARTER_BUNDLE_ID = 5001;
inline constexpr std::int64_t DEMO_CLOTHING_BUNDLE_ID = 5002;   // replaced by the store bundle overlay
inline constexpr std::int64_t DEMO_ADDED_BUNDLE_ID = 5004;      // added by the store bundle overlay

// The document as decoded (members in captured order). It is also the
// catalogue seed: the store rows, bundles, species, collectables and ranks.
brackmoor::json::Value demo_application_document();
// Its exact captured bytes.
std::string demo_application_body();
// The same data as the catalogue seed file (sorted keys, indented).
std::string demo_catalogue_seed_bytes();

}  // namespace brackmoor::devdata
