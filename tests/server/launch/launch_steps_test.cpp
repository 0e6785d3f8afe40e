// End to end on the demo data: the corpus and every launch artifact loaded
// from real files with the pins of pins.json, the construction checks, then
// each catalogue selection applied to the captured connect body.
#include "server/launch/launch_steps.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/app/contracts.hpp"
#include "server/launch/species_suppression.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::launch {
namespace {

using brackmoor::testing::read_guarded_bytes;

// Loads every artifact once per test through the real loaders. Tests then copy the parsed connect
// body or the binding inputs and change one thing, so the loaded members stay as they were read.
class LaunchSteps : public ::testing::Test {
protected:
    LaunchSteps()
        : corpus_(devdata::write_demo_corpus(dir_ / "demo")),
          contracts_(ContractStore::load(corpus_.root)),
          pins_(json::parse(read_guarded_bytes(corpus_.catalogues / "pins.json"))),
          catalog_(load_launcher_catalog(path("launcher-catalog.v3.json"))),
          variants_(load_expedition_variants(path("expedition-variants.json"))),
          populations_(load_captured_reserve_populations(path("captured-reserve-populations.json"),
                                                         pin("captured-reserve-populations.json"))),
          evidence_(load_lodge_direction_evidence(path("lodge-direction-evidence.json"),
                                                  pin("lodge-direction-evidence.json"))),
          community_(load_community_reserve_test_policy(path("community-reserve-policy.json"),
                                                        pin("community-reserve-policy.json"), evidence_)) {
        // get returns a pointer that is null when no contract matches the method, host and path,
        // so both results are checked before their bodies are copied.
        const ContractResponse* connect = contracts_.get(
            "POST", FirstPartyHosts::defaults().host(HostRole::game_server), expedition_variants::CONNECT_PATH);
        const ContractResponse* application = contracts_.get("POST", FirstPartyHosts::defaults().host(HostRole::api),
                                                             community_reserve_policy::APPLICATION_PATH);
        // Throws because the fatal gtest assertions cannot be used in a constructor. gtest reports
        // the exception as a failure of the test.
        if (connect == nullptr || application == nullptr) throw std::runtime_error("demo contracts are missing");
        connect_body_ = connect->body;
        application_body_ = application->body;
    }

    std::filesystem::path path(const std::string& name) const { return corpus_.catalogues / name; }
    std::string pin(const std::string& name) const { return pins_.at(name).as_string(); }
    // Holds plain pointers to the fixture's members, so the result must not outlive the fixture. A
    // null pointer stands for a store that is not composed, which later tests use on purpose.
    LaunchStores stores() const { return {&variants_, &populations_, &community_}; }
    // Returns a consistent set that passes validation. Each refusal test takes a fresh one and
    // breaks a single field, so an earlier change cannot hide a later one.
    LaunchBindingInputs inputs() const {
        return {&catalog_, stores(), contracts_.subject_fingerprint(), connect_body_, application_body_};
    }

