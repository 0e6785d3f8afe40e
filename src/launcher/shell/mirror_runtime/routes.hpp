// The one mapping from a captured resource's source URL to the local route
// that serves it under /_mirror/ on the loopback origin. Pages, the web pack
// and the mirror server all derive routes here, so they always agree.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::launcher::mirror_runtime {

// The mirror's public error: a fixed sentence, never a path, URL or value.
class MirrorRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_SOURCE_URL_BYTES = 8192;
inline constexpr std::size_t MAX_ROUTE_LEAF_CHARS = 80;

// Accepts only a source URL already in canonical form and gives
// /_mirror/<scheme>/<host>[~<port>]/<sha256 of the URL>/<safe leaf>.
// Anything else: MirrorRuntimeError("The source mirror URL is invalid.").
std::string local_route_for_source_url(std::string_view value);

namespace detail {

// The part before the first "." names a reserved Windows device
// (AUX, CON, NUL, PRN, COM1-9, LPT1-9), compared in upper case.
bool names_windows_device(std::string_view text) noexcept;

}  // namespace detail

}  // namespace brackmoor::launcher::mirror_runtime
