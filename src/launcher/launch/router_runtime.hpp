// The router runtime manifest: every file of the interception proxy's
// runtime tree with its length and SHA-256, pinned by a SHA-256 compiled
// in, and the check of a runtime tree against it (for the packaged tree
// also that it holds no file beyond the listed ones).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "launcher/launcher_release_pins.hpp"
#include "platform/windows_path.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view ROUTER_RUNTIME_MANIFEST = "launcher/mitmproxy-runtime-payload.v1.json";
inline constexpr std::string_view SYSTEM_ROUTER_RUNTIME_ROOT = "C:\\Program Files\\mitmproxy\\bin";
inline constexpr std::size_t MAX_ROUTER_RUNTIME_FILES = 512;
// The manifest is pinned, but is read whole before the pin is compared:
// this bound keeps a wrong file from filling memory first.
inline constexpr std::size_t MAX_ROUTER_RUNTIME_MANIFEST_BYTES = 16'777'216;

class RouterRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RouterRuntimePins {
    std::string_view manifest_sha256 = ROUTER_RUNTIME_MANIFEST_SHA256;
    std::string_view mitmdump_sha256 = MITMDUMP_SHA256;
};

// Verifies the runtime tree (the given `runtime_root`, else the packaged
// `router/bin` under the resource root, else the system installation reached
// through `drives`) and gives the path of its mitmdump.exe. A resource root
// that cannot be resolved raises std::filesystem::filesystem_error.
std::filesystem::path verify_router_runtime(const std::filesystem::path& resource_root,
                                            const std::optional<std::filesystem::path>& runtime_root,
                                            const platform::DriveMapper& drives, const RouterRuntimePins& pins = {});

}  // namespace brackmoor::launcher
