// The operator's catalogue files: the launch stores, the new-account
// testing policy, the purchase catalogue with its overlays and native
// definitions, the placeable catalogue and the reviewed-replay pins, each
// read from one folder under the names brackmoor-demo-data writes and each
// checked against the one pins file, which is read once. A file that is
// present is composed; a present file without its pin, a pin without its
// file, or any loader refusal stops start-up with the file's name and the
// fixed sentence.
#pragma once

#include <optional>
#include <string>

#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server {
class ContractStore;
struct ConstructorArguments;
}  // namespace brackmoor::server

namespace brackmoor::server::composition {

// The names of the folder's files and named pins.
inline constexpr const char* PINS_FILE = "pins.json";
inline constexpr const char* LAUNCHER_CATALOG_FILES[] = {"launcher-catalog.v3.json", "launcher-catalog.v2.json",
                                                         "launcher-catalog.v1.json"};
inline constexpr const char* EXPEDITION_VARIANTS_FILE = "expedition-variants.json";
inline constexpr const char* CAPTURED_POPULATIONS_FILE = "captured-reserve-populations.json";
inline constexpr const char* LODGE_EVIDENCE_FILE = "lodge-direction-evidence.json";
inline constexpr const char* COMMUNITY_POLICY_FILE = "community-reserve-policy.json";
inline constexpr const char* TESTING_POLICY_FILE = "new-account-testing-policy.json";
inline constexpr const char* CATALOGUE_SEED_FILE = "catalogue-seed.json";
inline constexpr const char* ADMIN_ENTITLEMENTS_FILE = "admin-entitlements.json";
inline constexpr const char* STORE_BUNDLE_OVERLAY_FILE = "store-bundle-overlay.json";
inline constexpr const char* NATIVE_DEFINITIONS_FILE = "native-inventory-definitions.json";
inline constexpr const char* PLACEABLE_INVENTORY_FILE = "placeable-inventory.json";
inline constexpr const char* PLACEABLE_LOCALE_FILE = "placeable-locale.json";
inline constexpr const char* PLACEABLE_APPLICATION_FILE = "placeable-application.json";
inline constexpr const char* REVIEWED_REPLAYS_FILE = "reviewed-replays.json";
inline constexpr const char* TESTING_POLICY_PIN = "new-account-testing-policy";
inline constexpr const char* WEBGUI_BUNDLE_PIN = "native-profile-webgui-bundle";
inline constexpr const char* INVENTORY_CATALOGUE_PIN = "native-profile-inventory-catalogue";
inline constexpr const char* PLACEABLE_CATALOGUE_PIN = "placeable-catalogue";

struct CatalogueOptions {
    std::string catalogues;        // --catalogues DIR: every collaborator whose file is there
    std::string pins;              // --pins FILE; default DIR/pins.json
    std::string launcher_catalog;  // --launcher-catalog FILE; alone: the stores beside it
};

// Loads what the options name into `arguments`, in dependency order: the
// launcher catalogue, variants, populations, lodge evidence and community
// policy; the testing policy bound over the contracts; the seed, its two
// overlays, the purchase catalogue, the native definitions; the placeable
// catalogue; the reviewed-replay pins. Gives the bound policy's reference
// for the account repository, which must open after this. Every refusal is
// CompositionError; nothing is stored in `arguments` before all has loaded.
std::optional<state::AccountSeedPolicyReference> compose_catalogues(const CatalogueOptions& options,
                                                                    const ContractStore& contracts,
                                                                    ConstructorArguments& arguments);

}  // namespace brackmoor::server::composition
