#include "launcher/launch/windows_install_boundary.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "common/files.hpp"
#include "launcher/launch/core/launch_config.hpp"
#include "launcher/launch/remote_relay.hpp"

namespace fs = std::filesystem;

namespace brackmoor::launcher {

namespace {

constexpr const char* NOT_INSTALLED = "Zazezadud Adoz elevation requires the installed Windows launcher.";
constexpr const char* NOT_ELEVATED = "Zazezadud Adoz requires the launcher startup elevation token.";
constexpr const char* PROGRAM_FILES_UNAVAILABLE = "The native Program Files directory is unavailable.";
constexpr const char* LAYOUT_MISMATCH = "Zazezadud Adoz elevation requires the fixed Program Files layout.";
constexpr const char* PATH_UNSAFE = "The installed launcher path boundary is unsafe.";
constexpr const char* ACL_PERMITS_MUTATION = "The installed launcher ACL permits standard-user mutation.";
constexpr const char* ACL_UNAVAILABLE = "The installed launcher ACL is unavailable.";

struct CriticalPath {
    std::string windows;
    bool directory;
};

// The drive letter and the components below its root, "." and ".." folded.
std::optional<std::pair<char, std::vector<std::string>>> split_windows(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) ||
        path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (std::size_t i = 3; i < path.size(); ++i) {
        if (path[i] == '\\' || path[i] == '/') {
            flush();
        } else {
            part += path[i];
        }
    }
    flush();
    return std::pair{static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), parts};
}

std::string join_windows(char drive, const std::vector<std::string>& parts) {
    std::string out{drive, ':', '\\'};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    return out;
}

// Walks the host path from its drive root without following links; a file
// must have one link; its opened final path must map back to the same text.
bool path_is_safe(const CriticalPath& critical, const platform::DriveMapper& drives) {
    const auto split = split_windows(critical.windows);
    if (!split) return false;
    try {
        const fs::path host = drives.to_host(critical.windows);
        fs::path anchor = host;
        fs::path below;
        for (auto it = split->second.rbegin(); it != split->second.rend(); ++it) {
            below = below.empty() ? fs::path(*it) : fs::path(*it) / below;
            anchor = anchor.parent_path();
        }
        const files::ComponentWalk walk = files::walk_components(
            anchor, below, critical.directory ? files::WalkFinal::directory : files::WalkFinal::regular);
        if (!walk.complete() || !walk.entry) return false;
        if (!critical.directory && walk.entry->links != 1) return false;
        const int fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        std::error_code error;
        const fs::path final_path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        ::close(fd);
        if (error) return false;
        const std::optional<std::string> mapped = drives.to_windows(final_path);
        return mapped && lexical_windows_key(*mapped) == lexical_windows_key(critical.windows);
    } catch (const std::exception&) {
        return false;
    }
}

// Whether a named ACL entry grants effective write.
bool named_entry_writes(const fs::path& host) {
    acl_t acl = ::acl_get_file(host.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) throw InstallBoundaryError(ACL_UNAVAILABLE);
    bool mask_writes = true;
    bool named_writes = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) {
            ::acl_free(acl);
            throw InstallBoundaryError(ACL_UNAVAILABLE);
        }
        const bool writes = ::acl_get_perm(permissions, ACL_WRITE) == 1;
        if (tag == ACL_MASK) mask_writes = writes;
        if ((tag == ACL_USER || tag == ACL_GROUP) && writes) named_writes = true;
    }
    ::acl_free(acl);
    return named_writes && mask_writes;
}

// Whether anyone but the trusted owner may change the entry: another owner,
// a group or other write bit, or a named ACL entry with effective write.
bool permits_mutation(const fs::path& host, uid_t trusted_owner) {
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) throw InstallBoundaryError(ACL_UNAVAILABLE);
    if (info.st_uid != trusted_owner) return true;
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return true;
    return named_entry_writes(host);
}

// Where drives are host folders, each folder above a drive could swap the
// whole drive: each must be a real folder of root or the trusted owner that
// nobody else may change, or a sticky one (others cannot rename what they
// do not own).
void check_folders_above(const fs::path& drive, uid_t trusted_owner) {
    for (fs::path folder = drive.parent_path();; folder = folder.parent_path()) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw InstallBoundaryError(PATH_UNSAFE);
        const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || named_entry_writes(folder);
        if ((info.st_uid != 0 && info.st_uid != trusted_owner) || (others_write && (info.st_mode & S_ISVTX) == 0)) {
            throw InstallBoundaryError(ACL_PERMITS_MUTATION);
        }
        if (folder == folder.root_path() || folder.parent_path() == folder) return;
    }
}

