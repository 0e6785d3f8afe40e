/*
 * Removes suppressed species, their populations and their mentions from two JSON documents, the
 * application document and the connect payload, by editing them in place. Both entry points go
 * section by section: validate, then erase or blank, and throw SpeciesSuppressionError on input
 * that breaks a rule. Absent sections are skipped. Because sections are edited in turn, a throw in
 * a later one leaves the earlier ones already changed. The two documents share the helpers for
 * lists, ids and lodge descriptions.
 */
#include "server/launch/species_suppression.hpp"

#include <set>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "shared/launch_catalog/checks.hpp"

namespace brackmoor::server::launch {

namespace {

using detail::has_exact_members;
using detail::integer_in;

constexpr std::int64_t MAX_SPECIES_ID = 2'147'483'647;
// Matched byte for byte at the end of a description, so a change in case or markup stops it from
// being cut.
constexpr std::string_view RARE_PREY_SUFFIX = "<br/><b>Rare Prey</b><br/>Werewolf";
// Pairs of reserve and population index; neither number identifies a population alone.
constexpr std::pair<std::int64_t, std::int64_t> SUPPRESSED_POPULATIONS[] = {{9, 810}, {11, 1010}};
// The smallest size at which index 50 exists. The blanking of ethical entries by index relies on
// it and has no bounds test of its own.
constexpr std::size_t MIN_ETHICAL_ENTRIES = 51;

[[noreturn]] void fail(const std::string& sentence) { throw SpeciesSuppressionError(sentence); }

// A missing member arrives as a null pointer and fails like an id out of range.
std::int64_t species_id_of(const json::Value* value) {
    const auto id = value ? integer_in(*value, 0, MAX_SPECIES_ID) : std::nullopt;
    if (!id) fail("species identity is invalid");
    return *id;
}

// Integers too large for 64 bits are accepted, and their sign is read from the digit text. So -1
// fails, while 9223372036854775808 passes. An empty array passes.
bool is_nonnegative_integer_array(const json::Value& value) {
    if (!value.is_array()) return false;
    for (const json::Value& item : value.as_array()) {
        if (!item.is_integer() || (item.is_int64() && item.as_int64() < 0) ||
            (item.is_big_integer() && item.as_big_integer().digits.starts_with('-'))) {
            return false;
        }
    }
    return true;
}

bool is_list(const json::Value& value) { return value.is_array() && value.as_array().size() <= MAX_SUPPRESSION_LIST; }

// Finds the names anywhere in the text and in any case, unlike is_seasonal_animal, which needs the
// whole name to match.
bool mentions_seasonal_species(std::string_view text) {
    const std::string folded = text::casefold(text);
    return folded.find("werewolf") != std::string::npos || folded.find("sasquatch") != std::string::npos;
}

// Every row needs an integer id, but only rows 1000 and 1001 are read further and must have a text
// description. The label opens the error sentence, so each caller reports under its own name.
void clean_lodge_descriptions(json::Array& rows, const std::string& label) {
    std::set<std::int64_t> seen;
    for (json::Value& row : rows) {
        if (!row.is_object()) fail(label + " is invalid");
        const json::Value* id = row.find("id");
        if (id == nullptr || !id->is_integer()) fail(label + " is invalid");
        // The is_int64 test guards as_int64: an id beyond 64 bits cannot be 1000 or 1001 and is
        // skipped.
        if (!id->is_int64() || (id->as_int64() != 1000 && id->as_int64() != 1001)) continue;
        // Reached for the two lodge ids only, so repeats of other ids go unnoticed.
        if (!seen.insert(id->as_int64()).second) fail(label + " is invalid");
        json::Value* description = row.find("description");
        if (description == nullptr || !description->is_string()) fail(label + " is invalid");
        std::string& text = description->as_string();
        // "Lodge<br/><b>Rare Prey</b><br/>Werewolf" becomes "Lodge". The text is a reference into
        // the row, so the cut changes the document.
        if (text.ends_with(RARE_PREY_SUFFIX)) text.resize(text.size() - RARE_PREY_SUFFIX.size());
        // Must follow the cut. A mention that remains is in a form the suffix does not cover, and
        // the row is refused instead of being passed on half cleaned.
        if (mentions_seasonal_species(text)) fail(label + " is invalid");
    }
}

// "Werewolf" matches, "werewolf den" does not.
bool is_seasonal_animal(std::string_view animal) {
    const std::string folded = text::casefold(animal);
    return folded == "werewolf" || folded == "sasquatch";
}

// Both numbers must come from the same pair: (9, 810) is suppressed, (9, 1010) is not.
bool is_suppressed_population(std::int64_t reserve, std::int64_t index) {
    for (const auto& [r, i] : SUPPRESSED_POPULATIONS) {
        if (r == reserve && i == index) return true;
    }
    return false;
}

// Accepts 1 to 64 printable ASCII characters, space included. The cast keeps bytes above 127 from
// turning negative where char is signed.
bool is_ascii_identity(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u >= 127) return false;
    }
    return true;
}

}  // namespace

