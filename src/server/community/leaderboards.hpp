// Global rankings over the local accounts' gameplay state: best trophy
// score and longest shot per species, Dedazi Rivud, the Hall of Fame and
// the single and double antler boards. All views of one page load rank the
// same short-lived snapshot of every listed account; one rebuild runs at a
// time while the previous snapshot serves, and reads again only the accounts
// whose standing version moved since their facts were computed. Rows carry the owner's
// account id under `_account` for personal look-ups; `public_body` strips
// it before anything is encoded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"

namespace brackmoor::server::accounts {
class AccountService;
}
namespace brackmoor::server::state {
class AccountGameplayStateRegistry;
}
namespace brackmoor::server::store {
class PurchaseCatalog;
}

namespace brackmoor::server::community {

inline constexpr std::int64_t LEADERBOARD_TYPE_SCORE = 1;
inline constexpr std::int64_t LEADERBOARD_TYPE_RANGE = 2;
inline constexpr std::int64_t LEADERBOARD_TYPE_HUNTERSCORE = 3;
inline constexpr std::int64_t LEADERBOARD_TYPE_ANTLERS = 6;
inline constexpr std::int64_t DEFAULT_LIMIT = 30;
inline constexpr std::int64_t MAX_LIMIT = 100;
inline constexpr std::int64_t MAX_ACCOUNTS = 10000;
inline constexpr std::size_t SUMMARY_RECORDS = 3;
inline constexpr double MAX_LEADERBOARD_CACHE_SECONDS = 60.0;

// A refused construction (a value error).
class LeaderboardError : public std::invalid_argument {
public:
    explicit LeaderboardError(const char* message) : std::invalid_argument(message) {}
};
// A refused request: board type, antler kind, page, unknown species or antler.
class LeaderboardRequestError : public LeaderboardError {
public:
    explicit LeaderboardRequestError(const char* message) : LeaderboardError(message) {}
};
// "leaderboard identities are unavailable": the account list could not be read.
class LeaderboardUnavailableError : public LeaderboardError {
public:
    LeaderboardUnavailableError() : LeaderboardError("leaderboard identities are unavailable") {}
};

// The value with every `_account` member removed at every depth.
json::Value public_body(const json::Value& value);

class LeaderboardService {
public:
    // The catalogue must carry its Application binding and list at least one
    // species. `cache_seconds` from 0.0 to 60.0; with 0 only a snapshot of
    // the very same clock reading is reused.
    LeaderboardService(accounts::AccountService& accounts, state::AccountGameplayStateRegistry& registry,
                       const store::PurchaseCatalog& catalog, const Clock& clock = default_clock(),
                       double cache_seconds = 2.0, const FirstPartyHosts& hosts = FirstPartyHosts::defaults());
    ~LeaderboardService();
    LeaderboardService(const LeaderboardService&) = delete;
    LeaderboardService& operator=(const LeaderboardService&) = delete;

    json::Value summary(std::int64_t board_type);
    json::Value details(std::int64_t board_type, std::int64_t species_id);
    json::Value current_personal(std::string_view account_id);
    json::Value hunter_scores(std::string_view account_id, std::int64_t offset, std::int64_t limit);
    json::Value hall_of_fame();
    json::Value minigame(std::int64_t offset, std::int64_t limit);
    json::Value antler_summary(std::string_view kind);
    json::Value antler_details(std::string_view kind, std::int64_t antler_id);
    json::Value antler_personal(std::string_view kind, std::int64_t antler_id, std::string_view account_id);
    // The account's Dedazi Rivud rank, or 0.
    std::int64_t rank_for_account(std::string_view account_id);
    // Listed species in display order (by name, then id).
    std::vector<std::int64_t> species_ids() const;

    // How many snapshots have been built (for diagnostics).
    std::uint64_t snapshot_builds() const;
    // How many account documents rebuilds have read (for diagnostics): an
    // account whose facts are current is not read again.
    std::uint64_t documents_read() const;

    struct Hunter;
    struct Snapshot;
    struct Species {
        std::int64_t id = 0;
        std::string name;
    };

private:
    // An account's facts as the last rebuild computed them, with the
    // standing version read before its document and the identity they were
    // built with.
    struct Facts {
        std::uint64_t version = 0;
        json::Value user_id;
        std::string username;
        std::shared_ptr<const Hunter> hunter;
    };

    std::shared_ptr<const Snapshot> hunters();
    std::shared_ptr<Snapshot> build_snapshot();

    accounts::AccountService& accounts_;
    state::AccountGameplayStateRegistry& registry_;
    const store::PurchaseCatalog& catalog_;
    const Clock& clock_;
    double cache_seconds_;
    FirstPartyHosts hosts_;
    std::vector<Species> species_;                     // display order
    std::map<std::int64_t, std::string> defines_;      // listed species id -> define
    std::map<std::int64_t, std::int64_t> antler_species_;  // antler id -> species id
    std::map<std::int64_t, std::int64_t> species_antler_;  // species id -> antler id

    mutable std::mutex mutex_;
    std::condition_variable built_;  // the first snapshot, for requests that have none
    bool building_ = false;
    std::shared_ptr<const Snapshot> snapshot_;
    std::chrono::steady_clock::time_point snapshot_time_{};
    std::uint64_t builds_ = 0;
    std::uint64_t documents_read_ = 0;
    // Each listed account's facts as the last rebuild left them; only the
    // one rebuild in progress touches them.
    std::unordered_map<std::string, Facts> facts_;
};

// The avatar route of a profile domain: its appearance's avatar, else the
// default one.
std::string profile_avatar_route(const json::Value& profile_state, const FirstPartyHosts& hosts);

}  // namespace brackmoor::server::community
