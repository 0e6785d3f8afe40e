// The place of a launcher record file under the user's LOCALAPPDATA, under
// Windows' path rules, mapped to the host by the platform's drive mapper.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_LOCAL_APP_DATA_PATH_CHARS = 32'767;

enum class LocalAppDataRefusal { none, unavailable, invalid, too_long };

struct LocalAppDataPath {
    LocalAppDataRefusal refusal = LocalAppDataRefusal::none;
    std::filesystem::path path{};
};

// <base>\BrackmoorVeltaneVessaline\launcher\<file_name>, where base is
// `local_app_data` when given, else the environment's LOCALAPPDATA.
LocalAppDataPath launcher_record_path(std::string_view file_name,
                                      const std::optional<std::string>& local_app_data,
                                      const platform::Environment& environment,
                                      const platform::DriveMapper& drives);

// True when the path ends in a file name (not a folder form such as "x/").
bool names_a_file(const std::filesystem::path& path);

}  // namespace brackmoor::launcher