bool is_suppressed_species_id(std::int64_t value) noexcept { return value == 31 || value == 50; }

// A value that is not a 64-bit integer gives false and does not throw.
bool is_suppressed_species_id(const json::Value& value) noexcept {
    return value.is_int64() && is_suppressed_species_id(value.as_int64());
}

// A section that is null is skipped like an absent one. The connect counterpart differs: there a
// null section is refused.
void apply_application_species_suppression(json::Value& document) {
    if (!document.is_object()) fail("application species projection is invalid");
    if (json::Value* species = document.find("species"); species != nullptr && !species->is_null()) {
        if (!is_list(*species)) fail("application species projection is invalid");
        std::set<std::int64_t> seen;
        for (const json::Value& row : species->as_array()) {
            if (!row.is_object()) fail("application species projection is invalid");
            const std::int64_t id = species_id_of(row.find("id"));
            if (!seen.insert(id).second) fail("application species projection is invalid");
            // Ammunition is optional, and null counts as absent.
            const json::Value* ammo = row.find("ethicalAmmo");
            if (ammo != nullptr && !ammo->is_null() && !is_nonnegative_integer_array(*ammo)) {
                fail("application species projection is invalid");
            }
        }
        // Runs only after the whole list has passed, so the at call finds an id in each row.
        std::erase_if(species->as_array(),
                      [](const json::Value& row) { return is_suppressed_species_id(row.at("id")); });
    }
    if (json::Value* reserves = document.find("reserves"); reserves != nullptr && !reserves->is_null()) {
        if (!is_list(*reserves)) fail("application reserve projection is invalid");
        std::set<std::int64_t> seen;
        for (json::Value& row : reserves->as_array()) {
            if (!row.is_object()) fail("application reserve projection is invalid");
            const json::Value* id = row.find("id");
            // Reserve ids start at 1, while species ids may be 0.
            const auto reserve_id = id ? integer_in(*id, 1, INT64_MAX) : std::nullopt;
            if (!reserve_id || !seen.insert(*reserve_id).second) fail("application reserve projection is invalid");
            json::Value* species = row.find("species");
            if (species == nullptr || !is_list(*species) || !is_nonnegative_integer_array(*species)) {
                fail("application reserve projection is invalid");
            }
            // Compared as decimal text because the items may exceed 64 bits.
            std::set<std::string> distinct;
            for (const json::Value& item : species->as_array()) {
                if (!distinct.insert(item.integer_text()).second) fail("application reserve projection is invalid");
                // The two suppressed ids are treated differently in a reserve: 50 is removed, 31
                // is an error. [4, 50, 12] becomes [4, 12], and [4, 31] throws.
                if (item.is_int64() && item.as_int64() == 31) fail("application reserve projection is invalid");
            }
            std::erase_if(species->as_array(),
                          [](const json::Value& item) { return item.is_int64() && item.as_int64() == 50; });
        }
    }
    if (json::Value* locations = document.find("locations"); locations != nullptr && !locations->is_null()) {
        if (!is_list(*locations)) fail("application location projection is invalid");
        clean_lodge_descriptions(locations->as_array(), "application location projection");
    }
}

