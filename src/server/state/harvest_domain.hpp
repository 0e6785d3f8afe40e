// Harvest records: the account's kill ids and the first result of every
// harvest report, keyed by the hunt session fingerprint and the animal, so a
// redelivered report replays its result and a result not yet handed out is
// delivered on a later event-free heartbeat. Pure functions of plain values;
// the GameplayState writers apply them under the document lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_ids.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t HARVEST_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::size_t HARVEST_MAX_RECORDS = 10000;
inline constexpr std::int64_t HARVEST_MAX_KILL_ID = INT64_MAX - 1;

class HarvestDomainError : public InvalidValueError {
public:
    explicit HarvestDomainError(const char* message) : InvalidValueError(message) {}
};

// What record_or_replay_harvest answers: the stored result and whether this
// call created it.
struct HarvestRecordOutcome {
    json::Value result;
    bool created = false;
};

struct HarvestRecordTransition {
    json::Value domain;
    json::Value result;  // the stored result (kill id included)
    bool created = false;
};

json::Value empty_harvest_domain();
json::Value normalize_harvest_domain(const json::Value& value);

// "<fingerprint>:<individual>".
std::string harvest_record_key(const gameplay_ids::HuntSessionFingerprint& session, std::int64_t individual);

// Records the result of a first report under a new kill id, or replays the
// stored one. At the record cap the delivered record of the smallest kill id
// whose session is neither the caller's nor open (per `hunt_sessions`, the
// stored huntSessions domain or none) makes room; when none qualifies the
// harvest is refused.
HarvestRecordTransition harvest_domain_with_record(const json::Value& domain,
                                                   const gameplay_ids::HuntSessionFingerprint& session,
                                                   std::int64_t individual, const json::Value& result,
                                                   bool allow_special_individual, const json::Value* hunt_sessions);

namespace detail {
// The same over a domain already in normal form (the stored one).
HarvestRecordTransition harvest_normal_domain_with_record(json::Value domain,
                                                          const gameplay_ids::HuntSessionFingerprint& session,
                                                          std::int64_t individual, const json::Value& result,
                                                          bool allow_special_individual,
                                                          const json::Value* hunt_sessions);
}  // namespace detail

}  // namespace brackmoor::server::state
