// The purchase ledger's grant limit, which also bounds the dogs an account
// can own and the grants delivered to one session.
#pragma once

#include <cstddef>

namespace brackmoor::server::state {

inline constexpr std::size_t PURCHASES_MAX_GRANTS = 20000;

}  // namespace brackmoor::server::state