    // Members are initialised in declaration order, and the order is needed here: the corpus is
    // written into the folder, path() reads corpus_, pin() reads pins_, and the community policy
    // takes the evidence loaded just before it. Destruction runs in reverse, so the folder
    // outlives everything loaded from it.
    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    ContractStore contracts_;
    json::Value pins_;
    LauncherCatalog catalog_;
    ExpeditionVariantStore variants_;
    CapturedReservePopulationStore populations_;
    LodgeDirectionEvidence evidence_;
    CommunityReservePolicyStore community_;
    std::string connect_body_;
    std::string application_body_;
};

TEST_F(LaunchSteps, DemoDataBindsAndEverySelectionFitsTheCapturedConnect) {
    ASSERT_NO_THROW(validate_launch_binding(inputs()));
    EXPECT_EQ(catalog_.required_connect_variants().size(), 4u);
    EXPECT_TRUE(catalog_.has_account_scoped_spawns());
    // Twelve reserves have a population snapshot. The construction test relies on this when it
    // names reserve 13.
    EXPECT_EQ(populations_.reserve_ids().size(), 12u);

    // Parsed once as the reference. Every combination of expedition and time works on its own
    // copy, because applying a selection changes the document in place.
    const json::Value base = json::parse(connect_body_);
    for (const FixedLaunchSelection& configured : catalog_.selections()) {
        for (const CatalogOption& time : catalog_.time_options()) {
            FixedLaunchSelection selection = configured;
            selection.time_id = time.option_id;
            json::Value connect = base;
            apply_launch_selection(selection, stores(), connect);
            SCOPED_TRACE(selection.spawn_id + " " + selection.time_id);

            const json::Value& expedition = connect.at("expedition");
            // Finds the source the spatial members should come from: the captured variants first,
            // then the community ones. A name found in neither, such as the base variant, means
            // the captured connect keeps its own values.
            const std::string* variant = variants_.projection_bytes(selection.connect_variant);
            if (variant == nullptr) variant = community_.projection_bytes(selection.connect_variant);
            const json::Value spatial =
                variant != nullptr ? json::parse(*variant).at("expedition") : base.at("expedition");
            for (std::string_view member : CONNECT_SPATIAL_MEMBERS) {
                EXPECT_EQ(expedition.at(member), spatial.at(member)) << member;
            }
            // Populations and ammunition follow the world reserve number, not the connect variant,
            // so they are compared with that reserve's snapshot.
            const json::Value snapshot = json::parse(*populations_.projection_bytes(*selection.world_reserve_id));
            EXPECT_EQ(connect.at("populations"), snapshot.at("populations"));
            EXPECT_EQ(connect.at("species_ammo"), snapshot.at("species_ammo"));
            // The start time is written as a number of minutes, 540 for 09:00, and the end time as
            // 0. Weather is not part of a selection and has to stay as captured.
            EXPECT_EQ(expedition.at("start_time"), json::Value(*hunt_time_minutes(time.option_id)));
            EXPECT_EQ(expedition.at("end_time"), json::Value(0));
            EXPECT_EQ(expedition.at("weather"), base.at("expedition").at("weather"));

            // Suppression runs only after the comparisons above, since it changes the populations
            // they check. The ethical list is addressed by position: rows 31 and 50 are emptied
            // but not removed, because removing row 31 would shift every row after it.
            const std::size_t ethical = connect.at("ethical").as_array().size();
            apply_connect_species_suppression(connect);
            EXPECT_EQ(connect.at("ethical").as_array().size(), ethical);
            EXPECT_TRUE(connect.at("ethical").at(31).as_array().empty());
            EXPECT_TRUE(connect.at("ethical").at(50).as_array().empty());
            for (const json::Value& row : connect.at("species").as_array()) {
                EXPECT_FALSE(is_suppressed_species_id(row.at("variant_id")));
            }
            for (const json::Value& row : connect.at("species_ammo").as_array()) {
                // The species id is text in these rows, whereas the reserves of the application
                // body list it as the number 50.
                EXPECT_NE(row.at("species_id").as_string(), "50");
            }
            for (const json::Value& row : connect.at("populations").as_array()) {
                EXPECT_NE(row.at("animal").as_string(), "werewolf");
            }
        }
    }
}

// The sweep above would also pass for reserves that never had such rows. These two spawns lie in
// reserves that do, so exactly one population and one ammunition row must go, which also shows
// that nothing else is dropped.
TEST_F(LaunchSteps, SuppressionRemovesTheWerewolfPopulationsOfTheirReserves) {
    const json::Value base = json::parse(connect_body_);
    for (const char* spawn : {"spawn.hollow-lodge", "spawn.glen.lodge.1001"}) {
        // Kept in a variable so that begin, end and the iterator found all belong to the same
        // container.
        const auto selections = catalog_.selections();
        const auto it = std::find_if(selections.begin(), selections.end(),
                                     [&](const FixedLaunchSelection& s) { return s.spawn_id == spawn; });
        ASSERT_NE(it, selections.end());
        json::Value connect = base;
        apply_launch_selection(*it, stores(), connect);
        // Counted after the selection is applied, because that step replaces both lists with those
        // of the chosen reserve.
        const std::size_t before = connect.at("populations").as_array().size();
        const std::size_t ammo_before = connect.at("species_ammo").as_array().size();
        apply_connect_species_suppression(connect);
        EXPECT_EQ(connect.at("populations").as_array().size(), before - 1) << spawn;
        EXPECT_EQ(connect.at("species_ammo").as_array().size(), ammo_before - 1) << spawn;
    }
}

TEST_F(LaunchSteps, DerivedTentSpawnIsWrittenAndAStaleOneRefused) {
    const auto selections = catalog_.selections();
    const auto tent = std::find_if(selections.begin(), selections.end(),
                                   [](const FixedLaunchSelection& s) { return s.world_item_spawn.has_value(); });
    ASSERT_NE(tent, selections.end());
    FixedLaunchSelection derived = *tent;
    // Refers into the copied selection, so it sees the same binding that receives the spawn
    // position below. The projection reads only the position and direction, which that write
    // leaves alone.
    const CatalogWorldItemSpawn& binding = *derived.world_item_spawn;
    const TentSpawnProjection projection =
        project_tent_spawn({binding.position.x, binding.position.y, binding.position.z},
                           {binding.direction.x, binding.direction.y, binding.direction.z});
    derived.world_item_spawn->spawn_position =
        CatalogVector{projection.position[0], projection.position[1], projection.position[2]};

    json::Value connect = json::parse(connect_body_);
    // Saved before the step runs, to show that a tent spawn moves the player's start but leaves
    // the lodge entry as it was.
    const json::Value lodge = connect.at("expedition").at("lodge");
    apply_launch_selection(derived, stores(), connect);
    const json::Value& expedition = connect.at("expedition");
    // The projected coordinates are written as whole numbers, and the direction goes in beside
    // them with x 0 and z 1000.
    EXPECT_EQ(expedition.at("x"), json::Value(1523));
    EXPECT_EQ(expedition.at("y"), json::Value(12));
    EXPECT_EQ(expedition.at("z"), json::Value(-826));
    EXPECT_EQ(expedition.at("dir_x"), json::Value(0));
    EXPECT_EQ(expedition.at("dir_z"), json::Value(1000));
    EXPECT_EQ(expedition.at("lodge"), lodge);

    // A configured tent without a spawn position leaves the lodge spawn alone.
    json::Value untouched = json::parse(connect_body_);
    apply_launch_selection(*tent, stores(), untouched);
    EXPECT_EQ(untouched.at("expedition").at("x"), json::parse(connect_body_).at("expedition").at("x"));

    // One unit off in x is enough. A stored spawn position must agree with what the tent's
    // position and direction project to, so a value left over from an earlier tent position is
    // refused rather than written.
    FixedLaunchSelection stale = derived;
    stale.world_item_spawn->spawn_position->x += 1;
    json::Value refused = json::parse(connect_body_);
    EXPECT_THROW(apply_launch_selection(stale, stores(), refused), ConnectLaunchStepError);
}

// Each step reports through its own error type, so the type tells which part of the launch data
// did not fit. The document is reset from the base before each case because a failed step may have
// changed it already.
TEST_F(LaunchSteps, StepFailuresRaiseTheirPartsErrors) {
    const json::Value base = json::parse(connect_body_);
    FixedLaunchSelection selection = catalog_.fixed_selection();

    FixedLaunchSelection unknown = selection;
    unknown.connect_variant = "captured.nowhere";
    json::Value doc = base;
    EXPECT_THROW(apply_launch_selection(unknown, stores(), doc), ExpeditionVariantError);

    FixedLaunchSelection no_world = selection;
    // The world reserve is optional in a selection, but with a population store present it is
    // needed to choose the snapshot.
    no_world.world_reserve_id.reset();
    doc = base;
    EXPECT_THROW(apply_launch_selection(no_world, stores(), doc), CapturedReservePopulationError);

    doc = base;
    // The captured start time must be a number before it can be replaced. Text such as "08:00" is
    // refused, not converted.
    doc.at("expedition").as_object().insert_or_assign("start_time", "08:00");
    EXPECT_THROW(apply_launch_selection(selection, stores(), doc), ConnectLaunchStepError);

    // A non-canonical time leaves the captured times alone.
    FixedLaunchSelection dawn = selection;
    dawn.time_id = "time.dawn";
    doc = base;
    apply_launch_selection(dawn, stores(), doc);
    EXPECT_EQ(doc.at("expedition").at("start_time"), base.at("expedition").at("start_time"));

    FixedLaunchSelection captured = selection;
    captured.connect_variant = "captured.fenmoor.east-hut";
    doc = base;
    // A captured variant can only be applied to an expedition that has a lodge member. The missing
    // member is an error and is not created.
    doc.at("expedition").as_object().erase("lodge");
    EXPECT_THROW(apply_launch_selection(captured, stores(), doc), ExpeditionVariantError);
}

// Changes only the expeditions and takes the other parts from the given catalogue. The new list
// still passes the catalogue's constructor, so the refusals tested below come from
// validate_launch_binding.
LauncherCatalog with_expeditions(const LauncherCatalog& catalog, std::vector<CatalogExpedition> expeditions) {
    return LauncherCatalog(catalog.client_build(), catalog.language(), std::move(expeditions), catalog.loadout(),
                           catalog.time_option());
}

TEST_F(LaunchSteps, ConstructionRefusesInconsistentCompositions) {
    std::vector<CatalogExpedition> expeditions = catalog_.expeditions();

    // A catalogue naming world reserve 13.
    auto world13 = expeditions;
    // The number is valid for the catalogue by itself. The conflict shows only when it is compared
    // with the population store, which has no snapshot for it.
    world13[0].world_reserve_id = 13;
    LauncherCatalog catalog13 = with_expeditions(catalog_, world13);
    LaunchBindingInputs in = inputs();
    // The inputs hold only a pointer, so the altered catalogue is a named local that lives until
    // validation has run.
    in.launcher_catalog = &catalog13;
    // The sentence is compared as well as the type, since the same error type is also used for
    // other refusals.
    try {
        validate_launch_binding(in);
        FAIL();
    } catch (const CapturedReservePopulationError& error) {
        EXPECT_STREQ(error.what(), "launcher catalog references an uncaptured reserve population");
    }

    // One community variant named twice.
    auto twice = expeditions;
    CatalogExpedition copy = twice[3];
    // A new spawn id keeps the reserve and spawn pair unique, so what remains wrong is the
    // community variant now bound to two expeditions.
    copy.spawn.option_id = "spawn.hollow-ridge";
    twice.push_back(copy);
    LauncherCatalog catalog_twice = with_expeditions(catalog_, twice);
    in = inputs();
    in.launcher_catalog = &catalog_twice;
    try {
        validate_launch_binding(in);
        FAIL();
    } catch (const CommunityReservePolicyError& error) {
        EXPECT_STREQ(error.what(), "community reserve launcher binding is invalid");
    }

    // A v1 catalogue cannot be combined with the population store.
    const LauncherCatalog v1 = load_launcher_catalog(path("launcher-catalog.v1.json"));
    in = LaunchBindingInputs{
        &v1, {nullptr, &populations_, nullptr}, contracts_.subject_fingerprint(), connect_body_, application_body_};
    // This composition has neither the variant store nor the community store, so the refusal can
    // only concern the populations.
    EXPECT_THROW(validate_launch_binding(in), CapturedReservePopulationError);

    // Stores without a catalogue, a missing connect contract, another subject.
    in = inputs();
    in.launcher_catalog = nullptr;
    EXPECT_THROW(validate_launch_binding(in), ExpeditionVariantError);
    in = inputs();
    in.connect_body = std::nullopt;
    EXPECT_THROW(validate_launch_binding(in), ExpeditionVariantError);
    in = inputs();
    // An empty application body is reported by the community policy, while a missing connect body
    // is reported by the expedition variants: each part checks the body it depends on.
    in.application_body = "";
    EXPECT_THROW(validate_launch_binding(in), CommunityReservePolicyError);
    // Sixty-four characters is the length of a SHA-256 digest in hex, so the value differs from
    // the real fingerprint in content and not in length.
    const std::string other(64, 'A');
    in = inputs();
    in.subject_fingerprint = other;
    try {
        validate_launch_binding(in);
        FAIL();
    } catch (const ExpeditionVariantError& error) {
        EXPECT_STREQ(error.what(), "expedition variants do not match the selected account source");
    }
    // The catalogue names a community variant but no community store is composed.
    in = inputs();
    // With that store gone, a community variant name has to be resolved by the expedition
    // variants, which do not know it, hence their error type.
    in.stores.community_reserve_policy = nullptr;
    EXPECT_THROW(validate_launch_binding(in), ExpeditionVariantError);
    // An altered captured connect body.
    std::string altered = connect_body_;
    // Replaces the last byte and keeps the length, so a check of the size alone would not notice
    // the change.
    altered.back() = ' ';
    in = inputs();
    in.connect_body = altered;
    EXPECT_THROW(validate_launch_binding(in), ExpeditionVariantError);
}

// The species shows up in three places of the application body: its own row, the id lists of the
// reserves, and free text in the location descriptions. Clearing only the first would leave
// references to a species that is no longer listed.
TEST_F(LaunchSteps, ApplicationSuppressionKeepsTheCatalogueAndCleansLodges) {
    json::Value application = json::parse(application_body_);
    apply_application_species_suppression(application);
    for (const json::Value& row : application.at("species").as_array()) {
        EXPECT_FALSE(is_suppressed_species_id(row.at("id")));
    }
    for (const json::Value& row : application.at("reserves").as_array()) {
        // Compared as a number, because these lists hold bare ids and not text.
        for (const json::Value& id : row.at("species").as_array()) EXPECT_NE(id, json::Value(50));
    }
    for (const json::Value& row : application.at("locations").as_array()) {
        // find gives null when a location has no description, and a description need not be text,
        // so both are checked before the string is read.
        const json::Value* description = row.find("description");
        if (description != nullptr && description->is_string()) {
            EXPECT_EQ(description->as_string().find("Werewolf"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace brackmoor::server::launch
