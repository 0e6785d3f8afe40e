// The harvest update builders of one busy heartbeat (256 events: 48 animals
// observed and hit, a moose harvest with its trophy measurements, 8 finds,
// 4 hits with non-permitted ammunition) against a strict parse of the same
// heartbeat's bytes, timed in one loop: the projectors, the reward gate on
// the replayed result, the find parser on every event and the feed lines.
// On the 10,000-harvest account (Arg 1) and on a fresh one (Arg 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/progression/collectables_protocol.hpp"
#include "server/progression/community_score_projection.hpp"
#include "server/progression/feed_messages.hpp"
#include "server/progression/feed_name_catalog.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/state/gameplay_state.hpp"
#include "bench_support.hpp"

namespace {

namespace json = brackmoor::json;
namespace pg = brackmoor::server::progression;
namespace st = brackmoor::server::state;
using brackmoor::bench::TempFolder;
using json::Array;
using json::Object;
using json::Value;

// The parentheses matter: they ask for 64 copies of the letter, whereas braces would make a string
// of two characters.
const std::string FINGERPRINT(64, 'A');
const std::string GAME_SESSION = "00000000000000000000000000000000000fffff";
// The individual number of the harvested moose and the base for the whole herd: the 48 animals are
// 9000 to 9047, and only the first of them is harvested.
constexpr std::int64_t MOOSE = 9000;
constexpr std::int64_t PERMITTED = 7999;  // the demo's all-round cartridge
constexpr std::int64_t NOT_PERMITTED = 69;

// Point count and palm size are the only inputs. With 3 points and a palm of 300, the lengths are
// 100, 101 and 102, the types 0, 1 and 2, and the palm length is 600.
Value antler(std::int64_t points, std::int64_t palm) {
    Array list;
    for (std::int64_t i = 0; i < points; ++i) list.push_back(Object{{"length", 100 + i}, {"type", i % 4}});
    return Object{{"points", std::move(list)}, {"palm_width", palm}, {"palm_length", palm * 2},
                  {"average_radius", 20}, {"top_palm_width", 0}, {"brow_palm_width", 0}, {"nof_brow_points", 1},
                  {"top_palm_length", 0}, {"circumference_h1", 200}, {"circumference_h2", 150},
                  {"circumference_h3", 100}, {"circumference_h4", 90}, {"nof_points_excluding_brows", 4},
                  {"right_most_root_joint_pos_x", -12}};
}

// The trophy fields shared by event 22 and event 36. It returns an Object and not a Value, so that
// the caller can still add the event number and the fields of its own kind.
Object measurements() {
    return Object{{"tail", 0},         {"beard", 0},       {"color", 0},         {"volume", 0},
                  {"weight", 0},       {"coronets", 0},    {"pearling", 0},      {"age_rings", 0},
                  {"left_spur", 0},    {"horn_curve", 0},  {"right_spur", 0},    {"left_antler", antler(3, 300)},
                  {"right_antler", antler(2, 280)},        {"greatest_spread", 1400},
                  {"tip_to_tip_spread", 900},              {"inside_spread_of_main_beams", 800}};
}

Value event1(std::int64_t individual, std::int64_t shot, std::int64_t ammunition, std::int64_t species) {
    return Object{{"event", 1}, {"has_license", true}, {"population_key", "Demo Ridge 4"}, {"ammunition_id", ammunition},
                  {"animal_state", 2}, {"distance_cms", 4520}, {"individual", individual}, {"location", 3},
                  {"object_type", 1}, {"organ1", 4}, {"organ2", 0}, {"pose", 2}, {"shot_id", shot},
                  {"species", species}, {"weapon_id", 77}, {"player_x", -120}, {"player_y", 15}, {"player_z", 33},
                  {"x", -90}, {"y", 14}, {"z", 80}, {"scope_id", -1}};
}

Value event4(std::int64_t shot) {
    return Object{{"hash", -5}, {"event", 4}, {"shot_id", shot}, {"thumbnail", false}, {"photo_type", 14}};
}

Value event7(std::int64_t individual, std::int64_t species) {
    return Object{{"x", 1}, {"y", 2}, {"z", 3}, {"event", 7}, {"gender", 0}, {"special", 0}, {"species", species},
                  {"texture", 1}, {"individual", individual}, {"population", 0}, {"weight_grams", 400000}};
}

// The heartbeat's `events` body: 256 events.
std::string heartbeat_bytes() {
    // The total is built up as 48 * 3 = 144 events for the animals, then one event 22, one event
    // 3, seven of event 24 and one event 36, which makes 154. The closing loop adds 51 pairs to
    // reach 256. It appends two at a time, so an odd count before it would end at 257.
    Array events;
    std::int64_t shot = 1;
    for (std::int64_t i = 0; i < 48; ++i) {
        const std::int64_t individual = MOOSE + i;
        // Only the moose has species 8. The others cycle through 3 to 7, as with i = 7, which
        // gives 3 + 2 = 5, so none of them can be taken for a second moose.
        const std::int64_t species = i == 0 ? 8 : 3 + i % 5;
        events.push_back(event7(individual, species));
        events.push_back(event4(shot));
        // The event 4 just before carries the same shot id, and the increment comes only here,
        // after both have used it. The first animal has shot 1 twice, and the next free id after
        // the loop is 49. Animals 44 to 47 get the non-permitted ammunition.
        events.push_back(event1(individual, shot++, i >= 44 ? NOT_PERMITTED : PERMITTED, species));
    }
    // This goes in before the harvest event on purpose: build_updates walks the list once and can
    // hand over only measurements it has already passed.
    Object e22 = measurements();
    e22.insert_or_assign("event", 22);
    e22.insert_or_assign("individual", MOOSE);
    events.push_back(Value(std::move(e22)));
    // The individual and the extended species have to match the first event 7 above, individual
    // 9000 of species 8, because build_updates scores the harvest from that observation.
    events.push_back(Object{{"event", 3}, {"antlers_score_percentage", 0.0}, {"antlers_seed", 17},
                            {"extended_species", 8}, {"harvest_value", 40}, {"trophy_integrity", 100},
                            {"wound_time", 12}, {"individual", MOOSE}, {"player_x", -3}, {"player_y", 4},
                            {"player_z", 5}, {"scale", 1.02}, {"base_texture", "moose_base_02"},
                            {"fur_texture", ""}});
    for (std::int64_t i = 0; i < 7; ++i) {
        // The types alternate between 3 and 4, the scales rise from 1500 to 3000 and the ids run
        // from 40 to 46, so that no two of these finds are alike.
        events.push_back(Object{{"x", 1}, {"y", 2}, {"z", 3}, {"type", i % 2 == 0 ? 3 : 4}, {"event", 24},
                                {"scale", 1500 + i * 250}, {"collectable_id", 40 + i}});
    }
    Object shed = measurements();
    // Lays the fields of event 36 over the common measurements. The temporary object stays alive
    // for the whole loop, so the references to its keys and values remain valid.
    for (auto& [k, v] : Object{{"x", 4}, {"y", 5}, {"z", 6}, {"event", 36}, {"species_id", 3}, {"antlers_seed", 9},
                               {"double_antler", false}, {"collectable_id", 60},
                               {"antlers_score_percentage", 0.4}}) {
        shed.insert_or_assign(k, v);
    }
    events.push_back(Value(std::move(shed)));
    while (events.size() < 256) {
        // Filler pairs again share one shot id, and the id moves on in the second event. They run
        // from shot 49 to shot 99, clear of the ids used for the hits.
        events.push_back(event4(shot));
        events.push_back(Object{{"pose", 1}, {"event", 21}, {"view_x", 0}, {"view_y", 0}, {"view_z", 1},
                                {"shot_id", shot++}, {"location", 2}, {"player_x", 5}, {"player_y", 6},
                                {"player_z", 7}, {"scope_id", -1}, {"weapon_id", 77}, {"distance_cms", 900},
                                {"ammunition_id", PERMITTED}});
    }
    return json::to_answer_json(Value(Object{{"session", GAME_SESSION}, {"events", std::move(events)}}));
}

// Members are initialised in the order they are declared, and most initialisers read members above
// them: the corpus needs the folder, the pins need the corpus, and the registry needs the pins.
// Moving a member up past one it reads would use it before it exists. Destruction runs in reverse,
// so the folder goes last.
struct Fixture {
    TempFolder folder{"harvest-updates"};
    brackmoor::devdata::DemoCorpus corpus = brackmoor::devdata::write_demo_corpus(folder.path / "corpus");
    Value pins = json::parse(read(corpus.catalogues / "pins.json"));
    pg::StaticScoringConfig config = pg::load_static_scoring_config(corpus.catalogues / "static-scoring-config.json");
    pg::StaticAnimalScoringBounds bounds =
        pg::load_static_animal_scoring_bounds(corpus.catalogues / "static-animal-scoring-bounds.json");
    // Held by shared pointer because the reward policy below takes the same registry that the
    // projectors are given by reference. Scoring and the reward gate thus work from one set of
    // pins.
    std::shared_ptr<const pg::ScoringProvenanceRegistry> registry = std::make_shared<pg::ScoringProvenanceRegistry>(
        pg::ScoringPins{pin("static-scoring-config.json"), pin("static-animal-scoring-bounds.json"),
                        pin("css-scoring-policy"), pin("animal-class-mapping"), pin("supported-client-build"),
                        pin("runtime-rack-scale-evidence"), pin("generic-deer-selector-evidence")});
    Value seed = json::parse(read(corpus.catalogues / "catalogue-seed.json"));
    // Takes the addresses of the seed and the scoring config, which is why both are declared
    // before it.
    pg::CollectableDefinitions definitions = pg::collectable_definitions(&seed, &config);
    pg::FeedNameCatalog names = names_of(seed);
    pg::VessalineHarvestRewardPolicy policy{pg::VESSALINE_HARVEST_REWARD_POLICY_VERSION, registry};

