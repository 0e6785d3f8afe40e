// The render-gate child entry: checks that the child was given this very
// installation's resource root, loads the gate module from the exact path
// below it and calls the module's entry with the remaining arguments.
#pragma once

#include "launcher/launch/runtime_layout.hpp"
#include "platform/loopback_listener.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::launcher {

// The module's path below the resource root; the loadable-module suffix follows.
inline constexpr std::string_view RENDER_GATE_RELATIVE_PATH = "tools/serve-mirror-render-gate";
inline constexpr std::string_view RENDER_GATE_FILE_NAME = "serve-mirror-render-gate.so";
// The module's one export: extern "C" int brackmoor_render_gate_main(int, const char* const*).
inline constexpr const char* RENDER_GATE_ENTRY_SYMBOL = "brackmoor_render_gate_main";
using RenderGateEntry = int (*)(int, const char* const*);

inline constexpr std::string_view WEBVIEW_BACKEND = "edgechromium";
inline constexpr std::uint32_t WEBVIEW_PROFILE_CLEANUP_MASK = 33'087;
inline constexpr std::uint32_t WEBVIEW_COOKIE_DATA_MASK = 64;

using RenderGateMain = std::function<int(const std::vector<std::string>&)>;
// Loads the module from an open descriptor of the checked file.
using RenderGateLoader = std::function<RenderGateMain(int descriptor)>;
using LayoutProvider = std::function<RuntimeLayout()>;

// The resource-root text and the forwarded arguments, or
// WebLauncherError(RESOURCE_ERROR).
std::pair<std::string, std::vector<std::string>> extract_child_resource_root(const std::vector<std::string>& arguments);

// The module's exact path (no link anywhere along it, a regular file inside
// the root), or WebLauncherError(RESOURCE_ERROR).
std::filesystem::path resolve_render_gate(const std::filesystem::path& resource_root);
// The same walk, keeping the file open so the file loaded is the file checked.
platform::OwnedSocket open_render_gate(const std::filesystem::path& resource_root);

// dlopen (RTLD_LOCAL) through /proc/self/fd, which runs the module's static
// constructors once; WebLauncherError(RESOURCE_ERROR) when it does not load
// or lacks its entry. The module stays loaded for the process's life.
RenderGateMain load_render_gate_main(int descriptor);

// The child's exit code: the module's integer, or 2 for every refusal or
// failure. Writes nothing and shows nothing.
int run_render_gate_child(const std::vector<std::string>& arguments, const LayoutProvider& layout_provider = {},
                          const RenderGateLoader& gate_loader = {}) noexcept;

// Throw std::runtime_error("web launcher contract is invalid") /
// ("render gate contract is invalid").
void verify_web_launcher_contract();
void verify_render_gate_load_contract();

}  // namespace brackmoor::launcher
