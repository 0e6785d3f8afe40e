// Binding a loaded testing policy to the captured contracts and the launcher
// catalogue: the testing-grant catalogue document and its digest, the
// references of the earlier grants a bound policy still reads, and the
// activation probe through the seed, the projections and the native profile
// preflight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/first_party_hosts.hpp"
#include "common/json/value.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/native_profile_preflight.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/state/seed_policy_reference.hpp"

namespace brackmoor::server::launch {

struct CapturedResponse {
    int status = 200;
    std::string body;  // bytes exactly as captured
};

// Captured responses by (method, host, path), as the contract store indexes
// them under the host table in force. The service core implements it.
class CapturedResponses {
public:
    virtual ~CapturedResponses() = default;
    virtual std::optional<CapturedResponse> find(std::string_view method, std::string_view host,
                                                 std::string_view path) const = 0;
    virtual const FirstPartyHosts& hosts() const = 0;
};

// One row of the exact-predecessor table: a released successor policy and
// the two earlier grants whose stored seeds it still reads.
struct ExactPredecessor {
    state::AccountSeedPolicyReference successor;
    state::AccountSeedPolicyReference superseded;
    std::string superseded_catalogue_sha256;
    state::AccountSeedPolicyReference previous;
    std::string previous_catalogue_sha256;
};

// Earlier full-access policy ids by catalogue digest.
struct PreviousPolicyId {
    std::string catalogue_sha256;
    std::string policy_id;
};

inline constexpr std::string_view DEFAULT_PREVIOUS_POLICY_ID = "testing.full-access.2026-07-v3";

struct TestingPolicyBindOptions {
    IdentityProjectionOps identity;
    PreflightEvidence evidence;
    // Deployment data: the released policies. This project has released
    // none, so the service passes both empty.
    std::vector<ExactPredecessor> exact_predecessors{};
    std::vector<PreviousPolicyId> previous_policy_ids{};
};

// The testing-grant catalogue document that binding builds, and its digest
// (tooling that writes policy files for a corpus and catalogue).
json::Value testing_catalogue_document(const CapturedResponses& contracts, const LauncherCatalog& launcher_catalog);
std::string testing_catalogue_sha256(const CapturedResponses& contracts, const LauncherCatalog& launcher_catalog);

// The captured routes read at binding.
inline constexpr std::string_view CONNECT_PATH = "/json/vur-01-00/Quarn_GameClient/connect";
inline constexpr std::string_view ME_PATH = "/v1/Me/me";
inline constexpr std::string_view POLL_PATH = "/v1/Me/poll";

}  // namespace brackmoor::server::launch
