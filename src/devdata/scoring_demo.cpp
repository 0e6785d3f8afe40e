// Demo data of the scoring subsystem: an invented static scoring
// configuration and static animal bounds that load under their pins, and the
// five evidence pins (digests of fixed demo texts) the provenance registry
// needs.
#include <string>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

namespace {

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

constexpr int BASE_SPECIES = 59;  // 0..58
// The non-typical variants and their bases.
constexpr std::pair<int, int> EXTENDED[] = {{100, 0}, {101, 1}, {106, 6}};
// Marsh Stag of the catalogue seed (RED_DEER).
constexpr int DEMO_ETHICAL_STARTER_SPECIES = 3;
// The game's animal class 4 (waterfowl).
constexpr int CLASS_FOUR[] = {15, 16, 27, 28, 29, 47, 51};

// Pads on the left so that names sort in number order: 7 becomes "07" and 12 stays "12". Longer
// numbers pass through unchanged.
std::string two_digits(int id) {
    std::string text = std::to_string(id);
    if (text.size() < 2) text.insert(text.begin(), '0');
    return text;
}

// Keeps the first 8 hex digits of a SHA-256 digest, which is 32 bits, behind a "0x" prefix. The
// result depends only on the base id, so it is stable between runs.
std::string resource_hash(int base) {
    std::string hash = "0x";
    hash += crypto::sha256_hex("demo animal " + std::to_string(base), crypto::HexCase::lower).substr(0, 8);
    return hash;
}

std::string lower_digest(const std::string& text) { return crypto::sha256_hex(text, crypto::HexCase::lower); }

// Species 58 is tested before the remainder, since 58 % 4 = 2 would otherwise make it a
// "DemoHornScore". Extended species are looked up by their base and so share its scorer.
std::string scorer_of(int base) {
    if (base == 58) return "CoyoteScore";
    switch (base % 4) {
        case 0:
            return "DemoRackScore";
        case 1:
            return "DemoWeightScore";
        case 2:
            return "DemoHornScore";
        default:
            return "DemoBodyScore";
    }
}

// For a base species both arguments are equal. For an extended one the id gives the define and the
// higher maximum, while the base gives everything else. Row 100 with base 0 gets a minimum of
// 10.0, a maximum of 120.5 + 40.0 = 160.5 and a multiplier of 1.5.
Value species_row(int id, int base) {
    Object row{
        {"id", id},
        {"define", "DEMO_SPECIES_" + std::to_string(id)},
        {"species", "demo_family_" + two_digits(base)},
        {"scorer", scorer_of(base)},
        {"min_score", Value(10.0 + base)},
        {"max_score", Value(120.5 + 3.0 * base + (id >= 100 ? 40.0 : 0.0))},
        {"css_multiplier", Value(base % 3 == 0 ? 1.5 : 1.0)},
    };
    // Only rows whose base is a multiple of five have this key. In the others it is absent rather
    // than null, so the data covers both forms.
    if (base % 5 == 0) row.insert_or_assign("scale_factor", Value(0.75));
    return Value(std::move(row));
}

// Builds species rows, ammunition lists and base links from the same two constants, then derives
// the summary from the finished rows. A change to the species list therefore carries through to
// the counts.
std::string static_scoring_config() {
    Array species;
    for (int id = 0; id < BASE_SPECIES; ++id) species.push_back(species_row(id, id));
    for (const auto& [extended, base] : EXTENDED) species.push_back(species_row(extended, base));
    Array ethical;
    for (int base = 0; base < BASE_SPECIES; ++base) {
        Array items;
        // The starter cartridges (fitting the starter rifle) are permitted
        // for one species, so a demo hunt can take it ethically.
        if (base == DEMO_ETHICAL_STARTER_SPECIES) items.emplace_back(DEMO_STARTER_CARTRIDGES_ITEM_ID);
        // Each species has a block of ten ids to itself: base 3 gets 7030 to 7032 and base 58 gets
        // 7580 to 7582. The blocks don't overlap and stay below the shared 7999.
        for (int k = 0; k < 3; ++k) items.emplace_back(7000 + base * 10 + k);
        items.emplace_back(7999);  // a shared all-round cartridge
        ethical.push_back(Value(Object{{"base_species_id", base}, {"permitted_ammo_item_ids", Value(std::move(items))}}));
    }
    Array links;
    // The links come from the same table as the extended rows above, so each extended row has
    // exactly one link.
    for (const auto& [extended, base] : EXTENDED) {
        links.push_back(Value(Object{{"extended_species_id", extended}, {"base_species_id", base}}));
    }
    // Counts the rows for each scorer, extended species included. The 62 rows give 16 rack, 16
    // weight, 15 horn, 14 body and 1 coyote.
    Object family_counts;
    for (const auto& row : species) {
        const std::string& scorer = row.at("scorer").as_string();
        const Value* count = family_counts.find(scorer);
        // find gives null for a scorer not met before, which then starts at 1. The old count is
        // read before the insertion, so the pointer isn't used after the object has changed.
        family_counts.insert_or_assign(scorer, Value((count ? count->as_int64() : 0) + 1));
    }
    // Both sizes are taken now because the species and the family counts are moved into the
    // document below, and their sizes could not be relied on after that.
    const auto family_count = static_cast<std::int64_t>(family_counts.size());
    const auto species_count = static_cast<std::int64_t>(species.size());
    return json::to_document_json(Value(Object{
        {"schema", "brackmoor-veltane-static-scoring-config/v1"},
        {"provenance", Value(Object{
                           {"archive", "demo_scoring_tables.arc"},
                           {"catalogue", "demo_scoring_tables.tab"},
                           {"ethical_ammo_source", "demo_ethical_ammunition.json"},
                           {"catalogue_header", 3},
                           {"catalogue_entry_count", 412},
                           {"resource_offset", 65536},
                           {"resource_stored_size", 18231},
                           {"resource_flags", 0},
                           {"resource_hash", "0x5c0a1e07"},
                           {"resource_sha256", lower_digest("brackmoor demo scoring tables resource")},
                           {"ethical_ammo_sha256", lower_digest("brackmoor demo ethical ammunition source")},
                       })},
        {"species", Value(std::move(species))},
        {"ethical_ammo_by_base_species", Value(std::move(ethical))},
        {"extended_species_base_links", Value(std::move(links))},
        {"summary", Value(Object{{"scorer_family_count", family_count},
                                 {"scorer_family_counts", Value(std::move(family_counts))},
                                 {"species_config_count", species_count},
                                 {"ethical_base_species_count", BASE_SPECIES}})},
    }));
}

bool is_class_four(int base) {
    for (int id : CLASS_FOUR) {
        if (id == base) return true;
    }
    return false;
}

// Builds one row for each base species; the extended ones have none here. All figures follow from
// the base id, so the document is the same on every run.
std::string static_animal_bounds() {
    Array animals;
    std::int64_t canonical = 0;
    std::int64_t hashed = 0;
    for (int base = 0; base < BASE_SPECIES; ++base) {
        // Two bases in three count as found by name and the third as found by hash. Over 0 to 58
        // that makes 40 and 19, which add up to the 59 animals in the summary.
        const bool by_name = base % 3 != 2;
        (by_name ? canonical : hashed) += 1;
        // The maximum weights are multiples of these minimums, so they stay above them. Base 3
        // gives males 5.0 to 15.0 kg and females 4.5 to 11.25 kg.
        const double male_min = 2.0 + base;
        const double female_min = 1.5 + base;
        // The class token and the runtime class must agree. Species in the class four list get
        // "demo_waterfowl" and 4, and the rest get 1 + base % 3, which lies between 1 and 3 and so
        // can't collide with 4.
        animals.push_back(Value(Object{
            {"base_species_id", base},
            {"animal_type", "demo_animal_" + two_digits(base)},
            {"resource_archive", base < 30 ? "demo_animals_a.arc" : "demo_animals_b.arc"},
            {"resource_hash", resource_hash(base)},
            {"resource_sha256", lower_digest("demo animal resource " + std::to_string(base))},
            {"resolution", by_name ? "canonical_name" : "virtual_path_hash"},
            {"animal_class_token", is_class_four(base) ? "demo_waterfowl" : "demo_game_" + std::to_string(base % 7)},
            {"runtime_animal_class", is_class_four(base) ? 4 : 1 + base % 3},
            {"max_health", Value(100.0 + 2.5 * base)},
            {"critical_death_health_threshold", Value(12.5)},
            {"min_weight_male_kg", Value(male_min)},
            {"max_weight_male_kg", Value(male_min * 3.0)},
            {"max_weight_deviation_male_kg", Value(0.25)},
            {"min_weight_female_kg", Value(female_min)},
            {"max_weight_female_kg", Value(female_min * 2.5)},
            {"max_weight_deviation_female_kg", Value(0.2)},
            {"min_visual_scale", Value(0.85)},
            {"max_visual_scale", Value(1.15)},
            {"max_wound_time_seconds", Value(300)},
        }));
    }
    Object resolution_counts{{"canonical_name", canonical}, {"virtual_path_hash", hashed}};
    return json::to_document_json(Value(Object{
        {"schema", "brackmoor-veltane-static-animal-scoring-bounds/v1"},
        {"provenance", Value(Object{
                           {"catalogues", Value(Object{{"demo_animals_a.tab", 2},
                                                       {"demo_animals_b.tab", 2},
                                                       {"demo_animal_index.tab", 1}})},
                           {"catalogue_entry_count", 177},
                           {"animal_index_archive", "demo_animal_index.arc"},
                           {"animal_index_catalogue", "demo_animal_index.tab"},
                           {"animal_index_resource_hash", "0x0badf00d"},
                           {"animal_index_resource_sha256", lower_digest("brackmoor demo animal index")},
                       })},
        {"animals", Value(std::move(animals))},
        {"summary", Value(Object{{"base_animal_type_count", BASE_SPECIES},
                                 {"resolution_counts", Value(std::move(resolution_counts))}})},
    }));
}

// Pins are written in upper case, unlike the digests inside the two documents, which use
// lower_digest.
std::string demo_pin(const std::string& text) { return crypto::sha256_hex(text, crypto::HexCase::upper); }

}  // namespace

