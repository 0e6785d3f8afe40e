// Writes the synthetic demo corpus root used by `make run` and the tests.
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/first_party_hosts.hpp"
#include "devdata/demo_corpus.hpp"

// Builds a demo corpus folder in one pass: it parses the options, picks the host table, writes the
// corpus and its JWT key, then adds an administrator token if there is none. The steps share the
// output folder, and an exception in any of them ends the run with status 1, leaving what was
// already written in place.
int main(int argc, char** argv) {
    CLI::App app{"brackmoor-demo-data: writes the synthetic demo contract corpus"};
    std::string out;
    std::string hosts_file;
    app.add_option("--out", out, "Folder of the corpus root (created when missing)")->required();
    app.add_option("--first-party-hosts", hosts_file, "Operator first-party host table (JSON)");
    // The two presets stand when the option is absent, and expected(2) demands exactly two values
    // when it is given, so indexes 0 and 1 below exist either way.
    std::vector<std::int64_t> multiplayer_ports{47900, 47901};
    app.add_option("--multiplayer-ports", multiplayer_ports,
                   "Ports of the demo multiplayer runtime: NAT admission control, then facilitator")
        ->expected(2)
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{65535}))
        ->capture_default_str();
    // On a usage error or a help request this macro returns from main, before anything is written.
    CLI11_PARSE(app, argc, argv);
    try {
        const brackmoor::FirstPartyHosts hosts = hosts_file.empty()
                                                     ? brackmoor::FirstPartyHosts::defaults()
                                                     : brackmoor::FirstPartyHosts::load_file(hosts_file);
        const brackmoor::devdata::DemoCorpus corpus = brackmoor::devdata::write_demo_corpus(
            out, hosts, {.control = multiplayer_ports[0], .facilitator = multiplayer_ports[1]});
        brackmoor::devdata::write_demo_jwt_key(out);
        // The demo administrator token: fresh per demo folder, owner-only.
        const std::filesystem::path secrets = std::filesystem::path(out) / "secrets";
        brackmoor::files::make_directories(secrets, 0700);
        // An existing token is kept, so a second run on the same folder does not change it.
        // symlink_status looks at the entry itself, so even a dangling link counts as present and
        // is not replaced.
        if (!std::filesystem::exists(std::filesystem::symlink_status(secrets / "admin-token"))) {
            brackmoor::files::replace_durably(secrets / "admin-token", brackmoor::crypto::token_hex(32) + "\n",
                                              {.mode = 0600});
        }
        std::cout << "demo corpus written: " << corpus.replayed.size() << " replayable responses\n";
    } catch (const std::exception& error) {
        std::cerr << "brackmoor-demo-data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
