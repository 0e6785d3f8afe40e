// A real account database, a registry of gameplay-state documents filled by
// the landed writers, and a purchase catalogue with species, antlers and one
// Dedazi Rivud rank per golden feather: what the leaderboard and profile
// tests rank and project.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/store/purchase_catalog.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::testing {

// Marsh Stag has two antler rows (the first binds); Sasquatch is suppressed.
inline const char* const LEADERBOARD_SEED = R"json({
  "items": [{"id": 12, "define": "RIFLE_A", "name": "Fen Rifle", "description": "", "type": 1, "cat": 1,
             "price": 1000, "variationname": "Walnut"},
            {"id": 13, "define": "RIFLE_B", "name": "Moor Rifle", "description": "", "type": 1, "cat": 1,
             "price": 900},
            {"id": 25, "define": "DOG_A", "name": "Fen Hound", "description": "", "type": 25, "client_type": 25,
             "price": 500, "inventory": {"slots": [0, 26]}}],
  "bundles": [],
  "species": [{"id": 7, "define": "RIDGE_BOAR", "name": "Ridge Boar"},
              {"id": 3, "define": "MARSH_STAG", "name": "Marsh Stag"},
              {"id": 31, "define": "SASQUATCH", "name": "Sasquatch"},
              {"id": 12, "define": "CANADA_GOOSE", "name": "Fen Goose"},
              {"id": "9", "define": "TEXT_ID", "name": "Text"},
              {"id": 40, "define": "NAMELESS"}],
  "collectables": [{"id": 2, "define": "FEATHER_GOLD", "name": "Golden Feather", "cat": "FEATHER"},
                   {"id": 10, "define": "ANTLER_STAG", "name": "Stag Shed", "cat": "ANTLER",
                    "species_define": "MARSH_STAG"},
                   {"id": 11, "define": "ANTLER_STAG_B", "name": "Stag Shed B", "cat": "ANTLER",
                    "species_define": "MARSH_STAG"},
                   {"id": 12, "define": "ANTLER_BOAR", "name": "Boar Tusk", "cat": "ANTLER",
                    "species_define": "RIDGE_BOAR"},
                   {"id": 13, "define": "ANTLER_YETI", "name": "Yeti", "cat": "ANTLER",
                    "species_define": "SASQUATCH"}],
  "ranks": {"collecting": {"id": 3, "ranks": [{"id": 31, "value": "collectable.FEATHER_GOLD.collected"}]}}
})json";

inline server::store::PurchaseCatalog leaderboard_catalog(bool with_ranks = true) {
    json::Value seed = json::parse(LEADERBOARD_SEED);
    if (!with_ranks) seed.as_object().erase("ranks");
    return server::store::PurchaseCatalog::from_seed(seed);
}

inline const std::string HUNTER_PASSWORD = "correct horse battery staple";

struct CommunityWorld {
    server::accounts::testing::ServiceFixture accounts;
    TempDir states_dir;
    std::unique_ptr<server::state::AccountGameplayStateRegistry> registry =
        std::make_unique<server::state::AccountGameplayStateRegistry>(states_dir.path());
    server::store::PurchaseCatalog catalog = leaderboard_catalog();
    ManualClock clock;

    std::string add_hunter(const std::string& name) {
        return accounts.service->register_account(name, HUNTER_PASSWORD, name).account_id();
    }
    server::state::AccountGameplayStateRegistry::Lease lease(const std::string& account_id) {
        return registry->lease(account_id);
    }
    // Closes every document and opens a fresh registry over the same files
    // (for a file changed behind the registry's back), with each account's
    // share of request threads and how long a thread past it may wait.
    void reopen_registry(std::int64_t threads_per_account = server::state::DEFAULT_MAX_THREADS_PER_ACCOUNT,
                         std::chrono::milliseconds share_wait = server::state::DEFAULT_THREAD_SHARE_WAIT) {
        registry.reset();
        registry = std::make_unique<server::state::AccountGameplayStateRegistry>(
            states_dir.path(), server::state::DEFAULT_MAX_OPEN_STATES, server::state::gameplay_state_factory(),
            server::state::GameplayStateInitializer{}, threads_per_account, share_wait);
    }
};

// One request of an account in flight: its lease held on a thread of its
// own from construction until this goes. A refused lease fails the test.
class RequestInFlight {
public:
    RequestInFlight(server::state::AccountGameplayStateRegistry& registry, const std::string& account_id)
        : thread_([this, &registry, account_id] {
              try {
                  auto lease = registry.lease(account_id);
                  held_.count_down();
                  release_.wait();
              } catch (...) {
                  ADD_FAILURE() << "the request's lease was refused";
                  held_.count_down();
              }
          }) {
        held_.wait();
    }
    ~RequestInFlight() { release_.count_down(); }
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

private:
    std::latch held_{1};
    std::latch release_{1};
    std::jthread thread_;  // joined first, once let go
};

}  // namespace brackmoor::testing
