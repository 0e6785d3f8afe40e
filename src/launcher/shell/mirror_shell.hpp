// The community shell: a small HTML document written anew for the front-end
// mirror. It holds no captured markup; it only links captured style sheets
// and scripts by their exact local /_mirror/ routes, in the caller's order,
// over a pinned derived manifest. Pure and deterministic.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_release_pins.hpp"
#include "launcher/shell/mirror_csp.hpp"

namespace brackmoor::launcher {

inline constexpr std::string_view SHELL_TITLE = "Brackmoor Veltane community launcher shell";
inline constexpr std::string_view COMMUNITY_SHELL_MARKER =
    "Brackmoor Veltane vessaline project: community-authored shell. This document is new community work, not a "
    "recovered origin response.";
inline constexpr std::size_t MAX_INCLUDED_ASSETS = 64;
// OFFLINE_REWRITE_V1_MANIFEST_SHA256 (the derived manifest of the version-1
// offline rewrite) is a release input: launcher_release_pins.hpp.

class MirrorShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommunityShellResult {
    std::string html;  // ASCII
    // The mirror policy with the default token, as build_mirror_csp() builds
    // it: never a copy of its text, so the two cannot differ.
    std::string csp_header_value;
    std::vector<std::string> stylesheet_routes;
    std::vector<std::string> script_routes;
};

// `manifest_bytes` are the exact derived manifest bytes, `expected_manifest_sha256`
// their pin (64 hex digits, either case).
CommunityShellResult generate_community_shell(std::string_view manifest_bytes,
                                              std::string_view expected_manifest_sha256,
                                              const std::vector<std::string>& include_source_urls);

}  // namespace brackmoor::launcher
