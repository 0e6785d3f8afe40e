// The render gate's command line: exactly the flags the launcher's child
// command carries, each once (the source-input groups may repeat).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::render_gate {

class GateOptionsError : public std::invalid_argument {
public:
    GateOptionsError() : std::invalid_argument("render gate arguments are invalid") {}
};

struct GateOptions {
    bool parent_listener_required = false;
    // The signed-pack form.
    std::optional<std::filesystem::path> web_pack;
    std::optional<std::string> web_pack_sha256;
    std::optional<std::int64_t> web_pack_length;
    // The source form was given (its inputs are served by no module).
    bool source_inputs = false;
    std::filesystem::path account_state_dir;
    std::filesystem::path launcher_store;
    std::string compat_origin;
    std::string relay_origin;
    std::filesystem::path game_directory;
    int port = 0;
};

// Throws GateOptionsError for an unknown, repeated, "=" joined or missing
// flag, an empty value or a malformed pin or port.
GateOptions parse_gate_options(const std::vector<std::string>& arguments);

}  // namespace brackmoor::render_gate
