// The session values the credential vault and launcher store tests both
// write: ManualClock's start, one account id and the two tokens.
#pragma once

#include <cstdint>
#include <string>

namespace brackmoor::testing::compat_session {

inline constexpr std::int64_t T0 = 1'767'225'600;  // ManualClock's start
inline const std::string ID = "0123456789abcdef0123456789abcdef";
inline const std::string BEARER(43, 'a');
inline const std::string REFRESH(43, 'r');

}  // namespace brackmoor::testing::compat_session