void apply_connect_species_suppression(json::Value& payload) {
    if (!payload.is_object()) fail("connect species projection is invalid");
    if (json::Value* ethical = payload.find("ethical")) {
        // The upper limit and the minimum are both checked before any entry is touched.
        if (!is_list(*ethical) || ethical->as_array().size() < MIN_ETHICAL_ENTRIES) {
            fail("connect ethical projection is invalid");
        }
        for (const json::Value& entry : ethical->as_array()) {
            if (!is_nonnegative_integer_array(entry)) fail("connect ethical projection is invalid");
        }
        // Entries are found by position, with the species id as index. They are emptied and not
        // erased, since erasing one would shift every later species to a wrong index.
        for (std::int64_t id : SUPPRESSED_SPECIES_IDS)
            ethical->as_array()[static_cast<std::size_t>(id)] = json::Array{};
    }
    if (json::Value* licenses = payload.find("spawn_licenses")) {
        if (!is_list(*licenses)) fail("connect spawn-license projection is invalid");
        for (const json::Value& item : licenses->as_array()) {
            if (!integer_in(item, 0, 1)) fail("connect spawn-license projection is invalid");
        }
        for (std::int64_t id : SUPPRESSED_SPECIES_IDS) {
            // Also indexed by species id, but this list has no minimum length, so an id past its
            // end is skipped. With 40 entries, index 31 can be cleared and index 50 does not
            // exist.
            if (static_cast<std::size_t>(id) < licenses->as_array().size()) {
                licenses->as_array()[static_cast<std::size_t>(id)] = 0;
            }
        }
    }
    if (json::Value* species = payload.find("species")) {
        if (!is_list(*species)) fail("connect species projection is invalid");
        std::set<std::int64_t> seen;
        for (const json::Value& row : species->as_array()) {
            if (!row.is_object()) fail("connect species projection is invalid");
            // Rows in this payload carry the species id as variant_id, not id.
            const std::int64_t id = species_id_of(row.find("variant_id"));
            if (!seen.insert(id).second) fail("connect species projection is invalid");
        }
        std::erase_if(species->as_array(),
                      [](const json::Value& row) { return is_suppressed_species_id(row.at("variant_id")); });
    }
    if (json::Value* populations = payload.find("populations")) {
        if (!is_list(*populations)) fail("connect population projection is invalid");
        std::set<std::pair<std::int64_t, std::int64_t>> seen;
        for (const json::Value& row : populations->as_array()) {
            if (!row.is_object()) fail("connect population projection is invalid");
            const json::Value* reserve = row.find("reserve");
            const json::Value* index = row.find("index");
            const json::Value* animal = row.find("animal");
            const json::Value* license = row.find("spawn_license");
            // The order matters: each null test guards the dereference after it, and the emplace
            // comes last, once both numbers are known to fit 64 bits. Uniqueness is by pair, so
            // two reserves may share an index.
            if (reserve == nullptr || !reserve->is_int64() || index == nullptr || !integer_in(*index, 0, INT64_MAX) ||
                animal == nullptr || !animal->is_string() || animal->as_string().empty() || license == nullptr ||
                !integer_in(*license, 0, 1) || !seen.emplace(reserve->as_int64(), index->as_int64()).second) {
                fail("connect population projection is invalid");
            }
            // A seasonal animal outside the listed pairs would survive the erase below, so it is
            // refused here.
            if (is_seasonal_animal(animal->as_string()) &&
                !is_suppressed_population(reserve->as_int64(), index->as_int64())) {
                fail("connect population projection is invalid");
            }
        }
        // Goes by the pair alone; the animal's name plays no part in the removal.
        std::erase_if(populations->as_array(), [](const json::Value& row) {
            return is_suppressed_population(row.at("reserve").as_int64(), row.at("index").as_int64());
        });
    }
    if (json::Value* species_ammo = payload.find("species_ammo")) {
        if (!is_list(*species_ammo)) fail("connect species-ammunition projection is invalid");
        std::set<std::string> seen;
        for (const json::Value& row : species_ammo->as_array()) {
            if (!has_exact_members(row, {"ammo", "species_id"}))
                fail("connect species-ammunition projection is invalid");
            const json::Value& id = row.at("species_id");
            // Ids are text in this section and need not be decimal; uniqueness is by exact
            // spelling.
            if (!id.is_string() || !is_ascii_identity(id.as_string()) || !seen.insert(id.as_string()).second ||
                !is_nonnegative_integer_array(row.at("ammo"))) {
                fail("connect species-ammunition projection is invalid");
            }
        }
        // Compares with the text "50" because is_suppressed_species_id works on integers and would
        // give false for a string.
        std::erase_if(species_ammo->as_array(),
                      [](const json::Value& row) { return row.at("species_id").as_string() == "50"; });
    }
    if (json::Value* locations = payload.find("locations_descr")) {
        if (!is_list(*locations)) fail("connect location projection is invalid");
        clean_lodge_descriptions(locations->as_array(), "connect location projection");
    }
}

}  // namespace brackmoor::server::launch
