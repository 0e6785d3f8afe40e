#include "platform/windows_path.hpp"

#include "common/ascii.hpp"

namespace brackmoor::platform {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The components of a path text, split at either separator.
std::vector<std::string> components(std::string_view rest) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : rest) {
        if (is_sep(c)) {
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

}  // namespace

bool is_absolute_windows_path(std::string_view path) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_sep(path[2])) return true;
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        std::vector<std::string> parts = components(path.substr(2));
        return parts.size() >= 2;
    }
    return false;
}

DriveMappingError::DriveMappingError() : std::runtime_error("drive path cannot be mapped") {}

DriveMapper::DriveMapper(std::optional<std::filesystem::path> drive_root) : root_(std::move(drive_root)) {}

std::filesystem::path DriveMapper::to_host(std::string_view windows_path) const {
    if (!root_ || windows_path.find('\0') != std::string_view::npos) throw DriveMappingError();
    if (!(windows_path.size() >= 3 && is_drive_letter(windows_path[0]) && windows_path[1] == ':' &&
          is_sep(windows_path[2]))) {
        throw DriveMappingError();
    }
    std::filesystem::path host = *root_ / std::string(1, ascii::to_upper(windows_path[0]));
    for (const std::string& part : components(windows_path.substr(3))) {
        if (part == ".") continue;
        if (part == ".." || part.find(':') != std::string::npos) throw DriveMappingError();
        host /= part;
    }
    return host;
}

}  // namespace brackmoor::platform
