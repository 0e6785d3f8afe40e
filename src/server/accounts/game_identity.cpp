/*
 * Builds the GameIdentity of an account from two independent inputs: the UUID is hashed from the
 * account id alone, and both numbers come from the ordinal alone.
 */
#include "server/accounts/game_identity.hpp"

#include "common/uuid.hpp"
#include "server/accounts/errors.hpp"

namespace brackmoor::server::accounts::detail {

namespace {

const Uuid& game_identity_namespace() {
    // Changing this value would change the UUID of every account.
    static const Uuid ns = Uuid::parse("2089a2c0-2b8e-5310-8ae4-d9bfa67f1a0e");
    return ns;
}

}  // namespace

std::string game_identity_uuid(const std::string& account_id) {
    validate_account_id(account_id);
    return uuid5(game_identity_namespace(), "account:" + account_id).to_string();
}

GameIdentity game_identity_for_ordinal(const std::string& account_id, std::int64_t ordinal) {
    validate_account_id(account_id);
    if (ordinal < 1 || ordinal > MAX_VELTANE_IDENTITY_ORDINAL) {
        throw AccountStorageError("game identity ordinal is invalid");
    }
    // Ordinal 1 gives 1 and 2, ordinal 2 gives 3 and 4, so no two ordinals share a number.
    return GameIdentity(2 * ordinal - 1, 2 * ordinal, game_identity_uuid(account_id));
}

}  // namespace brackmoor::server::accounts::detail
