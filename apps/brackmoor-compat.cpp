// The compatibility service executable.
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    CLI::App app{"brackmoor-compat: the Brackmoor Veltane compatibility service"};
    CLI11_PARSE(app, argc, argv);
    return 0;
}
