// Statistics/total, Dedazi Rivud over 64 ranks and the answer text, for a
// large statistics domain (4,096 species, 512 weapons of 8 ammunition rows),
// against a strict parse of that domain's stored text in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/progression/hunterscore.hpp"
#include "server/progression/statistics_overlay.hpp"

namespace json = brackmoor::json;
namespace progression = brackmoor::server::progression;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Appends instead of operator+, which GCC 12 misreads at -O3.
std::string define(char prefix, int n) {
    // The count-and-character constructor makes a one-character string, so define('S', 12) yields
    // "S12".
    std::string out(1, prefix);
    out.append(std::to_string(n));
    return out;
}

// The sizes depend on each other through the selectors in ranks(). The highest species named there
// is 47 * 80 + 3 = 3763, below SPECIES, and the highest weapon is 15 * 30 + 1 = 451, below
// WEAPONS. Raising a rank count or lowering a size can make selectors name defines that the seed
// lacks.
constexpr int SPECIES = 4096;
constexpr int WEAPONS = 512;
constexpr int AMMUNITION = 8;
constexpr int ANIMAL_RANKS = 48;
constexpr int WEAPON_RANKS = 16;

Value statistics_domain() {
    Object animal;
    for (int s = 0; s < SPECIES; ++s) {
        // The key is the species id in decimal, the same id that ranks() pairs with the define S
        // plus that number. The two must stay in step for a selector to reach these counters.
        animal.insert_or_assign(
            std::to_string(s),
            Object{{"kills", s * 3 + 7}, {"ethical_kills", s * 2 + 5}, {"spots", s + 40}, {"tracks", s % 97}});
    }
    Object weapon;
    for (int w = 0; w < WEAPONS; ++w) {
        Object ammunition;
        for (int a = 0; a < AMMUNITION; ++a) {
            // Ammunition keys run from 2000 to 2091 in steps of 13, and the same eight appear
            // under every weapon.
            ammunition.insert_or_assign(std::to_string(2000 + a * 13), Object{{"kills", w + a},
                                                                              {"ethical_kills", w + a + 1},
                                                                              {"hits", 3 * w + a},
                                                                              {"misses", a},
                                                                              {"distance", 10000 + w * 7}});
        }
        // Weapon ids start at 100, matching the items in ranks(): W0 is key 100 and W511 is key
        // 611. A fresh ammunition object is declared on each pass, so moving it out is fine.
        weapon.insert_or_assign(std::to_string(100 + w), std::move(ammunition));
    }
    return Object{{"schemaVersion", 1},
                  {"animal", std::move(animal)},
                  {"weapon", std::move(weapon)},
                  {"totals", Object{{"distance", 987654321}, {"duration", 123456}}},
                  {"appliedOps", Array{}}};
}

progression::HunterScoreCatalog ranks() {
    Array species;
    for (int s = 0; s < SPECIES; ++s) species.push_back(Object{{"define", define('S', s)}, {"id", s}});
    Array items;
    for (int w = 0; w < WEAPONS; ++w) items.push_back(Object{{"define", define('W', w)}, {"id", 100 + w}});
    Array rows;
    // An animal rank sums up four neighbouring species in one selector. For r = 1 the text is
    // "animal.[S80, S81, S82, S83].ethical_kills".
    for (int r = 0; r < ANIMAL_RANKS; ++r) {
        std::string selector = "animal.[";
        for (int k = 0; k < 4; ++k) {
            if (k > 0) selector.append(", ");
            selector.append(define('S', r * 80 + k));
        }
        selector.append("].ethical_kills");
        rows.push_back(Object{{"id", r}, {"value", selector}});
    }
    // A weapon rank names two weapons and uses * for the ammunition level. For r = 1 the text is
    // "weapon.[W30, W31].*.ethical_kills", which concerns ids 130 and 131.
    for (int r = 0; r < WEAPON_RANKS; ++r) {
        std::string selector = "weapon.[";
        selector.append(define('W', r * 30)).append(", ").append(define('W', r * 30 + 1)).append("].*.ethical_kills");
        // Ids continue after the animal ranks, from 48 to 63, so none is used twice in the shared
        // list.
        rows.push_back(Object{{"id", ANIMAL_RANKS + r}, {"value", selector}});
    }
    const Value seed = Object{{"species", std::move(species)},
                              {"items", std::move(items)},
                              {"collectables", Array{Object{{"define", "C0"}, {"id", 1}}}},
                              {"ranks", Object{{"all", Object{{"id", 1}, {"ranks", std::move(rows)}}}}}};
    return progression::HunterScoreCatalog::from_seed(seed);
}

void BM_StatisticsTotalHunterScoreAnswer(benchmark::State& state) {
    const Value domain = statistics_domain();
    const progression::HunterScoreCatalog catalog = ranks();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The score and the answer text are both taken from this projected body, not from the
        // stored domain. The domain and the catalogue are built before the loop and stay out of
        // the time.
        const Value body = progression::project_statistics_total_read(domain);
        const std::int64_t score = catalog.hunter_score(body);
        const std::string text = json::to_answer_json(body);
        benchmark::DoNotOptimize(score);
        // The size is carried out of the loop because text is gone by the time the counter is set.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatisticsTotalHunterScoreAnswer)->Unit(benchmark::kMillisecond);

void BM_StrictParseOfTheDomainText(benchmark::State& state) {
    const std::string text = json::to_document_json(statistics_domain());
    for (auto _ : state) {
        // The parsed value is declared inside the loop, so freeing its tree is part of the
        // measured time, as it is for body in the benchmark above.
        Value parsed = json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictParseOfTheDomainText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
