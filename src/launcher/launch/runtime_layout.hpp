// Where the launcher's own data files are (the resource root) and whether
// the process is the packaged build. Resources are never looked up from the
// working directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace brackmoor::launcher {

inline constexpr std::size_t MAX_RUNTIME_PATH_CHARS = 32767;
inline constexpr std::string_view WINDOWS_APP_USER_MODEL_ID = "BrackmoorVessaline.Launcher";
inline constexpr std::string_view WINDOWS_APP_DISPLAY_NAME = "Brackmoor Vessaline Launcher";

class RuntimeLayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RuntimeLayout {
public:
    RuntimeLayout(std::filesystem::path resource_root, bool frozen);
    const std::filesystem::path& resource_root() const noexcept { return resource_root_; }
    bool frozen() const noexcept { return frozen_; }
    bool operator==(const RuntimeLayout&) const = default;

private:
    std::filesystem::path resource_root_;
    bool frozen_;
};

// Packaged build: the resource root is `bundle_root`. Source mode: it is the
// directory above the one that holds `source_file`. Either must resolve
// (links followed) to an existing directory with an absolute path of at most
// MAX_RUNTIME_PATH_CHARS characters and no NUL.
RuntimeLayout resolve_runtime_layout(bool frozen, const std::optional<std::filesystem::path>& bundle_root,
                                     const std::optional<std::filesystem::path>& source_file);

// The running process's layout, resolved afresh at every call. The packaged
// build (compiled with BRACKMOOR_PACKAGED_BUILD) takes `_internal` beside the
// executable; a source build takes the source tree of this module.
RuntimeLayout current_runtime_layout();

}  // namespace brackmoor::launcher
