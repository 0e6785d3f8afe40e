/*
 * Takes elevation from the effective user id and the SID from the real one, so a set-user-ID root
 * program started by uid 1000 is elevated yet reports S-1-22-1-1000.
 */
#include "platform/elevation.hpp"

#include <unistd.h>

namespace brackmoor::platform {

bool ProcessToken::elevated() const { return ::geteuid() == 0; }

std::string ProcessToken::user_sid() const { return "S-1-22-1-" + std::to_string(::getuid()); }

std::optional<RegistryText> NativeProgramFiles::program_files_dir() const {
    return RegistryText{RegistryValueType::sz, "C:\\Program Files"};
}

}  // namespace brackmoor::platform
