// The store catalogues at a realistic size: building the purchase catalogue
// from a 5,000-item seed, the Application binding check the service runs at
// start-up, the per-request lookups (item price, connect definition,
// discounted price) and Dedazi Rivud over 200 ranks.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/purchase_discounts.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;

constexpr int ITEMS = 5000;
constexpr int RANKS = 200;

json::Value seed() {
    json::Array items;
    json::Array species;
    for (int i = 0; i < ITEMS; ++i) {
        // One row in 50 is a weapon row, which gives 100 of them: ids 10000, 10050 and so on up to
        // 14950.
        const bool weapon = i % 50 == 0;
        json::Object row{{"id", 10'000 + i},
                         {"define", "ITEM_" + std::to_string(i)},
                         {"name", "Item é " + std::to_string(i)},
                         {"description", "A synthetic store row for the benchmark."},
                         {"type", weapon ? 1 : 20},
                         {"cat", weapon ? 1 : 0},
                         {"price", 100 + i % 900},
                         {"silver_price", nullptr},
                         {"image", "items/" + std::to_string(i) + ".png"},
                         {"inventory", json::Object{{"slots", json::Array{0, 1, 2}}, {"weight", 1}, {"capacity", 0}}}};
        // The row right after a weapon row becomes its ammunition: category 3, a unit count and a
        // fit entry pointing back one id. For i = 51, item 10051 fits item 10050. The at() call
        // relies on "cat" having been set above, since it throws on a missing key.
        if (i % 50 == 1) {
            row.at("cat") = 3;
            row.insert_or_assign("units", json::Object{{"count", 20}, {"name", "rounds"}});
            row.insert_or_assign("fit", json::Object{{"1", json::Array{json::Object{{"id", 10'000 + i - 1}}}}});
        }
        items.push_back(std::move(row));
    }
    for (int i = 0; i < 60; ++i) species.push_back(json::Object{{"id", i}, {"define", "SPECIES_" + std::to_string(i)}});
    json::Array bundles;
    for (int i = 0; i < 500; ++i) {
        // The first item of a bundle is an ammunition row, cycling through 10001, 10051 and on to
        // 14951; the second runs from 10002 to 10501. Both stay within the seeded ids 10000 to
        // 14999, so lowering ITEMS needs a look here too.
        bundles.push_back(json::Object{{"id", i}, {"define", "B"}, {"name", "B"}, {"price", 500},
                                       {"items", json::Array{10'001 + 50 * (i % 100), 10'002 + i}}});
    }
    json::Array ranks;
    for (int i = 0; i < RANKS; ++i) {
        // The 200 ranks cycle over the 60 species, so species 0 to 19 are named by four ranks and
        // the others by three.
        ranks.push_back(json::Object{{"id", i}, {"value", "animal.SPECIES_" + std::to_string(i % 60) + ".ethical_kills"}});
    }
    return json::Object{{"items", std::move(items)},
                        {"bundles", std::move(bundles)},
                        {"species", std::move(species)},
                        {"collectables", json::Array{json::Object{{"id", 1}, {"define", "C"}}}},
                        {"ranks", json::Object{{"all", json::Object{{"id", 1}, {"ranks", std::move(ranks)}}}}}};
}

// The local static is built on the first call and then shared by the benchmarks, which must
// therefore treat it as read-only.
const json::Value& seed_value() {
    static const json::Value s = seed();
    return s;
}

// The first call also builds the seed if nothing has yet. Benchmarks that only look things up
// fetch the reference before their loop, which keeps that cost out of their time.
const PurchaseCatalog& catalog() {
    static const PurchaseCatalog c = PurchaseCatalog::from_seed(seed_value());
    return c;
}

void BM_FromSeed(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PurchaseCatalog::from_seed(seed_value()));
    state.SetLabel(std::to_string(ITEMS) + " items, 500 bundles, 200 ranks");
}
BENCHMARK(BM_FromSeed)->Unit(benchmark::kMillisecond);

void BM_ValidateApplicationBinding(benchmark::State& state) {
    // The body is written from the same seed the catalogue was built from, so the check compares
    // matching data and runs over the full item list.
    const std::string body = json::to_answer_json(seed_value());
    const PurchaseCatalog& c = catalog();
    for (auto _ : state) c.validate_application_binding(body);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ValidateApplicationBinding)->Unit(benchmark::kMillisecond);

void BM_PriceLookup(benchmark::State& state) {
    const PurchaseCatalog& c = catalog();
    std::int64_t i = 0;
    for (auto _ : state) {
        // The lookup cycles over 40 ids from 10002 to 13902. Their offsets are 2 past a multiple
        // of 50, so they hit neither weapon nor ammunition rows.
        benchmark::DoNotOptimize(c.price_for(10'002 + (i++ % 40) * 100, "em"));
    }
}
BENCHMARK(BM_PriceLookup);

void BM_ConnectInfo(benchmark::State& state) {
    const PurchaseCatalog& c = catalog();
    // Item 10000 is the first weapon row, the one that item 10001 names in its fit list.
    for (auto _ : state) benchmark::DoNotOptimize(c.connect_info(10'000));
}
BENCHMARK(BM_ConnectInfo);

void BM_DiscountedPrice(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < 10'000; ++i) {
        // A comma goes before each entry but the first, and the closing bracket is added when the
        // body is handed over. Item ids run to 19999, twice as many as the seed has.
        body += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"item_id":)" +
                std::to_string(10'000 + i) + R"(,"percentage":25,"start_ts":0,"end_ts":4102444800,"name":"Sale"})";
    }
    const PurchaseDiscountCatalog discounts = PurchaseDiscountCatalog::from_application_body(body + "]");
    std::int64_t i = 0;
    // Lookups cycle through ids 10000 to 14999, so each finds an entry among the 10,000. The last
    // argument, 1.8e9, lies between the entries' start_ts of 0 and end_ts of 4102444800.
    for (auto _ : state) benchmark::DoNotOptimize(discounts.effective_price(10'000 + (i++ % 5000), 250.0, 1.8e9));
}
BENCHMARK(BM_DiscountedPrice);

void BM_HunterScore(benchmark::State& state) {
    json::Object animal;
    // Keys 0 to 59 are the species ids of the seed, so every rank selector has a counter to read.
    // Values go from 0 for species 0 to 2360 for species 59.
    for (int i = 0; i < 60; ++i) animal.insert_or_assign(std::to_string(i), json::Object{{"ethical_kills", i * 40}});
    const json::Value body = json::Object{{"data", json::Object{{"animal", std::move(animal)}}}};
    const PurchaseCatalog& c = catalog();
    for (auto _ : state) benchmark::DoNotOptimize(c.hunter_score(body));
    state.SetLabel(std::to_string(RANKS) + " ranks");
}
BENCHMARK(BM_HunterScore);

}  // namespace

BENCHMARK_MAIN();
