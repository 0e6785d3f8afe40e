/*
 * Fills the hunt part of the application's constructor arguments from the command-line options and
 * the operator's catalogue folder. compose_hunt copies the switches, then, if a folder is named,
 * reads the pins document once and hands it to three loaders that write into the same arguments. A
 * loader whose files are absent leaves its arguments untouched, so optional data is simply missing
 * rather than an error. The reward policy comes last because it builds on the scoring provenance
 * that the scoring loader sets. Refusals are thrown as CompositionError, which ends start-up.
 */
#include "server/composition/hunt_composition.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "server/app/app.hpp"
#include "server/composition/composition.hpp"
#include "shared/achievements_skills/achievements_symbol_catalog.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/scoring_pins.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/vessaline_reward_policy.hpp"

namespace brackmoor::server::composition {

namespace fs = std::filesystem;

namespace {

// Read limits in bytes: 1 << 20 is 1,048,576 (1 MiB) for the pins, and 64 << 20 is 67,108,864 (64
// MiB) for the seed.
constexpr std::size_t MAX_PINS_BYTES = 1u << 20;
constexpr std::size_t MAX_SEED_BYTES = 64u << 20;

constexpr const char* SCORING_CONFIG_FILE = "static-scoring-config.json";
constexpr const char* SCORING_BOUNDS_FILE = "static-animal-scoring-bounds.json";
constexpr const char* WEAPON_TABLE_FILE = "weapon-achievement-table.json";
constexpr const char* SEED_FILE = "catalogue-seed.json";

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// present and goes on to the loader instead of being taken for an absent optional file.
bool present(const fs::path& file) { return fs::exists(fs::symlink_status(file)); }

// Fails with "<file>: <sentence>" and nothing else.
[[noreturn]] void refuse(const std::string& file, const std::string& sentence) {
    // runtime_error keeps its own copy of the text, so the temporary string may end with this
    // statement.
    throw CompositionError((file + ": " + sentence).c_str());
}

// The parsed pins document, known to be a JSON object once construction succeeds; at() relies on
// that.
class Pins {
public:
    explicit Pins(const fs::path& file) {
        try {
            document_ = json::parse(files::read_guarded(file, {.max_bytes = MAX_PINS_BYTES}).bytes);
        } catch (const std::exception&) {
            refuse("pins.json", "pins are unavailable");
        }
        if (!document_.is_object()) refuse("pins.json", "pins are unavailable");
    }
    // Pins are checked only when asked for, so an entry no loader needs may be missing. A value
    // that is not a string is refused like a missing one, under the pin's own name; the text's
    // format is not checked here.
    std::string at(const char* name) const {
        const json::Value* value = document_.as_object().find(name);
        if (value == nullptr || !value->is_string()) refuse(name, "pin is missing");
        return value->as_string();
    }

private:
    json::Value document_;
};

// Loads the scoring configuration and the animal bounds as a pair: both files or neither.
void compose_scoring(const fs::path& folder, const Pins& pins, ConstructorArguments& arguments) {
    const bool config = present(folder / SCORING_CONFIG_FILE);
    const bool bounds = present(folder / SCORING_BOUNDS_FILE);
    if (!config && !bounds) return;
    // Names the absent half: with only the configuration present, the refusal is
    // "static-animal-scoring-bounds.json: file is missing".
    if (!config || !bounds) refuse(config ? SCORING_BOUNDS_FILE : SCORING_CONFIG_FILE, "file is missing");
    progression::ScoringPins scoring;
    // These lookups stay outside the try blocks below, so a missing pin is reported under its own
    // name, as in "supported-client-build: pin is missing", and not under a scoring file's.
    scoring.static_scoring_config_sha256 = pins.at(SCORING_CONFIG_FILE);
    scoring.static_animal_scoring_bounds_sha256 = pins.at(SCORING_BOUNDS_FILE);
    scoring.css_scoring_policy_sha256 = pins.at("css-scoring-policy");
    scoring.animal_class_mapping_artifact_sha256 = pins.at("animal-class-mapping");
    scoring.supported_client_build_sha256 = pins.at("supported-client-build");
    scoring.runtime_rack_scale_evidence_sha256 = pins.at("runtime-rack-scale-evidence");
    scoring.generic_deer_selector_evidence_sha256 = pins.at("generic-deer-selector-evidence");
    try {
        arguments.scoring_config = std::make_shared<const progression::StaticScoringConfig>(
            progression::load_static_scoring_config(folder / SCORING_CONFIG_FILE, scoring)
                .with_css_policy(scoring.css_scoring_policy_sha256));
    } catch (const std::exception& error) {
        refuse(SCORING_CONFIG_FILE, error.what());
    }
    try {
        arguments.animal_scoring_bounds = std::make_shared<const progression::StaticAnimalScoringBounds>(
            progression::load_static_animal_scoring_bounds(folder / SCORING_BOUNDS_FILE, scoring));
    } catch (const std::exception& error) {
        refuse(SCORING_BOUNDS_FILE, error.what());
    }
    try {
        // Set last, after both files have loaded; compose_hunt takes a non-null value as proof
        // that the pinned scoring data is there.
        arguments.scoring_provenance = std::make_shared<const progression::ScoringProvenanceRegistry>(scoring);
    } catch (const std::exception& error) {
        refuse("css-scoring-policy", error.what());
    }
}

void compose_seed_names(const fs::path& folder, const Pins& pins, ConstructorArguments& arguments) {
    const fs::path file = folder / SEED_FILE;
    if (!present(file)) return;
    json::Value seed;
    try {
        const files::ReadResult read = files::read_guarded(file, {.max_bytes = MAX_SEED_BYTES});
        // The digest is taken over the same bytes that are parsed below, so a file replaced after
        // the read cannot slip past its pin. The digest is written in upper-case hex.
        if (!crypto::constant_time_equal(crypto::sha256_hex(read.bytes, crypto::HexCase::upper), pins.at(SEED_FILE))) {
            refuse(SEED_FILE, "file does not match its pin");
        }
        seed = json::parse(read.bytes);
    } catch (const CompositionError&) {
        // CompositionError is itself a std::exception, so this handler must come first; otherwise
        // a pin mismatch or missing pin would be reported as an unreadable seed.
        throw;
    } catch (const std::exception&) {
        refuse(SEED_FILE, "catalogue seed is unreadable");
    }
    try {
        arguments.feed_name_catalog =
            std::make_shared<const progression::FeedNameCatalog>(progression::FeedNameCatalog::from_seed(seed));
    } catch (const std::exception& error) {
        refuse(SEED_FILE, error.what());
    }
    // Points into seed, which must outlive the call below. A seed without "species" yields a
    // default JSON value instead.
    const json::Value* species = seed.is_object() ? seed.as_object().find("species") : nullptr;
    auto table = std::make_shared<progression::SpeciesSymbolTable>(
        progression::species_symbol_table(species != nullptr ? *species : json::Value()));
    // An empty table counts as absent.
    if (!table->empty()) arguments.species_symbol_table = std::move(table);
}

void compose_weapon_table(const fs::path& folder, const Pins& pins, ConstructorArguments& arguments) {
    const fs::path file = folder / WEAPON_TABLE_FILE;
    if (!present(file)) return;
    try {
        // The pin is looked up inside the try, hence the separate rethrow that keeps its refusal
        // from being wrapped under the table's file name.
        arguments.weapon_achievement_table = std::make_shared<const progression::WeaponAchievementTable>(
            progression::load_weapon_achievement_table(file, pins.at(WEAPON_TABLE_FILE)));
    } catch (const CompositionError&) {
        throw;
    } catch (const std::exception& error) {
        refuse(WEAPON_TABLE_FILE, error.what());
    }
}

}  // namespace

// CLI11 binds each option to the field by reference, so options must outlive the parsing of the
// command line.
void add_hunt_options(CLI::App& app, HuntOptions& options) {
    app.add_flag("--statistics-enabled", options.statistics_enabled,
                 "Statistics in connect, the heartbeat's credits and the testing reads");
    app.add_flag("--skills-enabled", options.skills_enabled,
                 "Skills in connect, the heartbeat's credits and the testing reads");
    app.add_flag("--achievements-enabled", options.achievements_enabled,
                 "Achievements in connect, the heartbeat's credits and the testing reads");
    app.add_flag("--enable-community-score-projection", options.enable_community_score_projection,
                 "Show a locally reconstructed harvest score (needs the static scoring files)");
    app.add_flag("--enable-authoritative-harvest-score", options.enable_authoritative_harvest_score,
                 "Present projected harvest scores in the captured wire form and record trophy scores");
    app.add_option("--vessaline-harvest-reward-policy", options.vessaline_harvest_reward_policy,
                   "Pay verified projected harvests in EM under this policy VERSION "
                   "(needs the pinned scoring files and the score projection)");
}

void compose_hunt(const HuntOptions& options, const std::string& catalogues_option, const std::string& pins_file,
                  ConstructorArguments& arguments) {
    arguments.statistics_enabled = options.statistics_enabled;
    arguments.skills_enabled = options.skills_enabled;
    arguments.achievements_enabled = options.achievements_enabled;
    arguments.enable_community_score_projection = options.enable_community_score_projection;
    arguments.enable_authoritative_harvest_score = options.enable_authoritative_harvest_score;
    if (!catalogues_option.empty()) {
        const fs::path catalogues(catalogues_option);
        // An explicit pins file wins over pins.json in the folder. The pins are read before any
        // catalogue file is looked for, so unreadable pins stop start-up even if the folder holds
        // none of those files.
        const Pins pins(pins_file.empty() ? catalogues / "pins.json" : fs::path(pins_file));
        compose_scoring(catalogues, pins, arguments);
        compose_seed_names(catalogues, pins, arguments);
        compose_weapon_table(catalogues, pins, arguments);
    }
    if (options.vessaline_harvest_reward_policy.empty()) return;
    // Null when no folder was named or it lacks the scoring pair; a policy requested then is
    // refused rather than ignored.
    if (!arguments.scoring_provenance) {
        throw CompositionError("vessaline harvest reward policy requires the pinned static scoring configuration");
    }
    try {
        arguments.vessaline_harvest_reward_policy = std::make_shared<const progression::VessalineHarvestRewardPolicy>(
            progression::load_vessaline_harvest_reward_policy(json::Value(options.vessaline_harvest_reward_policy),
                                                              arguments.scoring_provenance));
    } catch (const std::exception&) {
        // Replaces the loader's own message with a fixed sentence, whatever the cause.
        throw CompositionError("vessaline harvest reward policy version is unsupported");
    }
}

}  // namespace brackmoor::server::composition
