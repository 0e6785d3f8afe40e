// The account-derived facts the multiplayer plane cannot take from the stock
// client: who a player is, which launcher selection a stock start or join
// form stands for, whether a private lobby may be joined, and which Map rows
// and spawns an account's reserve shows. It keeps no mutable state: every
// answer is computed from the runtime configuration, the static Map
// catalogue, the account service, the Dedazi Rivud rules and one account
// snapshot taken for that call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "server/accounts/account_service.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/multiplayer/multiplayer_http.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/multiplayer/multiplayer_static_map.hpp"
#include "server/store/purchase_catalog.hpp"

namespace brackmoor::server::multiplayer {

// The production multiplayer graph cannot be proven.
class MultiplayerRuntimeError : public std::invalid_argument {
public:
    explicit MultiplayerRuntimeError(const std::string& message) : std::invalid_argument(message) {}
};
// A live account input is absent, stale or inconsistent.
class MultiplayerRuntimeUnavailable : public MultiplayerRuntimeError {
public:
    using MultiplayerRuntimeError::MultiplayerRuntimeError;
};

inline constexpr std::size_t MAX_SNAPSHOT_STATISTICS_BYTES = 16'777'216;
inline constexpr std::size_t MAX_SNAPSHOT_ROWS_BYTES = 4'194'304;
inline constexpr std::size_t MAX_SNAPSHOT_SELECTIONS = 4096;
inline constexpr std::string_view ACCOUNT_SUBJECT_TAG{"brackmoor-veltane-multiplayer-account-subject-v1\0", 49};

// An account-owned world-item launch selection with every field in range
// ("account multiplayer selection is invalid" otherwise).
void require_world_item_selection(const launch::FixedLaunchSelection& selection);

// One account's multiplayer view, fixed once built and isolated from the
// leased state it came from: compact JSON bytes of its Statistics/total
// body and of its dynamic Map rows, and its world-item selections.
class AccountMultiplayerSnapshot {
public:
    struct Fields {
        std::string account_id;
        json::Value statistics_state;
        std::optional<json::Value> collectables_state{};
        std::vector<json::Value> dynamic_rows{};
        std::vector<launch::FixedLaunchSelection> dynamic_selections{};
    };
    explicit AccountMultiplayerSnapshot(Fields fields);

    const std::string& account_id() const noexcept { return account_id_; }
    // A fresh Statistics/total object.
    json::Value statistics_total() const;
    // Fresh row objects of one reserve, in stored order.
    json::Value dynamic_rows_for(std::int64_t reserve) const;
    std::vector<SelectionHandle> selections_for(std::int64_t reserve) const;
    std::size_t dynamic_row_count() const noexcept { return row_count_; }
    std::size_t selection_count() const noexcept { return selections_.size(); }

private:
    std::string account_id_;
    std::string statistics_json_;
    std::string rows_json_;
    std::size_t row_count_ = 0;
    std::vector<SelectionHandle> selections_;
};

using AccountSnapshotProvider =
    std::function<std::shared_ptr<const AccountMultiplayerSnapshot>(const accounts::Account&)>;

class MultiplayerRuntimeAuthority {
public:
    // Re-validates the configuration, checks each collaborator ("multiplayer
    // account service is invalid", "multiplayer purchase catalogue is
    // invalid", "multiplayer Dedazi Rivud catalogue is unavailable",
    // "multiplayer static Map catalogue is invalid", "multiplayer account
    // snapshot provider is invalid") and proves the static Map coverage.
    MultiplayerRuntimeAuthority(std::shared_ptr<const MultiplayerRuntimeConfig> config,
                                std::shared_ptr<accounts::AccountService> account_service,
                                std::shared_ptr<const store::PurchaseCatalog> purchase_catalog,
                                std::shared_ptr<const StaticMapLocationCatalog> static_map_catalog,
                                AccountSnapshotProvider snapshot_provider);

    MultiplayerPrincipal principal(const accounts::Account& account, std::string_view trusted_source_ipv4) const;
    bool accepts_trusted_source_ipv4(std::string_view value) const;
    SelectionHandle authorize_start(const accounts::Account& account, const StartMultiplayerForm& form) const;
    SelectionHandle authorize_join(const accounts::Account& account, const JoinMultiplayerForm& form,
                                   const accounts::Account& host_account, const StartMultiplayerForm& host_form,
                                   const LobbyVersion& lobby_version) const;
    bool authorize_private_join(const MultiplayerPrincipal& joining, const MultiplayerPrincipal& host,
                                const JoinMultiplayerForm& form) const;
    MapProjectionHandle locations(const accounts::Account& account, const MapLocationsRequest& request) const;

    static std::string account_subject_fingerprint(std::string_view account_id);

    const std::shared_ptr<const MultiplayerRuntimeConfig>& config() const noexcept { return config_; }
    const std::shared_ptr<accounts::AccountService>& account_service() const noexcept { return account_service_; }

private:
    std::shared_ptr<const AccountMultiplayerSnapshot> snapshot_of(const accounts::Account& account) const;
    SelectionHandle candidate(const AccountMultiplayerSnapshot& snapshot, const SelectionHandle& configured,
                              std::int64_t reserve, std::int64_t start, std::string_view loctype, std::int64_t time,
                              std::int64_t loadout_id) const;
    bool allowed_definition(const launch::FixedLaunchSelection& selection) const;
    void prove_static_map_coverage() const;

    std::shared_ptr<const MultiplayerRuntimeConfig> config_;
    std::shared_ptr<accounts::AccountService> account_service_;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog_;
    std::shared_ptr<const StaticMapLocationCatalog> static_map_catalog_;
    AccountSnapshotProvider snapshot_provider_;
    std::set<launch::TentDefinition> allowed_definitions_;
};

std::ostream& operator<<(std::ostream& out, const AccountMultiplayerSnapshot& snapshot);
std::ostream& operator<<(std::ostream& out, const MultiplayerRuntimeAuthority&);

}  // namespace brackmoor::server::multiplayer
