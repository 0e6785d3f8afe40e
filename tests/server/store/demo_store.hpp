// The demo data's purchase catalogue (both overlays merged) and native
// authority, loaded through the real loaders under the pins of pins.json.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/json/reader.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/store_bundle_overlay.hpp"
#include "support/file_helpers.hpp"

namespace brackmoor::testing {

// The authority is loaded against this same catalogue, so keep the two together as a pair. Both
// are shared and read-only.
struct DemoStore {
    std::shared_ptr<const server::store::PurchaseCatalog> catalog;
    std::shared_ptr<const server::store::NativeInventoryDefinitionAuthority> authority;
};

// The order matters: pins come first because the loaders take them, then the seed, the two
// overlays, the catalogue merged from them, and last the authority, which needs the finished
// catalogue.
inline DemoStore load_demo_store(const std::filesystem::path& catalogues) {
    const json::Value pins = json::parse(read_guarded_bytes(catalogues / "pins.json"));
    // Returns a copy of the pin text, looked up by file name.
    const auto pin = [&](const char* name) { return pins.at(name).as_string(); };
    // Read once and passed to each loader as well as to the parser, so all of them work from the
    // same bytes.
    const std::string seed_bytes = read_guarded_bytes(catalogues / "catalogue-seed.json");
    const auto admin = server::accounts::load_admin_entitlement_catalog(catalogues / "admin-entitlements.json",
                                                                        pin("admin-entitlements.json"), seed_bytes);
    const auto overlay = server::store::load_store_bundle_overlay(catalogues / "store-bundle-overlay.json",
                                                                  pin("store-bundle-overlay.json"), seed_bytes);
    auto catalog = std::make_shared<const server::store::PurchaseCatalog>(
        server::store::PurchaseCatalog::from_seed(json::parse(seed_bytes), &admin, &overlay));
    auto authority = std::make_shared<const server::store::NativeInventoryDefinitionAuthority>(
        server::store::load_native_inventory_definition_authority(catalogues / "native-inventory-definitions.json",
                                                                  pin("native-inventory-definitions.json"), *catalog,
                                                                  seed_bytes));
    // The pointers are moved only now, since loading the authority still dereferenced the
    // catalogue.
    return {std::move(catalog), std::move(authority)};
}

}  // namespace brackmoor::testing
