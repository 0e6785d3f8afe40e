// The render gate's whole run: its arguments, the private child channel on
// standard input, the objects it builds once and the serving loop.
#pragma once

#include <string>
#include <vector>

namespace brackmoor::render_gate {

// 0 after an accepted shutdown; 2 for every refusal, silently (no header,
// token or path is echoed anywhere).
int run_render_gate(const std::vector<std::string>& arguments, int channel_fd) noexcept;

}  // namespace brackmoor::render_gate
