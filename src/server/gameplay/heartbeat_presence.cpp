/*
 * Reports a heartbeat to the multiplayer plane when that plane owns its session, then checks that
 * a multiplayer session's binding still matches the issued record. The report comes first, so a
 * heartbeat refused by the second check has already been observed.
 */
#include "server/gameplay/heartbeat_presence.hpp"

#include "server/app/issued_sessions.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/app/transport.hpp"
#include "server/gameplay/heartbeat_batch.hpp"

namespace brackmoor::server::gameplay {
namespace {

void observe_presence(const HeartbeatBatch& b) {
    if (b.d.presence == nullptr) return;
    const auto session = optional_local_heartbeat_session(b.headers);
    if (!session) return;
    // The ownership test precedes the transport test, so a heartbeat outside the plane needs
    // neither a transport nor an IPv4 client.
    if (!b.d.presence->owns_session(session->value())) return;
    if (b.transport == nullptr) throw detail::AuthenticationFailed();
    std::string client;
    try {
        client = b.transport->require_ipv4_client();
    } catch (const RequestTransportError&) {
        throw detail::TemplateUnavailable();  // 503 contract_unavailable
    }
    b.d.presence->observe_heartbeat(session->value(), b.body, client);
}

// The session's current record must be the one whose binding the context
// carries, and still hold.
void recheck_multiplayer(const HeartbeatBatch& b) {
    const HeartbeatContext& context = b.context;
    if (!context.issued_record || !context.issued_record->multiplayer) return;
    // A record that carries a binding cannot be checked without a session and a store, so the
    // heartbeat is refused, not let through.
    if (!context.session_id || b.d.issued_sessions == nullptr) throw detail::InvalidGameSession();
    const auto current = b.d.issued_sessions->active_issued_session(*context.session_id);
    // The short-circuit order keeps a null current record from being dereferenced, and
    // revalidation runs only once the bindings compare equal.
    if (!current || !current->multiplayer || !(*current->multiplayer == *context.issued_record->multiplayer) ||
        !b.d.issued_sessions->revalidate_multiplayer_record(*context.session_id, current, true)) {
        throw detail::InvalidGameSession();
    }
}

}  // namespace

void check_presence(HeartbeatBatch& b) {
    // 4 and 5. Presence and the multiplayer recheck.
    observe_presence(b);
    recheck_multiplayer(b);
}

}  // namespace brackmoor::server::gameplay
