// Derivation of the permanent legacy game identity of an account: the
// numbers follow the ordinal, the UUID follows the account id.
#pragma once

#include <cstdint>
#include <string>

#include "server/accounts/records.hpp"

namespace brackmoor::server::accounts::detail {

// Name-based (version 5) UUID of "account:" + the account id.
std::string game_identity_uuid(const std::string& account_id);
// AccountValidationError for a bad account id; AccountStorageError
// "game identity ordinal is invalid" unless 1..MAX_VELTANE_IDENTITY_ORDINAL.
GameIdentity game_identity_for_ordinal(const std::string& account_id, std::int64_t ordinal);

}  // namespace brackmoor::server::accounts::detail
