// One heartbeat as it passes the pipeline's stages (envelope, presence,
// credits, harvest, pushes, answer): what the request said and what each
// stage found, handed along so that no stage reads the request again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/app/response.hpp"
#include "server/community/trophy_photo_protocol.hpp"
#include "server/gameplay/heartbeat.hpp"
#include "server/gameplay/world_item_events.hpp"
#include "server/progression/collectables_protocol.hpp"

namespace brackmoor::server {
struct ContractResponse;
}

namespace brackmoor::server::gameplay {

// What the heartbeat changes in memory besides the state: the credits' feed
// lines and the session's remembered reports. They take effect only with
// the commit of the credits they belong to, so a failed commit leaves
// memory as it was and its resend queues each line once.
class AfterCommit {
public:
    explicit AfterCommit(std::function<void(const std::string&, json::Value)> feed) : feed_(std::move(feed)) {}
    AfterCommit(const AfterCommit&) = delete;
    AfterCommit& operator=(const AfterCommit&) = delete;
    // The sink the credit stages queue their lines to.
    std::function<void(const std::string&, json::Value)> staging_sink() {
        return [this](const std::string& session, json::Value line) { lines_.emplace_back(session, std::move(line)); };
    }
    void remember(const std::string& session, HeardHuntEvents heard) { heard_.emplace(session, std::move(heard)); }
    void landed(GameplaySessions& sessions);

private:
    std::function<void(const std::string&, json::Value)> feed_;
    std::vector<std::pair<std::string, json::Value>> lines_;
    std::optional<std::pair<std::string, HeardHuntEvents>> heard_;
};

// The events the stages act on, found in one pass.
struct EventScan {
    std::vector<const json::Value*> harvests;
    std::vector<progression::CollectablePickup> pickups;
    std::vector<community::TrophyPhotoRequest> photos;
};

class HeartbeatBatch {
public:
    HeartbeatBatch(const HeartbeatDependencies& dependencies, const HeartbeatContext& context,
                   const HeaderList& headers, std::string_view body, const RequestTransportContext* transport);
    HeartbeatBatch(const HeartbeatBatch&) = delete;
    HeartbeatBatch& operator=(const HeartbeatBatch&) = delete;

    // The composition's dependencies, the credits' feed sink held back until
    // their commit lands.
    HeartbeatDependencies d;
    AfterCommit after_commit;
    progression::ProgressionDiagnostics* diagnostics = nullptr;
    const HeartbeatContext& context;
    state::GameplayState& state;
    const HeaderList& headers;
    std::string_view body;
    const RequestTransportContext* transport = nullptr;

    // Envelope: the captured answer, the events and the hunt session.
    const ContractResponse* answer_contract = nullptr;
    json::Value parsed;
    const json::Value* events = nullptr;
    std::optional<SessionId> hunt_session;
    DogReportPartition partition;

    // Credits: what the stages before the state batch planned and recorded.
    FeederRefillPlanning fill;
    EventScan scan;
    std::vector<progression::CheckedTelemetryEvent> telemetry;
    bool hunt_session_issued = false;
    // The hunt session's telemetry stays in the cache from its recording
    // and take-back to the end of the heartbeat, whatever others record.
    progression::HarvestTelemetryCache::Pin telemetry_pin;
    json::Value item_patches{json::Array{}};
    std::optional<std::string> telemetry_session;
    std::optional<std::string> harvest_session;
    bool harvest_session_issued = false;
    std::optional<MovementReading> movement;
    std::int64_t now = 0;

    // Harvest and pushes: what the state batch staged for the answer.
    std::vector<json::Value> harvest_updates;
    std::optional<json::Value> claimed_result;
    std::vector<json::Value> purchase_push;
    bool deliver_queued = false;
    std::vector<json::Value> collectables;

    // The answer's updates, in order.
    std::vector<json::Value> updates;

    // The session a report is credited to: the context's, else the header's
    // (detail::BadRequest when it has none).
    std::string reporting_session() const;
    // Stages the planned feeder fill into `target`.
    void stage_fill(state::GameplayState& target);
    // A rejection before the state batch opens still keeps the fill, as the
    // fill's own commit came first.
    [[noreturn]] void reject_after_fill(std::string_view stage, std::optional<std::int64_t> discriminator);

    void note_failure(std::string_view surface, const std::exception& error) const noexcept;
    void note_reason(std::string_view surface, std::string_view reason) const noexcept;
};

// The `event` number of an event; -1 when it has none.
std::int64_t event_number(const json::Value& event);

}  // namespace brackmoor::server::gameplay
