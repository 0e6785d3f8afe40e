// The demo data of each subsystem beside the captured corpus: its captured
// flows (added to the corpus before the manifest is written) and its files
// under `catalogues/` beside the manifest. `catalogues/pins.json` maps every
// file there (by its path under `catalogues/`) to the upper-case SHA-256 of
// its bytes, plus the named pins the subsystems add.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/first_party_hosts.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"

namespace brackmoor::devdata {

struct DemoContext {
    const FirstPartyHosts& hosts;
    DemoCorpus& corpus;
    std::filesystem::path catalogues;          // <root>/catalogues, created
    std::map<std::string, std::string> pins{};  // named pins beyond the files
    // The connect's NAT punch-through endpoint is the multiplayer facilitator.
    DemoMultiplayerPorts multiplayer_ports{};
};

// Writes `bytes` to `<catalogues>/<relative>` (folders created) and returns
// the file's path.
std::filesystem::path write_catalogue_file(const DemoContext& context, std::string_view relative,
                                           std::string_view bytes);

// Each subsystem owns its pair, defined in its own source file. Sequence
// numbers of captured flows: launch 100-199, store 200-299, scoring and
// progression 300-399, community 400-499, multiplayer 500-599, testing
// policy 600-699, identity and handshakes 700-799.
void add_launch_flows(CorpusWriter& writer, DemoContext& context);
void write_launch_catalogues(DemoContext& context);
void add_store_flows(CorpusWriter& writer, DemoContext& context);
void write_store_catalogues(DemoContext& context);
void add_scoring_flows(CorpusWriter& writer, DemoContext& context);
void write_scoring_catalogues(DemoContext& context);
void add_progression_flows(CorpusWriter& writer, DemoContext& context);
void write_progression_catalogues(DemoContext& context);
void add_community_flows(CorpusWriter& writer, DemoContext& context);
// Me/poll and the account reads of the testing grant; the policy file
// (written after the manifest: it binds the corpus as written).
void add_testing_policy_flows(CorpusWriter& writer, DemoContext& context);
void write_testing_policy_catalogues(DemoContext& context);

// The launcher-token, launch-start and user JWT templates and the
// multiplayer relay templates; after the manifest, the pins of the reviewed
// replays the corpus holds (`catalogues/reviewed-replays.json`).
void add_identity_flows(CorpusWriter& writer, DemoContext& context);
void write_identity_catalogues(DemoContext& context);

// The gameplay routes' templates (sequences 800-899): the Application
// cache token, the web login redirect and the inventory move's answer.
void add_gameplay_route_flows(CorpusWriter& writer, DemoContext& context);

// The multiplayer runtime configuration and its attestor key.
void write_multiplayer_catalogues(DemoContext& context, const DemoMultiplayerPorts& ports);

// Writes `catalogues/pins.json` last (sorted keys, two-space indent).
void write_demo_pins(const DemoContext& context);

}  // namespace brackmoor::devdata
