// Synthetic store data shared by the store tests: a small catalogue seed
// covering each kind of row, and files written with their pins.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// Weapon 12 fits ammunition 15 and scope 60; ammunition 40 names the weapon
// on its own side only; ammunition 41 is not counted. Non-ASCII names and
// the numbers 0.5 and 1e-05 exercise the canonical form.
inline const char* const STORE_SEED = R"json({
  "items": [
    {"id": 12, "define": "RIFLE_A", "name": "Fusil à verrou", "description": "", "type": 1, "cat": 1,
     "price": 1000, "silver_price": null, "group": 4, "image": "rifle.png",
     "inventory": {"slots": [0, 1, 2, "x", 2.0], "weight": 3, "capacity": 5},
     "fit": {"3": [{"id": 15}], "2": [{"id": 60}]}},
    {"id": 15, "define": "AMMO_A", "name": "Ammo A", "description": "soft", "type": 3, "cat": 3, "price": 40,
     "silver_price": 4, "units": {"count": 20, "name": "rounds"}, "fit": {"1": [{"id": 12}]},
     "inventory": {"slots": [0, 3]}},
    {"id": 40, "define": "AMMO_B", "name": "Ammo B", "description": "", "type": 3, "cat": 3, "price": 0.5,
     "units": 10, "fit": {"1": [{"id": 12}]}},
    {"id": 41, "define": "AMMO_N", "name": "Ammo N", "description": "", "type": 3, "cat": 3, "price": 1e-05,
     "units": null, "fit": {"1": [{"id": 12}]}},
    {"id": 60, "define": "SCOPE_A", "name": "Scope 🦌", "description": "", "type": 2, "cat": 2, "price": 250,
     "variationname": "Matte"},
    {"id": 746, "define": "TROPHY_LODGE_CLASSY", "name": "Lodge", "description": "", "type": 40, "price": 5000,
     "inventory": {"slots": []}},
    {"id": 747, "define": "TROPHY_LODGE_RUSTIC", "name": "Not a lodge id", "description": "", "type": 40,
     "price": 10},
    {"id": 70, "define": "JACKET", "name": "Jacket", "description": "", "type": 7, "client_type": 7, "cat": 5,
     "price": 100, "inventory": {"slots": [0, 1, 18]}, "extra": {"arm_type": 0}},
    {"id": 71, "define": "TROUSERS", "name": "Trousers", "description": "", "type": 8, "client_type": 8, "cat": 5,
     "price": 100, "inventory": {"slots": [0, 1, 19]}},
    {"id": 72, "define": "BOOTS", "name": "Boots", "description": "", "type": 9, "client_type": 9, "cat": 5,
     "price": 100, "inventory": {"slots": [0, 1, 20]}},
    {"id": 73, "define": "GLOVES", "name": "Gloves", "description": "", "type": 10, "client_type": 10, "cat": 5,
     "price": 100, "inventory": {"slots": [0, 1, 21]}},
    {"id": 74, "define": "CAP", "name": "Cap", "description": "", "type": 11, "client_type": 11, "cat": 5,
     "price": 0.0, "silver_price": 0, "inventory": {"slots": [0, 1, 22]}},
    {"id": 956, "define": "ELECTRONIC_CALLER_LYNX_USB", "name": "Lynx", "description": "", "type": 39,
     "client_type": 43, "cat": 4, "price": 150, "inventory": {"slots": [0, 6]}},
    {"id": 80, "define": "BOOST_A", "name": "Boost", "description": "", "type": 30, "client_type": 30, "cat": 9,
     "price": 120, "ownMultiple": true, "extra": {"duration": 60},
     "subcat": {"id": 1, "name": "Boosts", "define": "BOOSTS"},
     "inventory": {"slots": [0, 7], "weight": 0, "capacity": 0, "inbackpack": true, "slotUnlock": null}},
    {"id": 81, "define": "SERVICE_A", "name": "Service", "description": "", "type": 45, "price": 10},
    {"id": 82, "define": "DECOY", "name": "Decoy", "description": "", "type": 20, "price": 80, "notbuyable": "yes"},
    {"id": 83, "define": "TENT", "name": "Tent", "description": "", "type": 12, "client_type": "12",
     "price": 600, "inventory": {"slots": [23, 5]}},
    {"id": 90, "define": "CAP_GOLD", "name": "Gold Cap", "description": "", "type": 11, "client_type": 11,
     "cat": 5, "price": 5, "inventory": {"slots": [0, 1, 22]}},
    {"id": "91", "define": "SKIPPED_TEXT_ID"},
    {"id": true, "define": "SKIPPED_BOOL_ID"},
    "not a row"
  ],
  "bundles": [
    {"id": 500, "define": "STARTER", "name": "Starter", "price": 1100, "items": [12, 15, 15, 82]},
    {"id": 501, "define": "CLOTHING", "name": "Clothing", "price": 150, "items": [70, 71]},
    {"id": 502, "define": "TWO_RIFLES", "name": "Two rifles", "price": 1500, "items": [12, 12]},
    {"id": 503, "define": "UNKNOWN", "name": "Unknown", "price": 5, "items": [999]},
    {"id": 504, "define": "SERVICE", "name": "Service", "price": 5, "items": [81]},
    {"id": 505, "define": "ADMIN", "name": "Admin", "price": 5, "items": [90]},
    {"id": 506, "define": "EMPTY", "name": "Empty", "price": 5, "items": []},
    {"id": 507, "define": "PRICEY", "name": "Pricey", "price": 1000000001, "items": [15]},
    {"id": 508, "name": "No define", "price": 5, "items": [15]},
    "not a row"
  ],
  "species": [{"id": 3, "define": "MARSH_STAG", "name": "Cerf des marais"}],
  "collectables": [{"id": 1, "define": "ANTLER_SHED", "name": "Bois de chute"}],
  "ranks": {"hunting": {"id": 1, "ranks": [{"id": 11, "value": "animal.MARSH_STAG.ethical_kills"}]}},
  "reserves": [{"id": 1, "name": "Not bound"}]
})json";

