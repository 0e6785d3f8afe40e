// The synthetic demo corpus: one captured-contract root with a captured
// Me/me subject and a handful of routes on several host roles, including
// headers the store must filter, a redirect, a binary body and flows the
// store passes over. All values are invented here. Used by the tests and by
// `make run`; it grows with each subsystem.
//
// Its large route (about 20 KB, for the HTTP load benchmark):
//   GET http://static.brackmoor.test/launcher/field-guide.html
//   (host: the static-content role of the host table; body file
//   bodies/0002-2-response.html under the root)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/first_party_hosts.hpp"

namespace brackmoor::devdata {

inline constexpr std::int64_t DEMO_SUBJECT_ID = 4'100'123;
inline constexpr std::string_view DEMO_LARGE_ROUTE_PATH = "/launcher/field-guide.html";
inline constexpr HostRole DEMO_LARGE_ROUTE_ROLE = HostRole::static_content;

// One route that the store replays.
struct DemoRoute {
    std::string method;
    std::string host;    // normalised
    std::string target;  // as the client sends it (may carry a query)
    std::string path;    // exact path
    int status = 200;
    std::vector<std::pair<std::string, std::string>> kept_headers;  // after filtering, in order
    std::filesystem::path body_file;                                // absolute
    // Stored as a template: a generated handler answers the route.
    bool generated = false;
};

struct DemoCorpus {
    std::filesystem::path root;
    std::string subject_fingerprint;  // upper-case hex
    std::vector<DemoRoute> replayed;  // one per indexed key
    DemoRoute large_route;            // also in `replayed`
    std::filesystem::path catalogues;  // <root>/catalogues: the demo data artifacts and pins.json
};

// The demo multiplayer runtime's ports: the NAT admission control channel
// and the facilitator (bind and advertised alike, loopback).
struct DemoMultiplayerPorts {
    std::int64_t control = 47900;
    std::int64_t facilitator = 47901;
};

// Writes `<root>/secrets/jwt.key`: 32 fresh random bytes, mode 0600, in a
// folder of mode 0700. Gives the key file's path.
std::filesystem::path write_demo_jwt_key(const std::filesystem::path& root);

// Writes the corpus root into `root` (created when missing) for the given
// host table.
DemoCorpus write_demo_corpus(const std::filesystem::path& root,
                             const FirstPartyHosts& hosts = FirstPartyHosts::defaults(),
                             const DemoMultiplayerPorts& multiplayer_ports = {});

}  // namespace brackmoor::devdata
