// One renewal of an account's access bearer at a time: the account's other
// requests take its answer, and the service's own refusal or silence stays
// the answer for a short while, so the account's next pages do not each
// wait on a silent service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace brackmoor::launcher {

// What a renewal at the service came to.
enum class RenewalOutcome {
    renewed,
    refused,      // the service no longer takes the device credential
    unavailable,  // no answer, or one that could not be used
    not_asked,    // nothing to renew with, or the launcher's own side failed
};

// How long the service's refusal or silence is taken as the answer for the
// account's next pages.
inline constexpr std::int64_t RENEWAL_FAILURE_MEMORY_SECONDS = 30;

class GateRenewals {
public:
    explicit GateRenewals(const Clock& clock) : clock_(clock) {}

    // Runs `attempt` for the account unless a running one's answer or a
    // remembered failure at the service answers; true when the account was
    // renewed. An attempt that raises is rethrown to its own caller only;
    // the requests that waited on it take it as not renewed, and nothing
    // of it is remembered.
    bool run(const std::string& account_key, const std::function<RenewalOutcome()>& attempt);

private:
    struct Flight {
        bool running = false;
        bool ok = false;
        std::uint64_t round = 0;
        std::optional<std::int64_t> failed_at{};
    };

    std::int64_t now_seconds() const;

    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Flight> flights_;
};

}  // namespace brackmoor::launcher