// Parses the literal afresh on each call and returns the tree by value, so a test may edit its
// copy without disturbing another. A slip in the JSON text gets past the compiler and shows only
// when this runs. Rows refer to each other by number, so changing an item's id or price also
// changes what the bundles mean: bundle 500 holds 12, 15, 15 and 82, which cost 1000 + 40 + 40 +
// 80 = 1160 singly against its price of 1100, while bundle 503 needs 999 to stay an id that no
// item has.
inline json::Value store_seed() { return json::parse(STORE_SEED); }

// The three placeable sources of the demo data's `catalogues` folder under
// the pins of its pins.json.
inline server::store::PlaceableCatalogueSources demo_placeable_sources(const std::filesystem::path& catalogues,
                                                                        const json::Value& pins) {
    // Looks up one pin by its key in pins.json. Three keys are the names of the files beside them;
    // "placeable-catalogue" has no extension because it pins the catalogue as a whole and not a
    // file. The lambda holds pins by reference, which is fine as it is used only within this call.
    // Nothing is opened or hashed here: paths and pins are merely paired, so a pin set against the
    // wrong path would not show until the sources are loaded. The designated initialisers below
    // must keep the order in which the struct declares its fields.
    auto pin = [&](const char* name) { return pins.at(name).as_string(); };
    return {
        .inventory_path = catalogues / "placeable-inventory.json",
        .inventory_sha256 = pin("placeable-inventory.json"),
        .locale_path = catalogues / "placeable-locale.json",
        .locale_sha256 = pin("placeable-locale.json"),
        .application_path = catalogues / "placeable-application.json",
        .application_sha256 = pin("placeable-application.json"),
        .expected_catalogue_sha256 = pin("placeable-catalogue"),
    };
}

// Files in a temporary folder.
class FileSet {
public:
    // Puts the bytes under the temporary folder and hands back the full path, ready to pass to the
    // code under test. Writing the same name again replaces the earlier content. If the name
    // includes a subfolder, that folder must exist already, since opening an ofstream creates no
    // folders. The method can be const because only the disk changes, not dir_.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const std::filesystem::path path = dir_ / name;
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file before the path is returned. Binary mode keeps a newline as one byte on
        // Windows too; otherwise the file's length and SHA-256 would differ from those of the
        // bytes passed in. Truncation means that 3 bytes written over 10 leave a file of 3.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    // Use the result only while this FileSet lives; copy the path if it has to last longer.
    const std::filesystem::path& root() const { return dir_.path(); }
    // Builds a path and neither creates nor checks anything, so it can also name a file that is
    // meant to be absent. For a name already passed to write it gives the same path that write
    // returned.
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    // The folder is tied to this member, so a test should keep the FileSet in scope for as long as
    // it uses the paths taken from it.
    TempDir dir_;
};

}  // namespace brackmoor::testing
