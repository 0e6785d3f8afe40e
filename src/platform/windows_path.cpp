/*
 * Judges and converts Windows path texts by the characters they hold, whatever system the code
 * runs on. DriveMapper places a drive path under a root directory, with one folder for each
 * upper-case drive letter, and to_windows reads such a host path back. The file system is
 * consulted only when the root is resolved for a reverse mapping and when the configured root is
 * checked. The absolute-path test and to_host share a splitter that drops empty components; the
 * stricter text check splits for itself and keeps them.
 */
#include "platform/windows_path.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace brackmoor::platform {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Spelled out as ASCII ranges, so the answer does not depend on the locale and a byte of a
// multi-byte character never counts as a letter.
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The components of a path text, split at either separator.
std::vector<std::string> components(std::string_view rest) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : rest) {
        if (is_sep(c)) {
            // A moved-from string has no specified content, so the clear() below is what makes the
            // buffer empty again. Runs of separators add nothing: a\/b gives a and b.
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
        // A server and a share are both needed: \\server gives one component and is refused,
        // \\server\share gives two.
        std::vector<std::string> parts = components(path.substr(2));
        return parts.size() >= 2;
    }
    return false;
}

std::optional<PathTextFault> check_absolute_path_text(std::string_view text) {
    const auto chars = utf8::code_point_count(text);
    // The limit counts code points, not bytes. The count must be known to exist before it is
    // dereferenced, hence the order of the tests.
    if (text.empty() || !chars || *chars > MAX_PATH_TEXT_CHARS || text.find('\0') != std::string_view::npos ||
        !text::is_printable(text)) {
        return PathTextFault::invalid;
    }
    std::string slashed(text);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    // Comes before the segment checks, so //./x is reported as a device path and not as traversal.
    if (slashed.starts_with("//")) return PathTextFault::network_or_device;

    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t slash = slashed.find('/', start);
        // For the last segment slash is npos, and substr cuts the oversized length to what is
        // left. C:/a/ gives C:, a and an empty segment. The views point into slashed, which must
        // not change from here on.
        segments.push_back(std::string_view(slashed).substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (std::string_view segment : segments) {
        if (segment == "." || segment == "..") return PathTextFault::traversal;
    }
    auto is_drive = [](std::string_view segment) {
        return segment.size() == 2 && is_drive_letter(segment[0]) && segment[1] == ':';
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view segment = segments[i];
        // Skipping empty segments also keeps back() below from being called on one. A drive is
        // excused at index 0 alone, so C:/D: is ambiguous, and so is C:x, whose single segment
        // holds a colon.
        if (segment.empty() || (i == 0 && is_drive(segment))) continue;
        if (segment.find(':') != std::string_view::npos || segment.back() == ' ' || segment.back() == '.') {
            return PathTextFault::ambiguous;
        }
    }
    // Drive-absolute: a drive, a separator, and at least one named segment.
    if (segments.size() < 2 || !is_drive(segments[0]) ||
        std::all_of(segments.begin() + 1, segments.end(), [](std::string_view x) { return x.empty(); })) {
        return PathTextFault::not_absolute;
    }
    return std::nullopt;
}

std::string path_key(std::string_view text) {
    std::string key(text);
    for (char& c : key) {
        if (c == '/') c = '\\';
    }
    while (!key.empty() && key.back() == '\\') key.pop_back();
    // Folding needs valid UTF-8. Other text is returned unfolded, with its separators already
    // changed and the trailing ones gone.
    if (!utf8::is_valid(key)) return key;
    return text::casefold(key);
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
        // A parent step would climb out of the drive's folder, so it is refused instead of
        // resolved.
        if (part == ".." || part.find(':') != std::string::npos) throw DriveMappingError();
        // Components hold no separator, so each is appended; an absolute right-hand side would
        // replace the whole path.
        host /= part;
    }
    return host;
}

std::optional<std::string> DriveMapper::to_windows(const std::filesystem::path& host_path) const {
    namespace fs = std::filesystem;
    if (!root_ || !host_path.is_absolute()) return std::nullopt;
    const fs::path normal = host_path.lexically_normal();

    auto below = [&](const fs::path& root) -> std::optional<std::string> {
        const fs::path base = root.lexically_normal();
        auto it = normal.begin();
        for (auto r = base.begin(); r != base.end(); ++r, ++it) {
            if (r->empty()) continue;  // a trailing separator of the root
            if (it == normal.end() || *it != *r) return std::nullopt;
        }
        while (it != normal.end() && it->empty()) ++it;
        if (it == normal.end()) return std::nullopt;
        const std::string letter = it->string();
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') return std::nullopt;
        std::string text = letter + ":\\";
        bool first = true;
        for (++it; it != normal.end(); ++it) {
            const std::string part = it->string();
            if (part.empty()) continue;
            // The explicit length of 3 keeps the NUL in the search set; a plain literal would end
            // before it.
            if (part.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
            if (!first) text += '\\';
            text += part;
            first = false;
        }
        return text;
    };
    if (auto text = below(*root_)) return text;
    std::error_code ec;
    const fs::path resolved = fs::canonical(*root_, ec);
    // Tried only when resolving the root worked and gave a different path, since the same root
    // would give the same answer again.
    if (!ec && resolved != root_->lexically_normal()) return below(resolved);
    return std::nullopt;
}

std::optional<std::filesystem::path> configured_drive_root(const Environment& environ) {
    const std::optional<std::string> value = environ.get(DRIVE_ROOT_VARIABLE);
    // An embedded NUL would cut short the text that c_str() hands to lstat, so another path than
    // the configured one would be examined.
    if (!value || value->empty() || value->find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path root(*value);
    if (!root.is_absolute()) return std::nullopt;
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    return root.lexically_normal();
}

}  // namespace brackmoor::platform
