/*
 * Holds the helpers that the heartbeat's stages share: the held-back feed lines, the feeder fill,
 * rejections and diagnostics. The constructor swaps the feed sink in its own copy of the
 * dependencies for one that only collects lines, and landed releases them after a commit. The
 * planned fill goes either into the open batch's state or, ahead of a rejection, into the live
 * state.
 */
#include "server/gameplay/heartbeat_batch.hpp"

#include "server/app/issued_sessions.hpp"
#include "server/gameplay/gameplay_sessions.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"

namespace brackmoor::server::gameplay {

// Clearing both stores makes a repeated call harmless: the harvest stage is handed the same
// landing step that the pipeline runs again at its end, and each line must be queued once.
void AfterCommit::landed(GameplaySessions& sessions) {
    if (heard_) remember_hunt_events(sessions, heard_->first, heard_->second);
    for (auto& [session, line] : lines_) feed_(session, std::move(line));
    heard_.reset();
    lines_.clear();
}

// The credits' feed lines go to these sessions' queue unless another sink
// is composed, once their commit has landed.
HeartbeatBatch::HeartbeatBatch(const HeartbeatDependencies& dependencies, const HeartbeatContext& context_,
                               const HeaderList& headers_, std::string_view body_,
                               const RequestTransportContext* transport_)
    : d(dependencies),
      after_commit(d.services.queue_feed_message ? d.services.queue_feed_message
                                                 : [sessions = d.sessions](const std::string& session,
                                                                           json::Value line) {
                                                       queue_feed_message(*sessions, session, std::move(line));
                                                   }),
      diagnostics(d.services.diagnostics),
      context(context_),
      state(*context_.state),
      headers(headers_),
      body(body_),
      transport(transport_) {
    // Must follow the construction of after_commit, which has taken the real sink by then; the
    // other way round, landed would feed the lines back into its own list.
    d.services.queue_feed_message = after_commit.staging_sink();
}

std::string HeartbeatBatch::reporting_session() const {
    return context.session_id ? context.session_id->value() : required_heartbeat_session(headers);
}

void HeartbeatBatch::stage_fill(state::GameplayState& target) {
    if (!fill.plan) return;
    try {
        target.apply_feeder_refill(*fill.plan);
    } catch (const state::GameplayStateTooLargeError&) {
        // A document over its size limit has to fail the heartbeat, while an invalid fill is only
        // noted and the other stages go on.
        throw;
    } catch (const state::InvalidValueError& error) {
        note_failure("heartbeat_feeder_refill.persistence_invalid", error);
    }
}

void HeartbeatBatch::reject_after_fill(std::string_view stage, std::optional<std::int64_t> discriminator) {
    stage_fill(state);
    reject_heartbeat(diagnostics, stage, discriminator);
}

void HeartbeatBatch::note_failure(std::string_view surface, const std::exception& error) const noexcept {
    if (diagnostics != nullptr) diagnostics->note_refusal(surface, error);
}

void HeartbeatBatch::note_reason(std::string_view surface, std::string_view reason) const noexcept {
    if (diagnostics != nullptr) diagnostics->note_reason(surface, reason);
}

// A null number or an integer beyond 64 bits also gives -1, so callers can compare the result
// without checking the event's shape first.
std::int64_t event_number(const json::Value& event) {
    const json::Value* number = event.is_object() ? event.find("event") : nullptr;
    return number != nullptr && number->is_int64() ? number->as_int64() : -1;
}

}  // namespace brackmoor::server::gameplay
