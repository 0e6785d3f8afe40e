// The one-to-one binding between the stock client's numeric launch
// selectors (reserve, start, location type, hunt time, loadout) and the
// launcher catalogue's selections, the indexes derived from it and the
// lookups the account multiplayer authority makes for start, join and Map
// requests. Everything here is an immutable part of the multiplayer runtime
// configuration.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/value.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"

namespace brackmoor::server::multiplayer {

// Every refusal of the runtime configuration file and its bindings; the
// sentence names the element, never its value.
class MultiplayerRuntimeConfigError : public std::invalid_argument {
public:
    explicit MultiplayerRuntimeConfigError(const std::string& message) : std::invalid_argument(message) {}
};

inline constexpr std::size_t MAX_SELECTION_BINDINGS = 4096;
inline constexpr std::int64_t MAX_STOCK_TIME = 1439;

using RuntimeSelection = std::shared_ptr<const launch::FixedLaunchSelection>;

class StockLaunchSelector {
public:
    // MultiplayerRuntimeConfigError "stock <field> is invalid" outside the ranges.
    StockLaunchSelector(std::int64_t reserve, std::int64_t start, std::string loctype, std::int64_t time,
                        std::int64_t loadout_id);
    std::int64_t reserve() const noexcept { return reserve_; }
    std::int64_t start() const noexcept { return start_; }
    const std::string& loctype() const noexcept { return loctype_; }
    std::int64_t time() const noexcept { return time_; }
    std::int64_t loadout_id() const noexcept { return loadout_id_; }
    using ExactKey = std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t>;
    using MapKey = std::tuple<std::int64_t, std::int64_t, std::string>;
    ExactKey exact_key() const { return {reserve_, start_, loctype_, time_, loadout_id_}; }
    MapKey map_key() const { return {reserve_, start_, loctype_}; }
    bool operator==(const StockLaunchSelector&) const = default;

private:
    std::int64_t reserve_, start_;
    std::string loctype_;
    std::int64_t time_, loadout_id_;
};

class RuntimeSelectionBinding {
public:
    RuntimeSelectionBinding(StockLaunchSelector stock, RuntimeSelection selection)
        : stock_(std::move(stock)), selection_(std::move(selection)) {}
    const StockLaunchSelector& stock() const noexcept { return stock_; }
    const RuntimeSelection& selection() const noexcept { return selection_; }
    bool operator==(const RuntimeSelectionBinding& other) const noexcept;

private:
    StockLaunchSelector stock_;
    RuntimeSelection selection_;
};

// The launcher-side context shared by every binding of one (stock reserve,
// stock time, stock loadout id). It names no spawn.
class RuntimeSelectionEnvironment {
public:
    RuntimeSelectionEnvironment(std::int64_t stock_reserve, std::int64_t stock_time, std::int64_t stock_loadout_id,
                                std::string client_build, std::string reserve_id, std::string launcher_loadout_id,
                                std::string time_id, std::string language, std::vector<std::string> connect_variants);
    std::int64_t stock_reserve() const noexcept { return stock_reserve_; }
    std::int64_t stock_time() const noexcept { return stock_time_; }
    std::int64_t stock_loadout_id() const noexcept { return stock_loadout_id_; }
    const std::string& client_build() const noexcept { return client_build_; }
    const std::string& reserve_id() const noexcept { return reserve_id_; }
    const std::string& launcher_loadout_id() const noexcept { return launcher_loadout_id_; }
    const std::string& time_id() const noexcept { return time_id_; }
    const std::string& language() const noexcept { return language_; }
    // Sorted ascending, distinct.
    const std::vector<std::string>& connect_variants() const noexcept { return connect_variants_; }
    bool matches(const launch::FixedLaunchSelection& selection) const;
    bool operator==(const RuntimeSelectionEnvironment&) const = default;

private:
    std::int64_t stock_reserve_, stock_time_, stock_loadout_id_;
    std::string client_build_, reserve_id_, launcher_loadout_id_, time_id_, language_;
    std::vector<std::string> connect_variants_;
};

// The private indexes, derived from the bindings alone.
struct RuntimeSelectionIndexes {
    std::vector<std::pair<StockLaunchSelector::ExactKey, RuntimeSelection>> start;
    std::vector<std::pair<StockLaunchSelector::MapKey, RuntimeSelection>> map;
    std::vector<RuntimeSelectionEnvironment> environments;
    // Entry by entry, selections by value.
    bool operator==(const RuntimeSelectionIndexes& other) const;
};

// Binds the file's `selection_bindings` array to the catalogue (its sentences
// are the loader's).
std::vector<RuntimeSelectionBinding> bind_runtime_selections(const json::Value& bindings,
                                                             const launch::LauncherCatalog& catalog);
// MultiplayerRuntimeConfigError "stock multiplayer selection environment is
// ambiguous" for one key with two contexts.
RuntimeSelectionIndexes derive_runtime_selection_indexes(const std::vector<RuntimeSelectionBinding>& bindings);

// The lookups; none raises, an argument outside its range answers null.
RuntimeSelection selection_for_start(const std::vector<RuntimeSelectionBinding>& bindings, std::int64_t reserve,
                                     std::int64_t start, std::string_view loctype, std::int64_t time,
                                     std::int64_t loadout_id);
RuntimeSelection selection_for_map(const RuntimeSelectionIndexes& indexes, std::int64_t reserve, std::int64_t start,
                                   std::string_view loctype);
const RuntimeSelectionEnvironment* environment_for_stock(const RuntimeSelectionIndexes& indexes, std::int64_t reserve,
                                                         std::int64_t time, std::int64_t loadout_id);
const RuntimeSelectionEnvironment* unique_environment_for_map(const RuntimeSelectionIndexes& indexes,
                                                              std::int64_t reserve);
std::optional<StockLaunchSelector::ExactKey> exact_stock_key(std::int64_t reserve, std::int64_t start,
                                                             std::string_view loctype, std::int64_t time,
                                                             std::int64_t loadout_id);

std::ostream& operator<<(std::ostream& out, const StockLaunchSelector&);
std::ostream& operator<<(std::ostream& out, const RuntimeSelectionBinding&);
std::ostream& operator<<(std::ostream& out, const RuntimeSelectionEnvironment&);

}  // namespace brackmoor::server::multiplayer
