// Writes the synthetic demo corpus root used by `make run` and the tests.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "common/first_party_hosts.hpp"
#include "devdata/demo_corpus.hpp"

int main(int argc, char** argv) {
    CLI::App app{"brackmoor-demo-data: writes the synthetic demo contract corpus"};
    std::string out;
    std::string hosts_file;
    app.add_option("--out", out, "Folder of the corpus root (created when missing)")->required();
    app.add_option("--first-party-hosts", hosts_file, "Operator first-party host table (JSON)");
    CLI11_PARSE(app, argc, argv);
    try {
        const brackmoor::FirstPartyHosts hosts = hosts_file.empty()
                                                     ? brackmoor::FirstPartyHosts::defaults()
                                                     : brackmoor::FirstPartyHosts::load_file(hosts_file);
        const brackmoor::devdata::DemoCorpus corpus = brackmoor::devdata::write_demo_corpus(out, hosts);
        brackmoor::devdata::write_demo_jwt_key(out);
        std::cout << "demo corpus written: " << corpus.replayed.size() << " replayable responses\n";
    } catch (const std::exception& error) {
        std::cerr << "brackmoor-demo-data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