// Adds one heartbeat exchange to the corpus and registers a replay route for it. The writer has to
// store the exchange first, because the route needs the file name that add returns.
void add_scoring_flows(CorpusWriter& writer, DemoContext& context) {
    // The heartbeat answer as the game server gave it: no updates, no error.
    // The service answers every heartbeat in this form with its own updates.
    const std::string host = context.hosts.host(HostRole::game_server);
    // One variable serves the stored URL and both path arguments of the route, so they stay equal.
    const std::string path = "/json/vur-01-00/Quarn_GameClient/heartbeat";
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    const std::string file = writer.add({.sequence = 300,
                                         .method = "POST",
                                         .url = "https://" + host + path,
                                         .response_body = R"({"updates":[],"err":0})",
                                         .response_headers = headers,
                                         .request_body = std::string(R"({"events":[]})")});
    // The route points at the file just stored, under the writer's root, and repeats the headers
    // stored with it.
    context.corpus.replayed.push_back(DemoRoute{"POST", host, path, path, 200, headers, writer.root() / file,
                                                /*generated=*/true});
}

// Writes the two documents and sets five pins. Those pins are digests of the short label texts,
// not of the files written here, so editing a document leaves them alone, while changing one
// character of a label changes its pin.
void write_scoring_catalogues(DemoContext& context) {
    write_catalogue_file(context, "static-scoring-config.json", static_scoring_config());
    write_catalogue_file(context, "static-animal-scoring-bounds.json", static_animal_bounds());
    context.pins["css-scoring-policy"] = demo_pin("brackmoor demo CSS scoring policy v1");
    context.pins["animal-class-mapping"] = demo_pin("brackmoor demo animal class mapping v1");
    context.pins["supported-client-build"] = demo_pin("brackmoor demo supported client build v1");
    context.pins["runtime-rack-scale-evidence"] = demo_pin("brackmoor demo runtime rack-scale evidence v1");
    context.pins["generic-deer-selector-evidence"] = demo_pin("brackmoor demo generic deer selector evidence v1");
}

}  // namespace brackmoor::devdata