    // Reads the whole file as raw bytes, without newline translation. A file that cannot be opened
    // gives an empty string and no error here, so trouble shows only once the text is parsed.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string pin(const char* key) const { return pins.at(key).as_string(); }
    // The seed's names, plus the name of the non-permitted cartridge.
    static pg::FeedNameCatalog names_of(const Value& seed) {
        // The preset names only fill gaps. The loops below assign by id, so a seed row with id 8
        // or 69 replaces the preset, and the last of several rows with one id wins.
        std::map<std::int64_t, std::string> species{{8, "Moose"}};
        std::map<std::int64_t, std::string> items{{NOT_PERMITTED, "12 GA Buckshot Shells"}};
        for (const Value& row : seed.at("species").as_array()) species[row.at("id").as_int64()] = row.at("name").as_string();
        for (const Value& row : seed.at("items").as_array()) items[row.at("id").as_int64()] = row.at("name").as_string();
        return pg::FeedNameCatalog(species, items);
    }
};

// What the builders do with one parsed heartbeat; the count of outputs.
std::size_t build_updates(const Fixture& f, st::GameplayState& account, const Value& body) {
    // Counts results so that the benchmark can report them and the work cannot be optimised away.
    // If the 8 finds, the 4 ammunition messages and the moose's reward all come through, the
    // heartbeat gives 13.
    std::size_t outputs = 0;
    const Array& events = body.at("events").as_array();
    // Both pointers refer to elements of the body's event array, so they are valid only while the
    // body lives. They are filled during the single walk, which means that the moose's event 7
    // must come before its event 3.
    const Value* harvest_e7 = nullptr;
    const Value* harvest_e22 = nullptr;
    for (const Value& e : events) {
        const std::int64_t number = e.at("event").as_int64();
        // The other 47 observations are passed over. Event 22 needs no such check, since the
        // heartbeat has just one.
        if (number == 7 && e.at("individual").as_int64() == MOOSE) harvest_e7 = &e;
        if (number == 22) harvest_e22 = &e;
        // Runs on each event, not only on finds, so the cost of turning down the rest is measured
        // too. A find counts only if its update has at least one field.
        if (const auto pickup = pg::parse_collectable_event(e, f.definitions, &f.config, f.registry.get())) {
            outputs += pickup->update().as_object().size() > 0 ? 1 : 0;
        }
        if (number == 1 && !f.config.is_permitted_ammo(e.at("species").as_int64(), e.at("ammunition_id").as_int64())) {
            const auto ammunition = f.names.item_name(e.at("ammunition_id"));
            const auto species = f.names.species_name(e.at("species"));
            // Both lookups may come back empty, and a message needs both names. An unknown species
            // or item therefore adds nothing to the count, and a lower "outputs" figure is the
            // visible sign of it.
            if (ammunition && species) {
                // The message itself is dropped; it is built here for its cost.
                pg::build_unpermitted_ammunition_message(Value(*ammunition), Value(*species));
                ++outputs;
            }
        }
        if (number == 3) {
            std::optional<pg::CommunityScoreProjection> projection;
            try {
                projection.emplace(
                    pg::project_community_harvest_score(f.config, 8, *harvest_e7, harvest_e22, *f.registry));
            } catch (const pg::NoCommunityScoreProjectionError&) {
            } catch (const pg::CommunityScoreProjectionError&) {
                // The fallback when the community score cannot be projected: a score by weight,
                // which takes the bounds and the event 7 observation but not the antler
                // measurements.
                projection.emplace(pg::project_vessaline_weight_score(f.config, f.bounds, 8, MOOSE, *harvest_e7,
                                                                       *f.registry));
            }
            // Session and individual are the same on each call, so once the harvest is recorded,
            // later calls for it get the stored result back.
            const auto stored = account.record_or_replay_harvest(GAME_SESSION, MOOSE, projection->as_wire_result());
            // The gate is given the stored result next to the fresh projection, so it judges what
            // the account holds and not only what was just computed.
            if (f.policy.authorized_css(&*projection, true, e.at("extended_species"), stored.result)) ++outputs;
        }
    }
    return outputs;
}

void BM_HarvestUpdateBuilders(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // Loading the catalogues and writing the corpus happen once, ahead of the loop. The account's
    // folder is declared before the account, so it is removed only after the account is gone.
    const Fixture f;
    TempFolder folder("harvest-account");
    st::GameplayState account(folder.path / "a.json", FINGERPRINT, 64U << 20);
    // Argument 1 fills the account with its long history, and argument 0 leaves it fresh. Either
    // way this comes before ownership is taken and before the first report.
    if (state.range(0) == 1) brackmoor::bench::build_long_lived_account(account);
    account.acquire_ownership();
    const std::string bytes = heartbeat_bytes();
    // The first report records the harvest; every timed one replays it.
    build_updates(f, account, json::parse(bytes));

    // The braces set the totals to zero; a duration declared without them would start with an
    // indeterminate value.
    Clock::duration parsing{};
    Clock::duration building{};
    std::size_t outputs = 0;
    for (auto _ : state) {
        // Parsing and building share the middle timestamp, so no time falls between them, and
        // measuring both in one pass exposes them to the same machine conditions. The body is
        // destroyed after the last timestamp, so freeing it counts in neither total, though it
        // does count in the benchmark's own time.
        const auto t0 = Clock::now();
        const Value body = json::parse(bytes);
        const auto t1 = Clock::now();
        outputs = build_updates(f, account, body);
        const auto t2 = Clock::now();
        parsing += t1 - t0;
        building += t2 - t1;
        benchmark::DoNotOptimize(outputs);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["parse_us"] = std::chrono::duration<double, std::micro>(parsing).count() / n;
    state.counters["builders_us"] = std::chrono::duration<double, std::micro>(building).count() / n;
    // Divides the totals directly, as the iteration count would cancel out: 300 us of building
    // against 200 us of parsing gives 1.5.
    state.counters["builders_over_parse"] =
        std::chrono::duration<double>(building).count() / std::chrono::duration<double>(parsing).count();
    state.counters["bytes"] = static_cast<double>(bytes.size());
    // The count from the last pass, not a sum. Each pass handles the same bytes, so a change in
    // this figure between runs means that the builders did different work and their times should
    // not be compared.
    state.counters["outputs"] = static_cast<double>(outputs);
}
// Fixed iterations: the long-lived account is built once per run, not once
// per iteration-count probe.
BENCHMARK(BM_HarvestUpdateBuilders)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
