#include "launcher/launch/runtime_layout.hpp"

#include "platform/process_info.hpp"

namespace brackmoor::launcher {

namespace {

namespace fs = std::filesystem;

bool acceptable_text(const fs::path& path) {
    const std::string& text = path.native();
    return !text.empty() && text.find('\0') == std::string::npos && text.size() <= MAX_RUNTIME_PATH_CHARS &&
           path.is_absolute();
}

#ifdef BRACKMOOR_PACKAGED_BUILD
constexpr bool PACKAGED_BUILD = true;
#else
constexpr bool PACKAGED_BUILD = false;
#endif

}  // namespace

RuntimeLayout::RuntimeLayout(fs::path resource_root, bool frozen)
    : resource_root_(std::move(resource_root)), frozen_(frozen) {}

RuntimeLayout resolve_runtime_layout(bool frozen, const std::optional<fs::path>& bundle_root,
                                     const std::optional<fs::path>& source_file) {
    fs::path candidate;
    if (frozen) {
        if (!bundle_root) throw RuntimeLayoutError("frozen launcher resources are unavailable");
        candidate = *bundle_root;
    } else {
        if (!source_file) throw RuntimeLayoutError("source launcher resources are unavailable");
        std::error_code ec;
        fs::path resolved = fs::canonical(*source_file, ec);
        if (ec || !resolved.has_parent_path() || !resolved.parent_path().has_parent_path()) {
            throw RuntimeLayoutError("source launcher resources are unavailable");
        }
        candidate = resolved.parent_path().parent_path();
    }
    if (!acceptable_text(candidate)) throw RuntimeLayoutError("launcher resource path is invalid");
    std::error_code ec;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) throw RuntimeLayoutError("launcher resources are unavailable");
    if (!acceptable_text(resolved) || !fs::is_directory(resolved, ec) || ec) {
        throw RuntimeLayoutError("launcher resources are unavailable");
    }
    return RuntimeLayout(resolved, frozen);
}

RuntimeLayout current_runtime_layout() {
    if constexpr (PACKAGED_BUILD) {
        auto exe = platform::current_executable();
        std::optional<fs::path> bundle;
        if (exe) bundle = exe->parent_path() / "_internal";
        return resolve_runtime_layout(true, bundle, std::nullopt);
    } else {
        // This module sits in src/launcher/launch/: its folder stands where a
        // file directly under src/launcher/ would, so the root stays src/.
        return resolve_runtime_layout(false, std::nullopt, fs::path(__FILE__).parent_path());
    }
}

}  // namespace brackmoor::launcher
