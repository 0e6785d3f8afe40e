// The service's one named logger, "brackmoor.compat". Every component of the
// service logs through it: bounded warnings only, never a request value.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace brackmoor::server {

inline constexpr const char* COMPAT_LOGGER_NAME = "brackmoor.compat";

// The registered logger, created on first use with a standard-error sink.
// An operator or a test may register its own logger under the name first.
std::shared_ptr<spdlog::logger> compat_logger();

}  // namespace brackmoor::server
