// The module's one export, called by the launcher's render-gate child entry
// with the forwarded arguments.
#include "tools/render_gate/gate_main.hpp"

#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int brackmoor_render_gate_main(int argc, const char* const* argv) {
    try {
        if (argc < 0 || (argc > 0 && argv == nullptr)) return 2;
        std::vector<std::string> arguments;
        for (int i = 0; i < argc; ++i) {
            if (argv[i] == nullptr) return 2;
            arguments.emplace_back(argv[i]);
        }
        return brackmoor::render_gate::run_render_gate(arguments, STDIN_FILENO);
    } catch (...) {
        return 2;
    }
}
