// A starter account's grant on every request: the stored seed read, the
// expected seed rebuilt from the bound policy and compared, and the account's
// item-unit and world-item catalogues built, against a strict parse of the
// captured connect body in the same run (the ratio is reported).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/testing_policy_demo.hpp"
#include "common/files.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "server/app/contracts.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/testing_grant_seed.hpp"
#include "server/launch/testing_policy_binding.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/store/item_units.hpp"
#include "server/store/world_items.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = brackmoor::json;
namespace launch = brackmoor::server::launch;
namespace state = brackmoor::server::state;
using namespace brackmoor;

const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";

// Everything costly happens once in the constructor, so the timed loops touch only the captured
// body, the bound policy and the open state. Both benchmarks share this one account and its state
// document.
struct Fixture {
    fs::path root;
    std::string connect_body;
    std::optional<launch::BoundNewAccountTestingPolicy> policy;
    std::unique_ptr<state::GameplayState> state;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "bm-bench-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so tmpl must be a mutable string, and
        // root can be taken from it only afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        const devdata::DemoCorpus corpus = devdata::write_demo_corpus(root / "demo");
        const server::ContractStore store = server::ContractStore::load(corpus.root);
        const json::Value pins = json::parse(files::read_guarded(corpus.catalogues / "pins.json", {.max_bytes = 1 << 20}).bytes);
        const auto pin = [&](std::string_view name) { return pins.at(name).as_string(); };
        const launch::NewAccountTestingPolicy loaded = launch::load_new_account_testing_policy(
            corpus.catalogues / std::string(devdata::DEMO_TESTING_POLICY_FILE), pin(devdata::TESTING_POLICY_PIN));
        const launch::LauncherCatalog catalog = launch::load_launcher_catalog(corpus.catalogues / "launcher-catalog.v3.json");
        policy.emplace(loaded.bind(server::app::ContractStoreResponses(store), catalog,
                                   {server::app::private_identity_projection_ops(),
                                    {pin(devdata::WEBGUI_BUNDLE_PIN), pin(devdata::INVENTORY_CATALOGUE_PIN)}}));
        // The body is copied into a member because the contract store is local to this
        // constructor.
        connect_body = store.get("POST", FirstPartyHosts::defaults().host(HostRole::game_server),
                                 launch::CONNECT_PATH)->body;
        state = std::make_unique<state::GameplayState>(root / "state.json", std::string(64, 'A'));
        // Ownership is taken before the first request, which writes to this state.
        state->acquire_ownership();
        request();  // stores the grant once
    }
    ~Fixture() {
        // Members are destroyed only after this body has run, so without the explicit reset the
        // state would still be open while its folder is removed.
        state.reset();
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The returned sum depends on both catalogues, giving the caller one value to hand to
    // DoNotOptimize. The catalogues are also destroyed in here, so the grant's time includes
    // freeing them.
    std::size_t request() {
        const auto seed = launch::resolve_testing_grant(*state, ACCOUNT, policy->reference(), &*policy);
        const auto catalogs = policy->catalogs_for_account(*seed, ACCOUNT);
        return catalogs.first.items().size() + catalogs.second.items_in_map_order().size();
    }
};

// Built on the first call, which each benchmark makes before its loop, so setup stays out of the
// measured time.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StrictParseOfCapturedConnect(benchmark::State& s) {
    Fixture& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(json::parse(f.connect_body));
    s.counters["bytes"] = static_cast<double>(f.connect_body.size());
}

void BM_TestingGrantPerRequest(benchmark::State& s) {
    Fixture& f = fixture();
    using clock = std::chrono::steady_clock;
    clock::duration parse{};
    clock::duration grant{};
    for (auto _ : s) {
        const auto a = clock::now();
        benchmark::DoNotOptimize(f.request());
        // One reading ends the grant and starts the parse, so the two intervals meet without a
        // gap.
        const auto b = clock::now();
        benchmark::DoNotOptimize(json::parse(f.connect_body));
        const auto c = clock::now();
        grant += b - a;
        parse += c - b;
    }
    // This divides total by total instead of averaging per-iteration ratios: grants of 10 and 10
    // against parses of 10 and 30 give 20 / 40 = 0.5, not 0.67.
    s.counters["grant_over_parse"] =
        std::chrono::duration<double>(grant).count() / std::chrono::duration<double>(parse).count();
}

}  // namespace

BENCHMARK(BM_StrictParseOfCapturedConnect)->Unit(benchmark::kMicrosecond);
// The time printed per iteration covers the grant and the parse together; the counter separates
// them.
BENCHMARK(BM_TestingGrantPerRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
