// What the service does with the launch artifacts: the checks that bind the
// composed catalogue and variant stores to the captured corpus at
// construction, and the four launch steps that fit the captured connect
// document to one launched selection (connect variant, reserve population,
// tent spawn, hunt time). Each raises its own module's error, which the
// constructor turns into a refusal to start and the connect pipeline into
// 503 contract_unavailable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/json/value.hpp"
#include "server/launch/captured_reserve_populations.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/tent_spawn.hpp"

namespace brackmoor::server::launch {

// A launch step found the connect document or the selection unfit.
class ConnectLaunchStepError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct LaunchStores {
    const ExpeditionVariantStore* expedition_variants = nullptr;
    const CapturedReservePopulationStore* captured_reserve_populations = nullptr;
    const CommunityReservePolicyStore* community_reserve_policy = nullptr;
};

struct LaunchBindingInputs {
    const LauncherCatalog* launcher_catalog = nullptr;
    LaunchStores stores{};
    std::string_view subject_fingerprint{};
    // Bodies of the captured connect and Application contracts; nothing when
    // the corpus lacks the route.
    std::optional<std::string_view> connect_body{};
    std::optional<std::string_view> application_body{};
};

// The construction checks; throws the error of the first check that fails.
void validate_launch_binding(const LaunchBindingInputs& inputs);

// The four launch steps on a decoded connect document, in order.
void apply_launch_selection(const FixedLaunchSelection& selection, const LaunchStores& stores,
                            json::Value& connect_payload);

}  // namespace brackmoor::server::launch
