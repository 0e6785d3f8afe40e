// A composed set of heartbeat collaborators over a real gameplay-state file
// in a temp folder, the demo scoring files and a real telemetry cache.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/gameplay/gameplay_services.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/harvest_score_presentation.hpp"
#include "server/progression/harvest_telemetry.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

namespace gp = server::gameplay;
namespace pr = server::progression;

// Both ids are 40 lower-case hexadecimal digits. The shape matters, because a harvest sent under
// "not-a-session" is rejected.
inline const std::string SESSION = "0123456789abcdef0123456789abcdef01234567";
inline const std::string OTHER_SESSION = "fedcba9876543210fedcba9876543210fedcba98";

// Demo species 12 takes ammunition 7120..7122; 7000 belongs to species 0.
inline constexpr std::int64_t SPECIES = 12;
// These two constants decide the verdict in the harvest tests: a shot at SPECIES with the first
// can be verified, one with the second disqualifies the kill.
inline constexpr std::int64_t PERMITTED_AMMO = 7120;
inline constexpr std::int64_t FORBIDDEN_AMMO = 7000;
inline constexpr std::int64_t WEAPON = 77;

// The scoring inputs that all fixtures share. They are handed out as const, so one test cannot
// change them for the next.
struct ScoringFiles {
    pr::StaticScoringConfig config;
    pr::StaticAnimalScoringBounds bounds;
    std::shared_ptr<const pr::ScoringProvenanceRegistry> registry;
    // Built from registry, so it has to stay declared after it: members are initialised in
    // declaration order, and the other way round the policy would receive a pointer that is not
    // yet set.
    pr::VessalineHarvestRewardPolicy policy{pr::VESSALINE_HARVEST_REWARD_POLICY_VERSION, registry};
    // Loads the files on the first call and returns the same object from then on, so building many
    // fixtures reads them only once. The policy is not in the list below; it comes from its
    // default initialiser.
    static const ScoringFiles& get() {
        static const ScoringFiles files{
            pr::load_static_scoring_config(DemoScoringFiles::get().config_path()),
            pr::load_static_animal_scoring_bounds(DemoScoringFiles::get().bounds_path()),
            std::make_shared<const pr::ScoringProvenanceRegistry>(DemoScoringFiles::get().pins())};
        return files;
    }
};

// Owns everything that services points to. Those are raw pointers to members, and the feed
// callback captures this, so a fixture must stay where it was built and services must not be used
// after it is gone.
class GameplayFixture {
public:
    // Members are initialised before this body runs, so dir already exists when open_state puts
    // the state file in it. The switches default to all on.
    explicit GameplayFixture(gp::GameplaySwitches switches = {true, true, true, true, true}) {
        open_state();
        services.switches = switches;
        services.feed_names = &names;
        services.scoring = &ScoringFiles::get().config;
        services.scoring_bounds = &ScoringFiles::get().bounds;
        services.provenance = ScoringFiles::get().registry.get();
        services.reward_policy = &ScoringFiles::get().policy;
        services.presentation = &presentation;
        services.telemetry = telemetry.get();
        services.diagnostics = &diagnostics;
        // Feed lines are collected in feed with their session instead of being sent, so a test can
        // look at them afterwards.
        services.queue_feed_message = [this](const std::string& session, json::Value line) {
            feed.emplace_back(session, std::move(line));
        };
    }

    // A restart: the document is read again from its file, and everything
    // in memory (telemetry, progress, diagnostics) starts empty.
    void restart() {
        // Ends the old state first. The assignment in open_state alone would construct the new one
        // on the same file while the old one still existed.
        state.reset();
        open_state();
        telemetry = std::make_shared<pr::HarvestTelemetryCache>();
        // services keeps a raw pointer, so it has to be pointed at the new cache; the old one is
        // destroyed by the assignment above.
        services.telemetry = telemetry.get();
        sessions = std::make_unique<gp::GameplaySessions>();
    }

    // Path and account key are the same each time, which is what lets a restart find the document
    // written before it.
    void open_state() {
        state = std::make_unique<server::state::GameplayState>(dir / "state.json", std::string(64, 'A'));
        state->acquire_ownership();
    }

    // Keys join a reason and its detail with a slash, as in
    // "harvest.unverifiable/no_animal_telemetry".
    bool refused(const std::string& key) const { return diagnostics.refusal_counts().contains(key); }

    // Declared first and therefore destroyed last, after the state that has its file in this
    // folder.
    TempDir dir;
    std::unique_ptr<server::state::GameplayState> state;
    std::shared_ptr<pr::HarvestTelemetryCache> telemetry = std::make_shared<pr::HarvestTelemetryCache>();
    pr::ProgressionDiagnostics diagnostics;
    // The first map names species and the second ammunition.
    pr::FeedNameCatalog names{{{SPECIES, "Demo  Elk"}, {50, "Werewolf"}}, {{FORBIDDEN_AMMO, "Demo Slug"}}};
    pr::HarvestScorePresentationCatalog presentation;
    std::unique_ptr<gp::GameplaySessions> sessions = std::make_unique<gp::GameplaySessions>();
    std::vector<std::pair<std::string, json::Value>> feed;
    gp::GameplayServices services;
};

// Telemetry events in their strict captured shapes, with the members these
// suites vary.
inline json::Value observation(std::int64_t individual, std::int64_t species, std::int64_t grams = 250000) {
    json::Value event = event7(species, 1, grams, std::nullopt, individual);
    event.at("texture") = json::Value(4);
    return event;
}

// Takes ammunition before weapon, whereas world_shot takes the weapon first. Both are plain
// integers, so swapped arguments compile without a warning.
inline json::Value shot(std::int64_t individual, std::int64_t shot_id, std::int64_t ammunition,
                        std::int64_t weapon = WEAPON, std::int64_t distance = 4520) {
    json::Value event = event1(individual, shot_id, distance);
    event.at("ammunition_id") = json::Value(ammunition);
    event.at("weapon_id") = json::Value(weapon);
    return event;
}

inline json::Value world_shot(std::int64_t shot_id, std::int64_t weapon = WEAPON,
                              std::int64_t ammunition = PERMITTED_AMMO) {
    json::Value event = event21(shot_id);
    event.at("weapon_id") = json::Value(weapon);
    event.at("ammunition_id") = json::Value(ammunition);
    return event;
}

inline json::Value harvest_event(std::int64_t individual, std::int64_t extended_species) {
    return event3(individual, extended_species);
}

// Carries only the event kind and the individual, for kinds that need no further members.
inline json::Value sighting(std::int64_t kind, std::int64_t individual) {
    return json::Object{{"event", kind}, {"individual", individual}};
}

}  // namespace brackmoor::testing
