/*
 * Looks the logger up in spdlog's registry and creates it on standard error only when absent,
 * treating a lost creation race as success.
 */
#include "server/log/compat_logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace brackmoor::server {

std::shared_ptr<spdlog::logger> compat_logger() {
    if (auto logger = spdlog::get(COMPAT_LOGGER_NAME)) return logger;
    try {
        return spdlog::stderr_color_mt(COMPAT_LOGGER_NAME);
    } catch (const spdlog::spdlog_ex&) {
        return spdlog::get(COMPAT_LOGGER_NAME);  // registered by another thread meanwhile
    }
}

}  // namespace brackmoor::server
