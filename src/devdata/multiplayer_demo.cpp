// The demo multiplayer runtime: `catalogues/multiplayer-runtime.json` in
// loopback mode, binding every selection of the demo launcher catalogue
// (v3, the one the catalogues folder composes) to a stock selector, and its
// attestor key `catalogues/multiplayer-attestor.key` (fresh random bytes,
// owner-only). pins.json pins both by file name.

#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/demo_parts.hpp"
#include "devdata/inventory_demo.hpp"

namespace brackmoor::devdata {

namespace {

// Counted in minutes from midnight: 9 * 60 = 540. Every binding pairs this number with the
// launcher option "time.0900", so the two have to change together.
constexpr std::int64_t DEMO_STOCK_TIME = 540;  // 09:00, the catalogue's time option
constexpr std::int64_t DEMO_STOCK_LOADOUT = 1;

// Builds one pair: the stock selector made of numbers and the launcher selection made of option
// ids that stands for it. Only the reserve, start, loctype and the two option ids vary between
// calls; build, time, loadout and language are the same in each binding.
json::Value binding(std::int64_t reserve, std::int64_t start, const char* loctype, const char* reserve_option,
                    const char* spawn_option) {
    return json::Object{{"stock", json::Object{{"reserve", reserve},
                                               {"start", start},
                                               {"loctype", loctype},
                                               {"time", DEMO_STOCK_TIME},
                                               {"loadout_id", DEMO_STOCK_LOADOUT}}},
                        {"launcher", json::Object{{"client_build", "preserved-build-1"},
                                                  {"reserve_id", reserve_option},
                                                  {"spawn_id", spawn_option},
                                                  {"loadout_id", "loadout.fen-rifle"},
                                                  {"time_id", "time.0900"},
                                                  {"language", "en_US"}}}};
}

// Species ids come in as a JSON array and are moved into the result.
json::Value reserve(std::int64_t id, const char* define, const char* name, json::Array species) {
    // The four corners run round a square of 8000 by 8000 units centred on the origin. Each one
    // follows its neighbour, because swapping two would make the outline cross itself. All demo
    // reserves share this border.
    json::Array border{json::Array{-4000, -4000}, json::Array{4000, -4000}, json::Array{4000, 4000},
                       json::Array{-4000, 4000}};
    return json::Object{{"id", id},
                        {"name", name},
                        {"border", std::move(border)},
                        {"define", define},
                        {"species", std::move(species)}};
}

}  // namespace

// The key comes first, since the document needs both its path and its digest. Fresh random bytes
// on each run mean that the JSON also changes from run to run, so the two files belong together
// and one can't be kept from an earlier run.
void write_multiplayer_catalogues(DemoContext& context, const DemoMultiplayerPorts& ports) {
    // The document stores this path as text, so it is made absolute and does not depend on the
    // working directory of whoever reads it. lexically_normal drops "." and ".." parts by text
    // alone, without following symbolic links.
    const std::filesystem::path key_file =
        std::filesystem::absolute(context.catalogues / "multiplayer-attestor.key").lexically_normal();
    // These are 32 raw bytes, which may include zeros, so the length has to come from the string
    // and not from a terminator. The same variable is written to disk and hashed below; a second
    // call would give other bytes and a digest that doesn't match the file.
    const std::string key = crypto::random_bytes(32);
    files::replace_durably(key_file, key, {.mode = 0600});

    // The reserve number on the left and the reserve option id on the right must name the same
    // place. The tent row takes its number from a constant but its option id from a literal, so
    // check both when either changes.
    json::Array bindings{
        binding(1, DEMO_BASE_LODGE_ID, "LODGE", "reserve.fenmoor", "spawn.fenmoor-lodge"),
        binding(1, DEMO_CAPTURED_LODGE_ID, "LODGE", "reserve.fenmoor", "spawn.east-fen-hut"),
        binding(DEMO_PLACED_TENT_RESERVE, DEMO_PLACED_TENT_GUID, "TENT", "reserve.fenmoor", "spawn.camp-tent"),
        binding(9, DEMO_HOLLOW_LODGE_ID, "LODGE", "reserve.hollow", "spawn.hollow-lodge"),
        binding(11, DEMO_GLEN_LODGE_ID, "LODGE", "reserve.glen", "spawn.glen.lodge.1001"),
        binding(12, DEMO_CRAG_LODGE_ID, "LODGE", "reserve.crag", "spawn.crag-lodge"),
    };
    // The ids 1, 9, 11 and 12 are the ones the literal bindings above refer to.
    json::Array reserves{
        reserve(1, "FENMOOR", "Fenmoor Réserve", {3, 7, 12}),
        reserve(9, "HOLLOW_PINES", "Hollow Pines", {7, 24, 50}),
        reserve(11, "GLEN_REACH", "Glen Reach", {3, 18, 50}),
        reserve(12, "CRAG_LAKES", "Crag Lakes", {12, 24}),
    };
    // One facilitator port fills both the advertised and the bind entry, while the attestor gets a
    // separate control port; all addresses are loopback. The two arrays are moved in here and must
    // not be read afterwards.
    const json::Value document = json::Object{
        {"schema", "brackmoor-veltane-multiplayer-runtime-config/v1"},
        {"principal",
         json::Object{{"avatar", json::Object{{"policy", "fixed/v1"}, {"value", ""}}},
                      {"color", json::Object{{"rule", "account-id-sha256-modulo-palette/v1"},
                                             {"palette", json::Array{"c0392b", "2980b9", "27ae60", "f39c12"}}}},
                      {"country_code", "GB"},
                      {"continent_code", "EU"}}},
        {"facilitator", json::Object{{"mode", "loopback-native-acceptance"},
                                     {"ipv4", "127.0.0.1"},
                                     {"port", ports.facilitator},
                                     {"bind_ipv4", "127.0.0.1"},
                                     {"bind_port", ports.facilitator}}},
        {"endpoint_attestor",
         json::Object{{"protocol", "brackmoor-veltane-nat-admission/v1"},
                      {"endpoint_id", "demo-facilitator"},
                      {"control_ipv4", "127.0.0.1"},
                      {"control_port", ports.control},
                      {"authentication", json::Object{{"scheme", "hmac-sha256-file/v1"},
                                                      {"secret_file", key_file.string()},
                                                      {"secret_sha256", crypto::sha256_hex(key, crypto::HexCase::upper)}}}}},
        {"capacities", json::Object{{"max_lobbies", 16}, {"max_sessions", 64}, {"max_oauth_aliases", 256}}},
        {"private_lobbies", json::Object{{"policy", "any-authenticated-account"}}},
        {"reserves", std::move(reserves)},
        {"selection_bindings", std::move(bindings)},
    };
    write_catalogue_file(context, "multiplayer-runtime.json", json::to_document_json(document));
}

}  // namespace brackmoor::devdata