// Every folder from the drive root down to `path` itself, in that order.
std::vector<CriticalPath> folders_down_to(std::string_view path) {
    const auto split = split_windows(path);
    std::vector<CriticalPath> folders;
    if (!split) return folders;
    std::vector<std::string> parts;
    folders.push_back({join_windows(split->first, parts), true});
    for (const std::string& part : split->second) {
        parts.push_back(part);
        folders.push_back({join_windows(split->first, parts), true});
    }
    return folders;
}

fs::path running_executable(const InstallBoundaryContext& context) {
    if (context.running_executable) return *context.running_executable;
    return fs::read_symlink("/proc/self/exe");
}

}  // namespace

std::optional<std::string> lexical_windows_key(std::string_view path) {
    const auto split = split_windows(path);
    if (!split) return std::nullopt;
    return platform::path_key(join_windows(split->first, split->second));
}

void verify_live_elevation_install_boundary(const LauncherConfig& config, const InstallBoundaryContext& context) {
    fs::path executable;
    try {
        executable = running_executable(context);
    } catch (const std::exception&) {
        throw InstallBoundaryError(NOT_INSTALLED);
    }
    if (!config.packaged_resources() || executable.filename() != INSTALL_EXECUTABLE_NAME || !context.drives) {
        throw InstallBoundaryError(NOT_INSTALLED);
    }
    bool elevated = false;
    try {
        elevated = context.token && context.token->elevated();
    } catch (const std::exception&) {
        elevated = false;
    }
    if (!elevated) throw InstallBoundaryError(NOT_ELEVATED);

    std::optional<platform::RegistryText> value;
    try {
        value = context.program_files ? context.program_files->program_files_dir() : std::nullopt;
    } catch (const std::exception&) {
        value.reset();
    }
    if (!value || value->type == platform::RegistryValueType::other || value->value.empty() ||
        value->value.find('\0') != std::string::npos || !platform::is_absolute_windows_path(value->value) ||
        !split_windows(value->value)) {
        throw InstallBoundaryError(PROGRAM_FILES_UNAVAILABLE);
    }
    const std::string& program_files = value->value;
    const std::string install = program_files + "\\" + std::string(INSTALL_DIRECTORY_NAME);
    const std::string resources = install + "\\" + std::string(RESOURCE_DIRECTORY_NAME);
    const std::string expected_executable = install + "\\" + std::string(INSTALL_EXECUTABLE_NAME);

    const std::optional<std::string> executable_windows = context.drives->to_windows(executable);
    const std::optional<std::string> root_windows = context.drives->to_windows(config.repository_root());
    if (!executable_windows || !root_windows ||
        lexical_windows_key(*executable_windows) != lexical_windows_key(expected_executable) ||
        lexical_windows_key(*root_windows) != lexical_windows_key(resources)) {
        throw InstallBoundaryError(LAYOUT_MISMATCH);
    }

    // Root also runs the system PowerShell: it, and every folder above it
    // and above Program Files, are held to the same rules. Folders first.
    const std::string powershell(SYSTEM_POWERSHELL_PATH);
    std::vector<CriticalPath> critical = folders_down_to(program_files);
    for (const std::string& folder :
         {install, resources, resources + "\\tools", resources + "\\router", resources + "\\router\\bin",
          resources + "\\router\\bin\\_internal", resources + "\\router\\bin\\_internal\\mitmproxy_windows"}) {
        critical.push_back({folder, true});
    }
    for (CriticalPath& folder : folders_down_to(powershell.substr(0, powershell.rfind('\\')))) {
        critical.push_back(std::move(folder));
    }
    for (const std::string& file : {*executable_windows, resources + "\\tools\\remote-routing-controller.ps1",
                                    resources + "\\tools\\mitm_remote_route.py",
                                    resources + "\\tools\\remote_route_policy.py",
                                    resources + "\\router\\bin\\mitmdump.exe",
                                    resources + "\\router\\bin\\_internal\\mitmproxy_windows\\windows-redirector.exe",
                                    resources + "\\router\\bin\\_internal\\mitmproxy_windows\\WinDivert64.sys",
                                    powershell}) {
        critical.push_back({file, false});
    }
    for (const CriticalPath& path : critical) {
        if (!path_is_safe(path, *context.drives)) throw InstallBoundaryError(PATH_UNSAFE);
    }
    std::set<char> drives;
    for (const CriticalPath& path : critical) {
        if (drives.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(path.windows[0])))).second) {
            check_folders_above(context.drives->to_host(std::string{path.windows[0], ':', '\\'}), context.trusted_owner);
        }
    }
    std::set<std::string> seen;
    for (const CriticalPath& path : critical) {
        if (!seen.insert(*lexical_windows_key(path.windows)).second) continue;
        if (permits_mutation(context.drives->to_host(path.windows), context.trusted_owner)) {
            throw InstallBoundaryError(ACL_PERMITS_MUTATION);
        }
    }
}

}  // namespace brackmoor::launcher
