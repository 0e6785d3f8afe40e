// The heartbeat's share of the start-up composition: its switches and the
// scoring files, reward policy, feed names and species defines it reads from
// the operator's catalogue folder.
#pragma once

#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace brackmoor::server {
struct ConstructorArguments;
}

namespace brackmoor::server::composition {

// Every switch off unless given.
struct HuntOptions {
    bool statistics_enabled = false;
    bool skills_enabled = false;
    bool achievements_enabled = false;
    bool enable_community_score_projection = false;
    bool enable_authoritative_harvest_score = false;
    std::string vessaline_harvest_reward_policy;  // empty: no reward policy
};

void add_hunt_options(CLI::App& app, HuntOptions& options);

// The switches, then each collaborator whose file the catalogue folder
// (none: no files) holds, loaded under its pin in the pins file (empty:
// the folder's pins.json): the static scoring configuration
// and animal bounds with the five scoring evidence pins (both files or
// neither), the weapon achievement table, and from the catalogue seed the
// feed names and the species defines. The reward policy needs the scoring
// files. CompositionError (a fixed sentence after the file's name) on any
// missing pin, loader error or inconsistency.
void compose_hunt(const HuntOptions& options, const std::string& catalogues, const std::string& pins_file,
                  ConstructorArguments& arguments);

}  // namespace brackmoor::server::composition
