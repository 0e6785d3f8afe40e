// The one Content-Security-Policy of the front-end mirror: every fetch
// confined to the loopback origin, no framing, forms, workers or plug-ins;
// evaluation allowed (the captured application compiles templates at run
// time) but it grants no network reach. Pure and deterministic.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/mirror_runtime/server.hpp"

namespace brackmoor::launcher {

using mirror_runtime::CSP_HEADER_NAME;
using mirror_runtime::LOOPBACK_ORIGIN_TOKEN;

inline constexpr std::size_t MAX_CSP_POLICY_BYTES = 2'048;
inline constexpr std::size_t MAX_LOOPBACK_ORIGIN_TOKEN_CHARS = 128;

class MirrorCspError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct MirrorCspDirective {
    std::string name;  // lower case
    std::vector<std::string> sources;
    // The name, then each source after one space.
    std::string render() const;
    bool operator==(const MirrorCspDirective&) const = default;
};

class MirrorCspPolicy {
public:
    MirrorCspPolicy(std::string loopback_origin_token, std::vector<MirrorCspDirective> directives);

    const std::string& loopback_origin_token() const noexcept { return loopback_origin_token_; }
    const std::vector<MirrorCspDirective>& directives() const noexcept { return directives_; }
    // The directives joined by "; ", no trailing semicolon.
    std::string policy() const;
    // The first directive named exactly `name`.
    std::optional<MirrorCspDirective> directive(std::string_view name) const;
    std::string meta_element() const;

private:
    std::string loopback_origin_token_;
    std::vector<MirrorCspDirective> directives_;
};

MirrorCspPolicy build_mirror_csp_policy(std::string_view loopback_origin_token = LOOPBACK_ORIGIN_TOKEN);
std::string build_mirror_csp(std::string_view loopback_origin_token = LOOPBACK_ORIGIN_TOKEN);
// `<meta http-equiv="Content-Security-Policy" content="<policy>">` after the
// policy's shape is checked.
std::string render_csp_meta_element(std::string_view policy);

}  // namespace brackmoor::launcher
