// The heartbeat pipeline: the stages in their fixed order (envelope,
// presence, credits, harvest, pushes, answer), one batch passed along.
// The account's state changes of one heartbeat (the feeder fill, the hunt
// credits, the harvest, the dog report, the claims of pending results and
// purchases, the collectables) are staged in one gameplay-state batch and
// land in one commit before the answer is built; the world-item stage keeps
// its own commit. Session lookups and the telemetry recording come before
// the batch, so no application lock is taken under the state's writer lock
// besides the leaf locks of the push queues.
#include "server/gameplay/heartbeat.hpp"

#include <functional>
#include <utility>

#include "server/gameplay/gameplay_sessions.hpp"
#include "server/gameplay/heartbeat_answer.hpp"
#include "server/gameplay/heartbeat_batch.hpp"
#include "server/gameplay/heartbeat_credits.hpp"
#include "server/gameplay/heartbeat_envelope.hpp"
#include "server/gameplay/heartbeat_harvest.hpp"
#include "server/gameplay/heartbeat_presence.hpp"
#include "server/gameplay/heartbeat_pushes.hpp"
#include "server/state/errors.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/gameplay_state_batch.hpp"

namespace brackmoor::server::gameplay {
namespace {

// Lands the staged changes; a failed write keeps nothing and is the
// state-write failure (500).
void commit(state::GameplayStateBatch& batch) {
    try {
        batch.commit();
    } catch (const state::GameplayStateTooLargeError&) {
        throw state::StateIoError("gameplay state could not be written");
    }
}

// An error answered after staged work lands that work first (`land`), as
// each stage committed its own change before.
template <class F, class Land>
void commit_before_errors(state::GameplayStateBatch& batch, F&& work, Land&& land) {
    try {
        work();
    } catch (...) {
        if (batch.open()) land();
        throw;
    }
}

}  // namespace

Response heartbeat_with_context(const HeartbeatDependencies& dependencies, std::string_view host,
                                std::string_view path, const HeaderList& headers, std::string_view body,
                                const HeartbeatContext& context, const RequestTransportContext* transport) {
    HeartbeatBatch b(dependencies, context, headers, body, transport);
    read_envelope(b, host, path);
    check_presence(b);
    plan_credits(b);
    {
        auto batch = b.state.batch();
        const std::function<void()> land = [&] {
            commit(batch);
            b.after_commit.landed(*b.d.sessions);
        };
        commit_before_errors(batch, [&] {
            stage_credits(b, batch.state());
            stage_harvest(b, batch, land);
            stage_claims(b, batch);
        }, land);
        land();
    }
    collect_pushes(b);
    return heartbeat_answer(b);
}

}  // namespace brackmoor::server::gameplay
