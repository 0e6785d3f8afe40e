#include "platform/windows_path.hpp"

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace brackmoor::platform {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits into the root ("C:\" or "\\server\share\", or "" when relative) and
// the components after it.
struct Split {
    std::string root;
    std::vector<std::string> parts;
};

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

Split split(std::string_view path) {
    Split s;
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
        s.root = std::string(path.substr(0, 2));
        std::string_view rest = path.substr(2);
        if (!rest.empty() && is_sep(rest[0])) s.root.push_back('\\');
        s.parts = components(rest);
        return s;
    }
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        std::vector<std::string> parts = components(path.substr(2));
        if (parts.size() >= 2) {
            s.root.assign("\\\\").append(parts[0]).append("\\").append(parts[1]).append("\\");
            s.parts.assign(parts.begin() + 2, parts.end());
            return s;
        }
        s.root = "\\\\";
        s.parts = std::move(parts);
        return s;
    }
    if (!path.empty() && is_sep(path[0])) s.root = "\\";
    s.parts = components(path);
    return s;
}

std::vector<std::string> resolve_dots(const std::vector<std::string>& parts, bool rooted) {
    std::vector<std::string> out;
    for (const std::string& p : parts) {
        if (p == ".") continue;
        if (p == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(p);
            }
            continue;
        }
        out.push_back(p);
    }
    return out;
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

std::string strip_extended_prefix(std::string_view path) {
    constexpr std::string_view UNC = "\\\\?\\UNC\\";
    constexpr std::string_view EXTENDED = "\\\\?\\";
    if (ascii::iequals(path.substr(0, UNC.size()), UNC)) {
        std::string out("\\\\");
        out.append(path.substr(UNC.size()));
        return out;
    }
    if (path.substr(0, EXTENDED.size()) == EXTENDED) return std::string(path.substr(EXTENDED.size()));
    return std::string(path);
}

std::string normalise_windows_path(std::string_view path) {
    Split s = split(path);
    bool rooted = !s.root.empty() && s.root.back() == '\\';
    std::vector<std::string> parts = resolve_dots(s.parts, rooted);
    std::string out = s.root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out += parts[i];
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string windows_path_key(std::string_view path) { return text::casefold(normalise_windows_path(path)); }

bool windows_paths_equal(std::string_view a, std::string_view b) { return windows_path_key(a) == windows_path_key(b); }

bool windows_paths_separate(std::string_view path, std::string_view root) {
    std::string p = windows_path_key(path);
    std::string r = windows_path_key(root);
    auto inside = [](const std::string& inner, const std::string& outer) {
        if (inner == outer) return true;
        std::string prefix = outer;
        if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
        return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
    };
    return !inside(p, r) && !inside(r, p);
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
