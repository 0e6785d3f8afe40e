// The stock selection bindings: binding to the launcher catalogue, the
// derived indexes and the start, join, Map and environment lookups.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/multiplayer/multiplayer_selection_bindings.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;
using testing::runtime::binding;
using testing::runtime::catalog;
using testing::runtime::Expedition;

// Copies the rows into the JSON array that bind_runtime_selections takes. Bindings come back in
// row order, so the tests below can name a binding by the index of its row.
std::vector<RuntimeSelectionBinding> bind_all(const std::vector<json::Value>& bindings,
                                          const launch::LauncherCatalog& launcher) {
    return bind_runtime_selections(json::Array(bindings.begin(), bindings.end()), launcher);
}

TEST(MultiplayerSelectionBindings, BindingRefusals) {
    // Two launcher selections that b1 and b2 match one to one. The refusals below bend either this
    // catalogue or that pair of bindings.
    const auto two = catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.2", 3}});
    const auto b1 = binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1");
    const auto b2 = binding(3, 2, "LODGE", 540, "reserve.3", "spawn.2");
    struct Row {
        std::vector<json::Value> bindings;
        launch::LauncherCatalog launcher;
        const char* message;
    };
    // Two of these rows differ only in time. With b1 at (3, 1, LODGE, 540), a second binding at
    // 600 makes the Map selector (3, 1, LODGE) ambiguous, while one at 540 repeats the whole stock
    // selector. Location 5 has a stock selector of its own but reuses spawn.1, so there the
    // launcher side reports the duplicate.
    const Row rows[] = {
        {{b1}, two, "multiplayer selection bindings are incomplete"},
        {{b1, b2},
         catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.1", 3, "night"}, {"reserve.3", "spawn.2", 3}}),
         "launcher catalog contains ambiguous selections"},
        {{b1, binding(4, 2, "LODGE", 540, "reserve.3", "spawn.2")}, two,
         "multiplayer selection has no unique launcher-catalog match"},
        {{b1, binding(3, 1, "LODGE", 600, "reserve.3", "spawn.2")}, two, "stock Map selector is ambiguous"},
        {{b1, binding(3, 1, "LODGE", 540, "reserve.3", "spawn.2")}, two, "stock multiplayer selectors are duplicated"},
        {{b1, binding(3, 5, "LODGE", 540, "reserve.3", "spawn.1")}, two,
         "launcher-catalog selection binding is duplicated"},
        {{b1, b2}, catalog({}), "launcher catalog is invalid"},
        {{b1, b2}, catalog({{"reserve.3", "spawn 1", 3}}), "launcher catalog spawn ID is invalid"},
        {{b1, b2}, catalog({{"reserve.3", "spawn.1", 0}}), "launcher catalog world reserve ID is invalid"},
        {{b1, b2}, catalog({{"reserve.3", "spawn.1", 3, ""}}), "launcher catalog connect variant is invalid"},
        {{json::Value(1)}, two, "multiplayer selection binding shape is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        expect_error<MultiplayerRuntimeConfigError>([&] { bind_all(row.bindings, row.launcher); }, row.message);
    }
    // The copies of b1 would also clash with each other, so the expected sentence shows that the
    // count is judged before the rows are compared.
    std::vector<json::Value> too_many(MAX_SELECTION_BINDINGS + 1, b1);
    expect_error<MultiplayerRuntimeConfigError>([&] { bind_all(too_many, two); },
                                                "multiplayer selection bindings are invalid");
    expect_error<MultiplayerRuntimeConfigError>([&] { bind_runtime_selections(json::Object{}, two); },
                                                "multiplayer selection bindings are invalid");

    // One stock environment key with two launcher contexts.
    const auto split = catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3b", "spawn.2", 3}});
    // Both rows share stock reserve 3 and time 540 but name different launcher reserves. Their
    // selectors are unique, so binding accepts them and the conflict appears only when the indexes
    // group them by environment. Binding outside expect_error keeps a refusal at this step from
    // passing as the expected one.
    const auto bound = bind_all({b1, binding(3, 2, "LODGE", 540, "reserve.3b", "spawn.2")}, split);
    expect_error<MultiplayerRuntimeConfigError>([&] { derive_runtime_selection_indexes(bound); },
                                                "stock multiplayer selection environment is ambiguous");
}

TEST(MultiplayerSelectionBindings, StartTimePolicy) {
    // Canonical time id: any allowed start time moves the selection.
    const auto canonical = catalog({{"reserve.3", "spawn.1", 3}});
    // The stock time 361 and the selection's time id, time.0900, are separate values, so the
    // lookups below can tell which of the two gave the answer.
    const auto bound = bind_all({binding(3, 1, "LODGE", 361, "reserve.3", "spawn.1")}, canonical);
    // Start times count minutes after midnight: 360 / 60 = 6, which gives time.0600.
    const auto at_six = selection_for_start(bound, 3, 1, "LODGE", 360, 1);
    ASSERT_NE(at_six, nullptr);
    EXPECT_EQ(at_six->time_id, "time.0600");
    EXPECT_EQ(at_six->spawn_id, "spawn.1");
    // The moved start is a separate object. If the lookup wrote into the bound selection, one
    // player's start time would leak into later lookups.
    EXPECT_EQ(bound[0].selection()->time_id, "time.0900");
    // 361 is no start time: only as the binding's own stock time.
    EXPECT_EQ(selection_for_start(bound, 3, 1, "LODGE", 361, 1), bound[0].selection());
    // 362 is neither an allowed start time nor the bound stock time 361, so both ways to a result
    // fail.
    EXPECT_EQ(selection_for_start(bound, 3, 1, "LODGE", 362, 1), nullptr);
    // The bound time itself gives the bound object.
    EXPECT_EQ(selection_for_start(bound, 3, 1, "LODGE", 540, 1), bound[0].selection());

    // A legacy time id: only the exact stock time.
    const auto legacy = catalog({{"reserve.3", "spawn.1", 3}}, "time.legacy-dawn");
    const auto legacy_bound = bind_all({binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1", "time.legacy-dawn")}, legacy);
    EXPECT_NE(selection_for_start(legacy_bound, 3, 1, "LODGE", 540, 1), nullptr);
    // A legacy id has no clock form that could be rewritten to 10:00, so the selection stays tied
    // to 540.
    EXPECT_EQ(selection_for_start(legacy_bound, 3, 1, "LODGE", 600, 1), nullptr);

    // Out of range or not matching: null, never an error.
    EXPECT_EQ(selection_for_start(bound, 3, 1, "lodge", 540, 1), nullptr);
    // Only the loadout differs from the lookup at 540 that succeeded above.
    EXPECT_EQ(selection_for_start(bound, 3, 1, "LODGE", 540, 2), nullptr);
    EXPECT_EQ(selection_for_start(bound, 0, 1, "LODGE", 540, 1), nullptr);
    EXPECT_EQ(selection_for_start(bound, 3, -1, "LODGE", 540, 1), nullptr);
    EXPECT_EQ(selection_for_start(bound, 3, 1, std::string(33, 'L'), 540, 1), nullptr);
}

TEST(MultiplayerSelectionBindings, MapAndEnvironmentLookups) {
    // Reserve 3: two stock times with canonical time ids (two environments);
    // reserve 4: one.
    const auto launcher = catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.2", 3}, {"reserve.4", "spawn.1", 4}});
    const auto bound = bind_all({binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                             binding(3, 2, "STAND", 600, "reserve.3", "spawn.2"),
                             binding(4, 7, "LODGE", 540, "reserve.4", "spawn.1")},
                            launcher);
    const auto indexes = derive_runtime_selection_indexes(bound);
    // Environments follow binding order: [0] is reserve 3 at 540, [1] is reserve 3 at 600 and [2]
    // is reserve 4 at 540. The size must hold before the checks below index up to [2], hence
    // ASSERT.
    ASSERT_EQ(indexes.environments.size(), 3u);
    EXPECT_EQ(indexes.start.size(), 3u);

    // The Map lookup takes neither time nor loadout, which is why binding refuses two times for
    // one Map selector. Comparing pointers proves that the bound object itself is returned, not an
    // equal copy.
    EXPECT_EQ(selection_for_map(indexes, 3, 2, "STAND"), bound[1].selection());
    EXPECT_EQ(selection_for_map(indexes, 3, 2, "stand"), nullptr);
    EXPECT_EQ(selection_for_map(indexes, 3, 2, "LODGE"), nullptr);

    // The exact key; then, at an allowed start time, the one canonical-time
    // environment of the reserve and loadout.
    EXPECT_EQ(environment_for_stock(indexes, 3, 600, 1), &indexes.environments[1]);
    // Reserve 4 is bound at 540 only, so 660 (11:00) misses the exact key and falls back to the
    // reserve's single canonical environment.
    EXPECT_EQ(environment_for_stock(indexes, 4, 660, 1), &indexes.environments[2]);
    EXPECT_EQ(environment_for_stock(indexes, 3, 660, 1), nullptr);  // two candidates
    EXPECT_EQ(environment_for_stock(indexes, 4, 661, 1), nullptr);  // not a start time
    EXPECT_EQ(environment_for_stock(indexes, 4, 1440, 1), nullptr);
    // Null stands for both too many and none: reserve 3 has two environments, reserve 5 has no
    // binding.
    EXPECT_EQ(unique_environment_for_map(indexes, 3), nullptr);
    EXPECT_EQ(unique_environment_for_map(indexes, 4), &indexes.environments[2]);
    EXPECT_EQ(unique_environment_for_map(indexes, 5), nullptr);

    const auto& environment = indexes.environments[2];
    // A copy, because the fields are changed one after another below and the bound selection must
    // stay as it is.
    auto tent = *bound[2].selection();
    EXPECT_TRUE(environment.matches(tent));
    tent.time_id = "time.1500";  // both canonical
    EXPECT_TRUE(environment.matches(tent));
    tent.connect_variant = "night";
    EXPECT_FALSE(environment.matches(tent));
    tent.connect_variant = "base";
    tent.world_reserve_id = 3;
    EXPECT_FALSE(environment.matches(tent));
    // The reserve number is back at 4, so it cannot be the cause of the next mismatch.
    tent.world_reserve_id = 4;
    tent.time_id = "time.legacy";
    EXPECT_FALSE(environment.matches(tent));

    // The key accepts minutes of one day: 1439 is 23:59, while 24 * 60 = 1440 and -1 give an empty
    // optional instead of an error.
    EXPECT_TRUE(exact_stock_key(3, 1, "LODGE", 1439, 1).has_value());
    EXPECT_FALSE(exact_stock_key(3, 1, "LODGE", 1440, 1).has_value());
    EXPECT_FALSE(exact_stock_key(3, 1, "LODGE", -1, 1).has_value());
}

TEST(MultiplayerSelectionBindings, ConnectVariantsAreCollectedSorted) {
    const auto launcher = catalog({{"reserve.3", "spawn.1", 3, "zeta"}, {"reserve.3", "spawn.2", 3, "alpha"},
                                   {"reserve.3", "spawn.3", 3, "zeta"}});
    const auto indexes = derive_runtime_selection_indexes(bind_all({binding(3, 1, "LODGE", 540, "reserve.3", "spawn.1"),
                                                                binding(3, 2, "LODGE", 540, "reserve.3", "spawn.2"),
                                                                binding(3, 3, "LODGE", 540, "reserve.3", "spawn.3")},
                                                               launcher));
    // Differing connect variants do not split an environment: the three bindings share reserve,
    // time and loadout and so fall into one.
    ASSERT_EQ(indexes.environments.size(), 1u);
    // The catalogue lists zeta, alpha, zeta; the result is sorted and holds the repeated zeta
    // once.
    EXPECT_EQ(indexes.environments[0].connect_variants(), (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
