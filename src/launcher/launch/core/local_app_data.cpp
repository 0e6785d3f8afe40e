#include "launcher/launch/core/local_app_data.hpp"

#include "common/utf8.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

LocalAppDataPath launcher_record_path(std::string_view file_name, const std::optional<std::string>& local_app_data,
                                      const platform::Environment& environment,
                                      const platform::DriveMapper& drives) {
    LocalAppDataPath result;
    const std::optional<std::string> base = local_app_data ? local_app_data : environment.get("LOCALAPPDATA");
    if (!base) {
        result.refusal = LocalAppDataRefusal::unavailable;
        return result;
    }
    const std::optional<std::size_t> characters = utf8::code_point_count(*base);
    if (base->empty() || base->find('\0') != std::string::npos || !characters ||
        *characters > MAX_LOCAL_APP_DATA_PATH_CHARS || !platform::is_absolute_windows_path(*base)) {
        result.refusal = LocalAppDataRefusal::invalid;
        return result;
    }
    const auto under = [&](const fs::path& folder) {
        return folder / "BrackmoorVeltaneVessaline" / "launcher" / std::string(file_name);
    };
    fs::path mapped;
    try {
        mapped = drives.to_host(*base);
    } catch (const std::exception&) {
        result.refusal = LocalAppDataRefusal::invalid;
        return result;
    }
    // Measured before resolving too: the host refuses to resolve a path
    // that long at all.
    if (under(mapped).native().size() > MAX_LOCAL_APP_DATA_PATH_CHARS) {
        result.refusal = LocalAppDataRefusal::too_long;
        return result;
    }
    fs::path resolved;
    try {
        // Links are followed; the target need not exist yet.
        resolved = fs::weakly_canonical(mapped);
    } catch (const std::exception&) {
        result.refusal = LocalAppDataRefusal::invalid;
        return result;
    }
    fs::path full = under(resolved);
    if (full.native().size() > MAX_LOCAL_APP_DATA_PATH_CHARS) {
        result.refusal = LocalAppDataRefusal::too_long;
        return result;
    }
    result.path = std::move(full);
    return result;
}

bool names_a_file(const fs::path& path) {
    if (path.empty() || !path.has_filename()) return false;
    const fs::path name = path.filename();
    return name != "." && name != "..";
}

}  // namespace brackmoor::launcher
