/*
 * Moves the batch's updates into a JSON object and answers it with status 200 under the contract
 * that read_envelope captured; the updates are spent afterwards, so nothing may read them later.
 */
#include "server/gameplay/heartbeat_answer.hpp"

#include <iterator>

#include "server/app/json_answers.hpp"
#include "server/gameplay/heartbeat_batch.hpp"

namespace brackmoor::server::gameplay {

Response heartbeat_answer(HeartbeatBatch& b) {
    // 18.
    json::Object out;
    out.insert_or_assign("updates", json::Value(json::Array(std::make_move_iterator(b.updates.begin()),
                                                            std::make_move_iterator(b.updates.end()))));
    out.insert_or_assign("err", 0);
    return detail::json(json::Value(std::move(out)), 200, b.answer_contract);
}

}  // namespace brackmoor::server::gameplay
