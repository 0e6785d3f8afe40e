// The relay's lobby and location answers, the launcher's multiplayer forms
// and the relay client's exchange rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "common/clock.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "launcher/launch/core/launcher_error.hpp"
#include "launcher/accounts/multiplayer_api/relay_client.hpp"
#include "launcher/launch/private_api/client.hpp"
#include "support/file_helpers.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::launcher {
namespace {

using json::Value;

// Turns the outcome of an action into text, so that one table column can hold both failures and
// successes. A LauncherError gives its message, and an action that ends without one gives "<no
// error>". The tables below compare whole messages, so rewording a message in the launcher breaks
// the matching rows here.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<LauncherError>(action, "<no error>");
}

// Parses a fixture with the launcher's own JSON reader, so that each call gives a separate value
// the caller may change.
Value J(std::string_view text) { return json::parse(text); }

// This client is the host of the lobby built below: its user_id 7 and handle "Host" equal the
// lobby's host and handle. Changing one side alone makes the base row invalid, which the cases
// "first client not host" and "first client handle differs" rely on.
const char* CLIENT =
    R"({"handle":"Host","guid":"1001","user_id":7,"color":"a0B1c2","avatar":"","x":1,"y":-2,"z":3,"hunterscore":500})";

// Builds a valid lobby answer as raw JSON. Both arguments are spliced in unquoted, so id has to be
// number text and name has to bring its own quotation marks, as the default "\"Dawn hunt\"" does.
// The single client, clients_len 1 and max_players 4 agree with one another.
std::string lobby_text(const std::string& id = "1234567890", const std::string& name = "\"Dawn hunt\"") {
    return R"({"singleplayer":false,"reserve":{"id":4,"name":"Fenmoor","border":[[0,0],[10,-10]],"define":"RES_FEN",)"
           R"("species":[1,2]},"clients":[)" + std::string(CLIENT) +
           R"(],"clients_len":1,"max_players":4,"description":null,"password":false,"public":true,"freeplayers":false,)"
           R"("hs_min":null,"hs_max":null,"country_code":"DE","continent_code":"EU","host":7,"handle":"Host","id":)" +
           id + R"(,"name":)" + name + R"(,"start_ts":1700000000})";
}

// Parses afresh on each call, so a change made by one case can't leak into the next.
Value lobby_row() { return J(lobby_text()); }

// A guest that can stand beside the host: handle, guid and user_id differ, while the remaining
// fields are the host's. Callers that add it to a lobby have to raise clients_len too, or the row
// is refused for the count.
Value second_client() {
    Value client = J(CLIENT);
    client.at("handle") = "Guest";
    client.at("guid") = "1002";
    client.at("user_id") = std::int64_t{8};
    return client;
}

// A fixed spawn point: metadata is a string, type and define differ, and there is no item_id. Id
// 300 with reserve 4 and type LODGE is a supported join key, so this row survives the client's
// filtering.
const char* FIXED_LOCATION =
    R"({"id":300,"pos":{"x":1,"y":2.5,"z":-3},"name":"North lodge","type":"LODGE","define":"LODGE_NORTH",)"
    R"("reserve":4,"metadata":"<b>lodge</b>","description":"Old\r\nlodge"})";
// An owned tent, the other accepted shape: metadata is an object, type equals define, and item_id
// is present. The description may be null here.
const char* TENT_LOCATION =
    R"({"id":9001,"pos":{"x":0,"y":0,"z":0},"name":"My tent","type":"TENT_A","define":"TENT_A","reserve":4,)"
    R"("metadata":{"owner":"x","slots":[1,2]},"description":null,"item_id":55})";

// A metadata value nested `levels` below itself.
Value nested(int levels) {
    // The innermost value is a plain number, so nested(0) has no container at all.
    Value value = std::int64_t{1};
    // Each pass wraps the previous value in a one-element array, so nested(2) is [[1]]. Under the
    // key "a" of an object, nested(7) makes eight containers and is accepted, while nested(8)
    // makes nine and is refused.
    for (int i = 0; i < levels; ++i) value = json::Array{std::move(value)};
    return value;
}

// Starts each case from a valid lobby row, applies one change and expects either a precise message
// or success. A wrong field deep inside a client or the reserve refuses the whole lobby; no partly
// filled record comes back.
TEST(MultiplayerRecords, LobbyRowMutationsFailWhole) {
    using Change = std::function<void(Value&)>;
    // Accepted neighbours stand beside refused values to pin the limits, such as a guid of 20
    // digits against one of 21. "Cafe" plus the combining accent U+0301 is refused, while the same
    // word with the single character U+00E9 passes, since the name has to be in NFC already and
    // isn't normalized for the sender. The number cases also show that true doesn't count as 1,
    // nor 4.0 as 4.
    const struct {
        const char* name;
        Change change;
        std::string expected;
    } cases[] = {
        {"valid", [](Value&) {}, "<no error>"},
        {"description with line feed", [](Value& r) { r.at("description") = "a\nb"; }, "The lobby description is invalid."},
        {"description text", [](Value& r) { r.at("description") = "Open to all"; }, "<no error>"},
        {"name not NFC", [](Value& r) { r.at("name") = "Cafe\xcc\x81"; }, "The lobby name is invalid."},
        {"name NFC", [](Value& r) { r.at("name") = "Caf\xc3\xa9"; }, "<no error>"},
        {"name 26 chars", [](Value& r) { r.at("name") = std::string(26, 'n'); }, "The lobby name is invalid."},
        {"name format char", [](Value& r) { r.at("name") = "a\xe2\x80\x8b"; }, "The lobby name is invalid."},
        {"name paragraph separator", [](Value& r) { r.at("name") = "a\xe2\x80\xa9"; }, "The lobby name is invalid."},
        {"extra key", [](Value& r) { r.as_object().insert_or_assign("extra", 1); }, "The relay returned a malformed multiplayer lobby."},
        {"missing key", [](Value& r) { r.as_object().erase("start_ts"); }, "The relay returned a malformed multiplayer lobby."},
        {"singleplayer true", [](Value& r) { r.at("singleplayer") = true; }, "The relay returned a malformed multiplayer lobby."},
        {"first client not host", [](Value& r) { r.at("host") = std::int64_t{8}; }, "The relay returned a malformed multiplayer lobby."},
        {"first client handle differs", [](Value& r) { r.at("handle") = "Other"; }, "The relay returned a malformed multiplayer lobby."},
        {"clients_len differs", [](Value& r) { r.at("clients_len") = std::int64_t{2}; }, "The relay returned a malformed multiplayer lobby."},
        {"clients_len true", [](Value& r) { r.at("clients_len") = true; }, "The relay returned an invalid lobby size."},
        {"clients_len above limit",
         [](Value& r) {
             // Three distinct clients and a clients_len of 3 agree with each other, so the limit
             // of 2 set below is the one thing left to refuse.
             r.at("clients").as_array().push_back(second_client());
             Value third = second_client();
             // Without a guid and user_id of its own the third client would repeat the second, and
             // the row would fail as a duplicate instead.
             third.at("guid") = "1003";
             third.at("user_id") = std::int64_t{9};
             r.at("clients").as_array().push_back(third);
             r.at("clients_len") = std::int64_t{3};
             r.at("max_players") = std::int64_t{2};
         },
         "The relay returned a malformed multiplayer lobby."},
        {"max_players 9", [](Value& r) { r.at("max_players") = std::int64_t{9}; }, "The relay returned an invalid lobby limit."},
        {"max_players 4.0", [](Value& r) { r.at("max_players") = 4.0; }, "The relay returned an invalid lobby limit."},
        {"no clients", [](Value& r) { r.at("clients") = json::Array{}; }, "The relay returned a malformed multiplayer lobby."},
        {"two clients, one guid",
         [](Value& r) {
             // The user_id stays 8 and clients_len becomes 2, so the repeated guid "1001" is the
             // sole conflict. The message names the clients, not the lobby.
             Value c = second_client();
             c.at("guid") = "1001";
             r.at("clients").as_array().push_back(c);
             r.at("clients_len") = std::int64_t{2};
         },
         "The relay returned malformed multiplayer clients."},
        {"guid 21 digits", [](Value& r) { r.at("clients").at(0).at("guid") = std::string(21, '1'); },
         "The relay returned malformed multiplayer clients."},
        {"guid 20 digits", [](Value& r) { r.at("clients").at(0).at("guid") = std::string(20, '1'); }, "<no error>"},
        {"color 5 hex", [](Value& r) { r.at("clients").at(0).at("color") = "a0b1c"; }, "The relay returned malformed multiplayer clients."},
        {"client extra key", [](Value& r) { r.at("clients").at(0).as_object().insert_or_assign("k", 1); },
         "The relay returned malformed multiplayer clients."},
        {"hunterscore 115001", [](Value& r) { r.at("clients").at(0).at("hunterscore") = std::int64_t{115'001}; },
         "The relay returned an invalid client Dedazi Rivud."},
        {"client x beyond int32", [](Value& r) { r.at("clients").at(0).at("x") = std::int64_t{2'147'483'648}; },
         "The relay returned an invalid client position."},
        {"hs_min above hs_max",
         [](Value& r) {
             // Both bounds are acceptable by themselves, and the pair fails because 10 is above 9.
             // A bound that is itself out of range has a different message, as the next case
             // shows.
             r.at("hs_min") = std::int64_t{10};
             r.at("hs_max") = std::int64_t{9};
         },
         "The relay returned a malformed multiplayer lobby."},
        {"hs_max 10^8", [](Value& r) { r.at("hs_max") = std::int64_t{100'000'000}; },
         "The relay returned an invalid multiplayer numeric field."},
        {"country lower case", [](Value& r) { r.at("country_code") = "de"; }, "The relay returned a malformed multiplayer lobby."},
        {"password null", [](Value& r) { r.at("password") = nullptr; }, "The relay returned a malformed multiplayer lobby."},
        {"network id 9 digits", [](Value& r) { r.at("id") = std::int64_t{999'999'999}; }, "The relay returned an invalid network ID."},
        {"start_ts negative", [](Value& r) { r.at("start_ts") = std::int64_t{-1}; }, "The relay returned an invalid lobby start."},
        {"reserve extra key", [](Value& r) { r.at("reserve").as_object().insert_or_assign("x", 1); },
         "The relay returned a malformed multiplayer reserve."},
        {"reserve border empty", [](Value& r) { r.at("reserve").at("border") = json::Array{}; },
         "The relay returned a malformed multiplayer reserve."},
        {"reserve border triple", [](Value& r) { r.at("reserve").at("border") = J("[[1,2,3]]"); },
         "The relay returned a malformed multiplayer reserve."},
        {"reserve species negative", [](Value& r) { r.at("reserve").at("species") = J("[-1]"); },
         "The relay returned a malformed multiplayer reserve."},
        {"reserve id 0", [](Value& r) { r.at("reserve").at("id") = std::int64_t{0}; }, "The relay returned an invalid reserve ID."},
    };
    // The case name is streamed into the failure text, since the loop gives all cases the same
    // source line.
    for (const auto& c : cases) {
        Value row = lobby_row();
        c.change(row);
        EXPECT_EQ(error_of([&] { MultiplayerLobby::from_payload(row); }), c.expected) << c.name;
    }
    // The unchanged row shows how the label is put together: name, reserve name, clients against
    // the limit as (1/4), then the network id in brackets.
    const MultiplayerLobby lobby = MultiplayerLobby::from_payload(lobby_row());
    EXPECT_EQ(lobby.display_name(), "Dawn hunt - Fenmoor (1/4) [1234567890]");
    Value locked = lobby_row();
    // A password adds a marker before the id and leaves the rest of the label alone.
    locked.at("password") = true;
    EXPECT_EQ(MultiplayerLobby::from_payload(locked).display_name(), "Dawn hunt - Fenmoor (1/4) [password] [1234567890]");
}

// Covers what a snapshot accepts, then how an earlier choice is checked against newer data. A
// lobby or location the user picked may have changed by the time it is used, so the
// require_current functions look it up again in a fresh list.
TEST(MultiplayerRecords, SnapshotAndCurrency) {
    std::vector<MultiplayerLobby> many;
    // The ids run from 1000000000 to 1000000256, which keeps them ten digits long and distinct.
    // The refusal below therefore comes from the count of 257, not from a bad or repeated id.
    for (int i = 0; i < 257; ++i) many.push_back(MultiplayerLobby::from_payload(J(lobby_text(std::to_string(1'000'000'000 + i)))));
    EXPECT_EQ(error_of([&] { MultiplayerLobbySnapshot(1.0, many); }), "The relay returned an invalid multiplayer lobby list.");
    // Dropping one row leaves 256, the largest list shown to be accepted.
    many.pop_back();
    EXPECT_EQ(error_of([&] { MultiplayerLobbySnapshot(1.0, many); }), "<no error>");
    const MultiplayerLobby lobby = MultiplayerLobby::from_payload(lobby_row());
    // The same network id twice makes the list ambiguous, so the snapshot refuses it even though
    // each lobby is valid.
    EXPECT_EQ(error_of([&] { MultiplayerLobbySnapshot(1.0, {lobby, lobby}); }),
              "The relay returned an invalid multiplayer lobby list.");
    EXPECT_EQ(error_of([&] { MultiplayerLobbySnapshot(-1.0, {}); }), "The relay returned an invalid multiplayer lobby list.");
    // NaN needs its own case because a comparison such as NaN < 0 is false, so a plain test for
    // negative times would let it through.
    EXPECT_EQ(error_of([&] { MultiplayerLobbySnapshot(std::nan(""), {}); }),
              "The relay returned an invalid multiplayer lobby list.");
    const MultiplayerLobbySnapshot one(5.0, {lobby});
    EXPECT_EQ(one.lobby_at(0), lobby);
    // With one lobby, index 1 is just past the end. It and -1, which a list widget commonly uses
    // for no selection, give a message meant for the user and not an out-of-range exception.
    EXPECT_EQ(error_of([&] { one.lobby_at(1); }), "Select a current multiplayer lobby.");
    EXPECT_EQ(error_of([&] { one.lobby_at(-1); }), "Select a current multiplayer lobby.");

    // Currency: a new member alone is neither changed nor full; a renamed
    // lobby under the same network id is changed; 8 of 8 is full.
    Value grown = lobby_row();
    // The guest, the new count and the new description all differ from the selected lobby, and
    // none of them counts as a change of lobby.
    grown.at("clients").as_array().push_back(second_client());
    grown.at("clients_len") = std::int64_t{2};
    grown.at("description") = "now with two";
    const MultiplayerLobby fresh = MultiplayerLobby::from_payload(grown);
    // The expected result is the row from the new snapshot, so a caller goes on with the current
    // client list and not with the one it selected earlier.
    EXPECT_EQ(require_current_lobby(lobby, MultiplayerLobbySnapshot(6.0, {fresh})), fresh);
    const MultiplayerLobby renamed = MultiplayerLobby::from_payload(J(lobby_text("1234567890", "\"Dusk hunt\"")));
    EXPECT_EQ(error_of([&] { require_current_lobby(lobby, MultiplayerLobbySnapshot(6.0, {renamed})); }),
              "The selected multiplayer lobby changed. Refresh the lobby list.");
    // A lobby that has vanished gets the same message as one that was renamed, since the user's
    // remedy, refreshing the list, is the same.
    EXPECT_EQ(error_of([&] { require_current_lobby(lobby, MultiplayerLobbySnapshot(6.0, {})); }),
              "The selected multiplayer lobby changed. Refresh the lobby list.");
    Value full = lobby_row();
    full.at("max_players") = std::int64_t{8};
    // The host has to come first, because a row whose first client isn't the host is refused at
    // parsing.
    json::Array clients{J(CLIENT)};
    // Seven guests with guids 2001 to 2007 and user ids 101 to 107 join the host. Distinct values
    // matter here: a repeated guid would fail in from_payload before fullness could be tested.
    for (int i = 1; i < 8; ++i) {
        Value c = second_client();
        c.at("guid") = std::to_string(2000 + i);
        c.at("user_id") = std::int64_t{100 + i};
        clients.push_back(c);
    }
    full.at("clients") = clients;
    full.at("clients_len") = std::int64_t{8};
    const MultiplayerLobby full_lobby = MultiplayerLobby::from_payload(full);
    // The selected lobby and the listed one are the same object, so "changed" is ruled out and the
    // 8 of 8 clients decide.
    EXPECT_EQ(error_of([&] { require_current_lobby(full_lobby, MultiplayerLobbySnapshot(6.0, {full_lobby})); }),
              "The selected multiplayer lobby is full.");

    // The second argument is the reserve that the location has to belong to; both fixtures carry
    // reserve 4.
    const MultiplayerLocation fixed = MultiplayerLocation::from_payload(J(FIXED_LOCATION), 4);
    const MultiplayerLocation tent = MultiplayerLocation::from_payload(J(TENT_LOCATION), 4);
    EXPECT_EQ(require_current_location(tent, {fixed, tent}), tent);
    // The tent is missing from the fresh list, so it is refused although another location is
    // there.
    EXPECT_EQ(error_of([&] { require_current_location(tent, {fixed}); }),
              "The selected join location changed. Reload its spawn points.");
    EXPECT_EQ(fixed.display_name(), "North lodge");
    // The suffix tells a tent from a fixed spawn point in a list, since a tent's name is free
    // text.
    EXPECT_EQ(tent.display_name(), "My tent [owned tent]");
}

// Works like the lobby table, but each case also names its base row, because fixed points and
// tents follow opposite rules: a fixed point needs string metadata and a define unlike its type, a
// tent needs an object and a define equal to its type.
TEST(MultiplayerRecords, LocationRowTable) {
    using Change = std::function<void(Value&)>;
    const char* MALFORMED = "The relay returned malformed join locations.";
    // For the size case, 65,535 letters become 65,537 bytes of JSON once the two quotation marks
    // are added, just over 65,536. The NUL case passes an explicit length of 3, since a string
    // built from the bare literal would end at "a". Line feeds and tabs are allowed in a
    // location's description, although a lobby's description may not hold a line feed.
    const struct {
        const char* name;
        const char* row;
        Change change;
        std::string expected;
    } cases[] = {
        {"fixed", FIXED_LOCATION, [](Value&) {}, "<no error>"},
        {"tent", TENT_LOCATION, [](Value&) {}, "<no error>"},
        {"fixed type equals define", FIXED_LOCATION, [](Value& r) { r.at("define") = "LODGE"; }, MALFORMED},
        {"fixed with object metadata", FIXED_LOCATION, [](Value& r) { r.at("metadata") = json::Object{}; }, MALFORMED},
        {"tent with string metadata", TENT_LOCATION, [](Value& r) { r.at("metadata") = "x"; }, MALFORMED},
        {"tent type differs from define", TENT_LOCATION, [](Value& r) { r.at("define") = "TENT_B"; }, MALFORMED},
        {"pos fourth key", FIXED_LOCATION, [](Value& r) { r.at("pos").as_object().insert_or_assign("w", 1); }, MALFORMED},
        {"pos x 10^13", FIXED_LOCATION, [](Value& r) { r.at("pos").at("x") = std::int64_t{10'000'000'000'000}; }, MALFORMED},
        {"pos x 12.5", FIXED_LOCATION, [](Value& r) { r.at("pos").at("x") = 12.5; }, "<no error>"},
        {"pos x true", FIXED_LOCATION, [](Value& r) { r.at("pos").at("x") = true; }, MALFORMED},
        {"metadata 8 levels", TENT_LOCATION, [](Value& r) { r.at("metadata") = json::Object{{"a", nested(7)}}; }, "<no error>"},
        {"metadata 9 levels", TENT_LOCATION, [](Value& r) { r.at("metadata") = json::Object{{"a", nested(8)}}; }, MALFORMED},
        {"metadata 2048 values", TENT_LOCATION,
         [](Value& r) {
             // Containers count as values too: 1 object + 2 arrays + 1,023 + 1,022 items = 2,048.
             // The items are split over two arrays because one array of 2,045 would break the
             // separate limit on array length, which the case of 1,025 covers.
             json::Object o;
             // The object, two arrays and 2,045 items.
             o.insert_or_assign("k0", json::Array(1023, Value(std::int64_t{1})));
             o.insert_or_assign("k1", json::Array(1022, Value(std::int64_t{1})));
             r.at("metadata") = o;
         },
         "<no error>"},
        {"metadata 2049 values", TENT_LOCATION,
         [](Value& r) {
             json::Object o;
             // The object, two arrays and 2,045 items.
             o.insert_or_assign("k0", json::Array(1023, Value(std::int64_t{1})));
             o.insert_or_assign("k1", json::Array(1022, Value(std::int64_t{1})));
             // One more plain value brings the total from 2,048 to 2,049 while depth and array
             // lengths stay within their limits.
             o.insert_or_assign("last", 1);
             r.at("metadata") = o;
         },
         MALFORMED},
        {"metadata array of 1025", TENT_LOCATION,
         [](Value& r) { r.at("metadata") = json::Object{{"a", json::Array(1025, Value(nullptr))}}; }, MALFORMED},
        {"metadata key of 257 bytes", TENT_LOCATION,
         [](Value& r) { r.at("metadata") = json::Object{{std::string(257, 'k'), 1}}; }, MALFORMED},
        {"metadata over 64 KiB", FIXED_LOCATION, [](Value& r) { r.at("metadata") = std::string(65'535, 'm'); }, MALFORMED},
        {"description line feed", TENT_LOCATION, [](Value& r) { r.at("description") = "a\nb\tc"; }, "<no error>"},
        {"description NUL", TENT_LOCATION, [](Value& r) { r.at("description") = std::string("a\0b", 3); },
         "The location description is invalid."},
        {"other reserve", FIXED_LOCATION, [](Value& r) { r.at("reserve") = std::int64_t{5}; }, MALFORMED},
        {"reserve 0", FIXED_LOCATION, [](Value& r) { r.at("reserve") = std::int64_t{0}; }, "The relay returned an invalid location reserve."},
        {"type lower case", FIXED_LOCATION, [](Value& r) { r.at("type") = "lodge"; }, MALFORMED},
        {"type 33 chars", FIXED_LOCATION, [](Value& r) { r.at("type") = std::string(33, 'A'); }, MALFORMED},
        {"define 129 chars", FIXED_LOCATION, [](Value& r) { r.at("define") = std::string(129, 'd'); }, MALFORMED},
        {"item id negative", TENT_LOCATION, [](Value& r) { r.at("item_id") = std::int64_t{-1}; },
         "The relay returned an invalid location item."},
        {"id negative", FIXED_LOCATION, [](Value& r) { r.at("id") = std::int64_t{-1}; }, "The relay returned an invalid location ID."},
        {"name empty", FIXED_LOCATION, [](Value& r) { r.at("name") = ""; }, "The location name is invalid."},
        {"extra key", FIXED_LOCATION, [](Value& r) { r.as_object().insert_or_assign("z", 1); }, MALFORMED},
    };
    // Reserve 4 is expected throughout. A row with reserve 5 is well formed but belongs elsewhere,
    // while reserve 0 is refused as a number and so has its own message.
    for (const auto& c : cases) {
        Value row = J(c.row);
        c.change(row);
        EXPECT_EQ(error_of([&] { MultiplayerLocation::from_payload(row, 4); }), c.expected) << c.name << " " << c.row;
    }
}

// ---- Relay client ----------------------------------------------------------------

struct Answer {
    // Describes one scripted reply. The cases fill it by position as status, headers, body and
    // raise, so the order of these members can't change without rewriting the tables.
    int status = 200;
    // Applies only when a case leaves the headers out. A case that writes {} gets no headers at
    // all, which is how a missing content type is tested.
    platform::HttpHeaders headers{{"Content-Type", "application/json; charset=utf-8"}};
    std::string body{};
    // Thrown instead of answering, when set.
    std::function<void()> raise{};
};

// Records every request and answers from a queue.
class RecordingOpener {
public:
    // Returns the function the client calls in place of a network. It captures this, so the
    // recorder has to outlive each client built from it.
    PrivateOpener opener() {
        return [this](const PrivateRequest& request, double timeout) {
            std::lock_guard lock(mutex_);
            // Recording comes before any failure is raised, so refused and broken exchanges count
            // as requests as well. The tests that compare request counts depend on this order.
            requests.push_back(request);
            timeouts.push_back(timeout);
            // Works on a copy, so the scripted answer stays in place and serves later calls too
            // until a test replaces it.
            const Answer answer = next;
            if (answer.raise) answer.raise();
            // Statuses outside 200 to 299 arrive as an exception, without the body. A 201 passes
            // through here as a normal response, so its refusal in the table below is the client's
            // own decision.
            if (answer.status < 200 || answer.status > 299) throw PrivateHttpError(answer.status, answer.headers);
            // Cuts the body at the limit the client asked for. An oversize answer can therefore be
            // noticed only because the client asks for one byte more than it accepts.
            PrivateResponse response{answer.status, answer.headers, answer.body.substr(0, request.read_limit)};
            return response;
        };
    }
    std::mutex mutex_;
    std::vector<PrivateRequest> requests;
    std::vector<double> timeouts;
    // Holds a single reply that tests overwrite before a call.
    Answer next{};
};

// Forty characters, the same token the Python snippets write as 'a'*40, so both sides have to
// change together.
const std::string ALIAS_TOKEN(40, 'a');
// The three tokens differ on purpose: a session whose tokens are equal is refused. Distinct digits
// also let a test see which token it got, such as the '2' token for access_token.
const std::string LAUNCH_ANSWER = R"({"status":"ok","session":")" + std::string(40, '1') + R"(","access_token":")" +
                                  std::string(40, '2') + R"(","refresh_token":")" + std::string(40, '3') + R"("})";

// The suite carries the client's name; the client itself is
// launcher::MultiplayerRelayClient here.
namespace suite {

// Gives each test a fresh clock, recorder and client. Time stands still unless a test moves the
// clock, so expiry can be tested to a tenth of a second without waiting.
class MultiplayerRelayClient : public ::testing::Test {
protected:
    ManualClock clock;
    RecordingOpener recorder;
    // Has to stay below clock and recorder: members are built in order of declaration, and this
    // one uses both in its initializer. It is also destroyed before them.
    launcher::MultiplayerRelayClient client{RemoteRelayEndpoint::parse("https://relay.example.org"), recorder.opener(), clock};

    // The clock's time as seconds since the epoch, the unit used for alias expiry and for a
    // snapshot's fetch time.
    double now() const { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); }
    // An alias that expires the given number of seconds after the clock's present time. The
    // default of 60 is well clear of the client's margin of 2 seconds.
    MultiplayerOAuthAlias alias(double left = 60) const { return MultiplayerOAuthAlias(ALIAS_TOKEN, now() + left); }
    // Sets the name and leaves the other fields at their defaults, which the TLS test spells out:
    // a public game for 8 players without a password.
    static HostLobbySettings settings(const std::string& name = "Dawn hunt") {
        HostLobbySettingsFields f;
        f.name = name;
        return HostLobbySettings(f);
    }
    static MultiplayerLobby lobby() { return MultiplayerLobby::from_payload(lobby_row()); }
};

// Checks the whole request for hosting a game: address, headers, timeout and form bytes. The form
// is compared with what Python's urlencode makes of the same pairs, so field order and escaping
// are both fixed by an independent encoder.
TEST_F(MultiplayerRelayClient, StartFormHeadersAndPythonEncoding) {
    recorder.next.body = LAUNCH_ANSWER;
    HostLobbySettingsFields f;
    // The texts are chosen for their escapes: a two-byte UTF-8 letter, spaces and & here, then ~
    // and / in the description. The password "p w+d" has to become p+w%2Bd, because a space turns
    // into + and a real + must stay distinguishable.
    f.name = "J\xc3\xa4gerlager & Co";
    f.description = "Bring 7.62~ ammo/rifles";
    f.free_players = true;
    // Only the upper bound is set. The unset hs_min is still sent, as an empty field, not left
    // out.
    f.hs_max = 5000;
    f.password = "p w+d";
    f.max_players = 4;
    // Index 7 is the row for reserve 4 and spawn 303, and its time of 540 is 9 × 60 minutes.
    const LaunchSession session = client.start(alias(), STATIC_HOST_SELECTORS[7], HostLobbySettings(f));
    EXPECT_EQ(session.session(), std::string(40, '1'));
    ASSERT_EQ(recorder.requests.size(), 1u);
    const PrivateRequest& request = recorder.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://relay.example.org/v1/Launch/start_mp");
    // Compares the complete header list, so an additional header, such as one carrying the token,
    // would fail as well.
    EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Accept", "application/json"},
                                                      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                                                      {"X-Brackmoor-Original-Host", "api.brackmoor.test"}}));
    EXPECT_EQ(recorder.timeouts[0], 10.0);
    const auto python = testing::run_python(
        "import sys, urllib.parse\n"
        "pairs = [('oauth_access_token', 'a'*40), ('start', '303'), ('loctype', 'LODGE'), ('reserve', '4'),\n"
        " ('time', '540'), ('name', 'J\\u00e4gerlager & Co'), ('description', 'Bring 7.62~ ammo/rifles'),\n"
        " ('public_game', '1'), ('free_players', '1'), ('hs_min', ''), ('hs_max', '5000'), ('password', 'p w+d'),\n"
        " ('max_players', '4'), ('loadout_id', '0')]\n"
        "print(urllib.parse.urlencode(pairs))\n",
        "");
    // Stops the test here if Python gave no line, since python[0] is read next.
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(*request.body, python[0]);
}

// Pins the margin that an alias must still have when it is used, and what happens when the clock
// or the opener can't be relied on.
TEST_F(MultiplayerRelayClient, AliasMarginAndClock) {
    // An empty array is a valid location answer, so the second call can succeed and show that only
    // the expiry decided the first.
    recorder.next.body = "[]";
    // Exactly 2.0 seconds left is too little and 2.1 is enough, so more than two seconds have to
    // remain.
    EXPECT_EQ(error_of([&] { client.locations(alias(2.0), lobby()); }),
              "The multiplayer authorization expired before it could be used.");
    // The check runs before the exchange, so an expiring token isn't sent at all.
    EXPECT_TRUE(recorder.requests.empty());
    EXPECT_EQ(error_of([&] { client.locations(alias(2.1), lobby()); }), "<no error>");
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(*recorder.requests[0].body, "oauth_access_token=" + ALIAS_TOKEN + "&network_id=1234567890&reserve=4");

    // Throws for wall-clock time, as an unreadable system clock would. The client has to turn that
    // ClockError into a LauncherError with a message of its own.
    struct FailingClock final : Clock {
        std::chrono::system_clock::time_point now() const override { throw ClockError(); }
        std::chrono::steady_clock::time_point monotonic() const override { return {}; }
    } failing;
    const launcher::MultiplayerRelayClient broken(RemoteRelayEndpoint::parse("https://relay.example.org"), recorder.opener(), failing);
    EXPECT_EQ(error_of([&] { broken.network_list(); }), "The launcher clock is unavailable.");
    // An empty function in place of the opener is refused in the constructor, not at the first
    // call.
    EXPECT_EQ(error_of([&] { launcher::MultiplayerRelayClient(RemoteRelayEndpoint::parse("https://relay.example.org"), {}); }),
              "The multiplayer relay client is invalid.");
}

// Runs the same start call against many replies and checks which message each gives. Headers,
// status, JSON and session content fail with different messages, so the table also shows which
// stage refuses an answer.
TEST_F(MultiplayerRelayClient, MetadataAndStatusTable) {
    const std::string body = LAUNCH_ANSWER;
    // The declared length has to match the body exactly, so it is computed from the fixture and
    // follows it when the fixture changes.
    const std::string length = std::to_string(body.size());
    const char* METADATA = "The multiplayer relay returned invalid HTTP metadata.";
    // Header names, media type and charset are compared without regard to case. A header given
    // twice is refused even when both values agree. The 5,000 nested arrays are well-formed JSON,
    // so that case depends on the reader's depth limit and shows that it ends in an ordinary
    // error.
    const struct {
        const char* name;
        Answer answer;
        std::string expected;
    } cases[] = {
        {"charset upper case", {200, {{"content-type", "APPLICATION/JSON ; Charset=UTF-8"}}, body}, "<no error>"},
        {"with length", {200, {{"Content-Type", "application/json"}, {"Content-Length", length}}, body}, "<no error>"},
        {"two content types", {200, {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}, body}, METADATA},
        {"no content type", {200, {}, body}, METADATA},
        {"text/json", {200, {{"Content-Type", "text/json"}}, body}, METADATA},
        {"length leading zero", {200, {{"Content-Type", "application/json"}, {"Content-Length", "0" + length}}, body}, METADATA},
        {"two lengths", {200, {{"Content-Type", "application/json"}, {"Content-Length", length}, {"Content-Length", length}}, body},
         METADATA},
        {"length differs", {200, {{"Content-Type", "application/json"}, {"Content-Length", "10"}}, body}, METADATA},
        {"length beyond bound", {200, {{"Content-Type", "application/json"}, {"Content-Length", "16777217"}}, body}, METADATA},
        {"length of 21 digits", {200, {{"Content-Type", "application/json"}, {"Content-Length", std::string(21, '9')}}, body}, METADATA},
        {"201", {201, {{"Content-Type", "application/json"}}, body}, "The multiplayer relay rejected the request."},
        {"302", {302, {{"Location", "https://elsewhere.example.org/"}}}, "The multiplayer relay rejected the request."},
        {"401", {401, {}}, "The multiplayer authorization was not accepted."},
        {"403", {403, {}}, "The multiplayer authorization was not accepted."},
        {"503", {503, {}}, "The multiplayer lobby is no longer available."},
        {"500", {500, {}}, "The multiplayer relay rejected the request."},
        {"connection", {200, {}, "", [] { throw PrivateConnectionError(); }}, "The multiplayer relay is not reachable."},
        {"framing", {200, {}, "", [] { throw PrivateFramingError(); }}, "The multiplayer relay request could not be completed."},
        {"bad JSON", {200, {{"Content-Type", "application/json"}}, "{"}, "The multiplayer relay returned invalid JSON."},
        {"repeated key", {200, {{"Content-Type", "application/json"}}, R"({"status":"ok","status":"ok"})"},
         "The multiplayer relay returned invalid JSON."},
        {"NaN", {200, {{"Content-Type", "application/json"}}, "[NaN]"}, "The multiplayer relay returned invalid JSON."},
        {"not UTF-8", {200, {{"Content-Type", "application/json"}}, "[\"\xff\"]"}, "The multiplayer relay returned invalid JSON."},
        {"nested beyond the parser's depth", {200, {{"Content-Type", "application/json"}}, std::string(5000, '[') + std::string(5000, ']')},
         "The multiplayer relay returned invalid JSON."},
        {"answer not object", {200, {{"Content-Type", "application/json"}}, "[]"}, "The relay returned an invalid multiplayer session."},
        {"only status", {200, {{"Content-Type", "application/json"}}, R"({"status":"ok"})"},
         "The compatibility server returned an incompatible launch session."},
        {"equal tokens", {200, {{"Content-Type", "application/json"}},
                          R"({"status":"ok","session":")" + std::string(40, '1') + R"(","access_token":")" +
                              std::string(40, '1') + R"(","refresh_token":")" + std::string(40, '3') + R"("})"},
         "The compatibility server returned an incompatible launch session."},
    };
    for (const auto& c : cases) {
        // Replaces the whole answer, including raise, so an exception from an earlier case can't
        // carry over.
        recorder.next = c.answer;
        EXPECT_EQ(error_of([&] { client.start(alias(), STATIC_HOST_SELECTORS[0], settings()); }), c.expected) << c.name;
    }
    // No more than one request per call: a redirect is never followed.
    EXPECT_EQ(recorder.requests.size(), std::size(cases));

    // An answer one byte past the bound, with no declared length.
    recorder.next = {200, {{"Content-Type", "application/json"}}, "[" + std::string(4'194'303, ' ') + "]"};
    EXPECT_EQ(error_of([&] { client.locations(alias(), lobby()); }), "The multiplayer relay response is too large.");
    // The client asks for the bound plus one byte; reading only up to the bound would make this
    // answer look cut off instead of too large.
    EXPECT_EQ(recorder.requests.back().read_limit, 4'194'305u);
}

TEST_F(MultiplayerRelayClient, OversizeFormNeverSent) {
    // Valid lobby settings stay well below the bound (at most 300 characters
    // of text, 12 form bytes each); the exchange itself refuses one byte past.
    HostLobbySettingsFields widest;
    widest.name.clear();
    // Each of these characters takes 4 bytes in UTF-8 and 12 once percent-encoded. The 25, 255 and
    // 20 characters give 300 × 12 = 3,600 form bytes, which leaves 496 for field names, the token
    // and numbers. Their acceptance also shows that the limits count characters, not bytes.
    for (int i = 0; i < 25; ++i) widest.name += "\xf0\x9f\x90\xbb";
    for (int i = 0; i < 255; ++i) widest.description += "\xf0\x9f\x90\xbb";
    for (int i = 0; i < 20; ++i) widest.password += "\xf0\x9f\x90\xbb";
    // The largest value allowed, since 100,000,000 is refused. Equal bounds are a valid range.
    widest.hs_min = 99'999'999, widest.hs_max = 99'999'999;
    recorder.next.body = LAUNCH_ANSWER;
    EXPECT_EQ(error_of([&] { client.start(alias(), STATIC_HOST_SELECTORS[0], HostLobbySettings(widest)); }), "<no error>");
    EXPECT_LT(recorder.requests.at(0).body->size(), 4096u);

    // Drops the request above, so the counts below cover the direct exchanges alone.
    recorder.requests.clear();
    const std::string url = "https://relay.example.org/v1/Launch/start_mp";
    // "v=" and 4,095 bytes: the bound; one more is never sent.
    EXPECT_EQ(error_of([&] { detail::relay_exchange(recorder.opener(), url, "api.brackmoor.test", {{"v", std::string(4094, 'x')}}, 1024); }),
              "<no error>");
    EXPECT_EQ(recorder.requests.at(0).body->size(), 4096u);
    EXPECT_EQ(error_of([&] { detail::relay_exchange(recorder.opener(), url, "api.brackmoor.test", {{"v", std::string(4095, 'x')}}, 1024); }),
              "The multiplayer relay request is too large.");
    // Still the one request from before: the form of 4,097 bytes was refused before the opener was
    // called.
    EXPECT_EQ(recorder.requests.size(), 1u);
}

// Follows lobby and location lists from answer to result. A lobby list is accepted or refused as a
// whole, while a location list may lose unsupported fixed points and still succeed.
TEST_F(MultiplayerRelayClient, ListsAndLocations) {
    std::string rows = "[" + lobby_text() + "," + lobby_text("1234567891") + "]";
    recorder.next.body = rows;
    const MultiplayerLobbyListing listing = client.network_list_with_payload();
    EXPECT_EQ(listing.snapshot.lobbies().size(), 2u);
    // The manual clock doesn't move during the call, so the fetch time can be compared exactly.
    EXPECT_EQ(listing.snapshot.fetched_at(), now());
    // The listing hands back the raw rows next to the parsed lobbies, and they have to equal the
    // answer.
    EXPECT_EQ(Value(listing.rows), J(rows));
    // Listing needs no authorization: no alias is passed and the form is empty.
    EXPECT_EQ(*recorder.requests.back().body, "");
    EXPECT_EQ(recorder.requests.back().url, "https://relay.example.org/v1/Network/list");

    // A line feed is valid JSON once escaped, so this row passes the reader and fails only in the
    // lobby's own check.
    Value bad_row = lobby_row();
    bad_row.at("description") = "line\nfeed";
    const struct {
        const char* name;
        std::string body;
        std::string expected;
    } list_cases[] = {
        {"one bad row fails whole", "[" + lobby_text() + "," + json::to_compact_json(bad_row) + "]",
         "The lobby description is invalid."},
        {"duplicate network id", "[" + lobby_text() + "," + lobby_text() + "]",
         "The relay returned an invalid multiplayer lobby list."},
        {"object", "{}", "The relay returned an invalid multiplayer lobby list."},
    };
    for (const auto& c : list_cases) {
        recorder.next.body = c.body;
        EXPECT_EQ(error_of([&] { client.network_list(); }), c.expected) << c.name;
    }
    // Repeats the 257-lobby limit through the client, with distinct ids, so the message can't be
    // due to a duplicate.
    std::string many = "[";
    for (int i = 0; i < 257; ++i) many += (i ? "," : "") + lobby_text(std::to_string(1'000'000'000 + i));
    recorder.next.body = many + "]";
    EXPECT_EQ(error_of([&] { client.network_list(); }), "The relay returned an invalid multiplayer lobby list.");

    // The row is well formed but its key isn't in the supported set, so it is filtered out and not
    // reported as malformed.
    Value unsupported = J(FIXED_LOCATION);
    unsupported.at("id") = std::int64_t{301};  // reserve 4 has 300 and 303, not 301
    Value other_tent = J(TENT_LOCATION);
    other_tent.at("id") = std::int64_t{9002};
    const std::string tent = TENT_LOCATION, fixed = FIXED_LOCATION, odd = json::to_compact_json(unsupported);
    // The kept column is the number of rows left after filtering. An empty answer is a success
    // with no rows, but an answer whose rows were all filtered out is an error, so the user learns
    // that the lobby has spawn points the launcher can't use.
    const struct {
        const char* name;
        std::string body;
        std::string expected;
        std::size_t kept;
    } location_cases[] = {
        {"empty", "[]", "<no error>", 0},
        {"only unsupported fixed", "[" + odd + "]", "This lobby returned no supported join spawn points.", 0},
        {"mixed", "[" + odd + "," + fixed + "," + tent + "]", "<no error>", 2},
        {"duplicate ids", "[" + tent + "," + tent + "]", "The relay returned duplicate join locations.", 0},
        {"not array", "{}", "The relay returned invalid join locations.", 0},
        {"bad row", "[" + fixed + ",{}]", "The relay returned malformed join locations.", 0},
    };
    for (const auto& c : location_cases) {
        recorder.next.body = c.body;
        EXPECT_EQ(error_of([&] {
                      // The checks inside this lambda run only when the call returns. For a case
                      // that expects an error, the comparison of the message is the whole test.
                      const MultiplayerLocationListing got = client.locations_with_payload(alias(), lobby());
                      EXPECT_EQ(got.locations.size(), c.kept) << c.name;
                      // Ends the lambda before rows are indexed. Parsed locations and raw rows
                      // have to shrink together, so that an index means the same spawn point in
                      // both.
                      ASSERT_EQ(got.rows.size(), c.kept) << c.name;
                      if (c.kept == 2) {
                          // In the mixed answer the unsupported row came first, so the fixed point
                          // moves to index 0 and the tent follows in its original order.
                          EXPECT_EQ(got.rows[0], J(FIXED_LOCATION));
                          EXPECT_EQ(got.rows[1], J(TENT_LOCATION));
                      }
                  }),
                  c.expected)
            << c.name;
    }
    std::string too_many = "[";
    // Makes 4,097 tents with ids 0 to 4096. They differ so that the duplicate check, which has
    // another message, can't be what refuses them.
    for (int i = 0; i < 4097; ++i) {
        Value t = J(TENT_LOCATION);
        t.at("id") = std::int64_t{i};
        too_many += (i ? "," : "") + json::to_compact_json(t);
    }
    recorder.next.body = too_many + "]";
    EXPECT_EQ(error_of([&] { client.locations(alias(), lobby()); }), "The relay returned invalid join locations.");
}

// Checks which hosting and joining arguments are refused before anything is sent, and the exact
// form for those that go through.
TEST_F(MultiplayerRelayClient, StartAndJoinTables) {
    const MultiplayerLocation fixed = MultiplayerLocation::from_payload(J(FIXED_LOCATION), 4);
    const MultiplayerLocation tent = MultiplayerLocation::from_payload(J(TENT_LOCATION), 4);
    Value unsupported_row = J(FIXED_LOCATION);
    // Parsing accepts this location; support is judged when joining, so it serves to test the
    // check in join itself.
    unsupported_row.at("id") = std::int64_t{301};
    const MultiplayerLocation unsupported = MultiplayerLocation::from_payload(unsupported_row, 4);
    Value elsewhere_row = J(TENT_LOCATION);
    elsewhere_row.at("reserve") = std::int64_t{5};
    // Parsed against its own reserve 5 to obtain a valid location. It fails later because the
    // lobby is in reserve 4.
    const MultiplayerLocation elsewhere = MultiplayerLocation::from_payload(elsewhere_row, 5);
    StaticHostSelectorFields mismatched = STATIC_HOST_SELECTORS[0].fields();
    // 600 would be 10 × 60 minutes, while the id time.0900 stands for 540, so the two fields
    // contradict each other.
    mismatched.time = 600;  // its id stays time.0900

    const char* JOIN_INVALID = "The multiplayer join request is invalid.";
    // A join takes its password either from JoinLobbySettings or as a plain string, and giving
    // both or neither is refused. An empty string counts as given and is sent as "password=". The
    // calls are stored as lambdas so that they run inside error_of and not while the table is
    // built.
    const struct {
        const char* name;
        std::function<void()> call;
        std::string expected;
        std::string form;  // empty: no request
    } cases[] = {
        {"start, mismatched time", [&] { client.start(alias(), StaticHostSelector(mismatched), settings()); },
         "The multiplayer host request is invalid.", ""},
        {"start, expired alias", [&] { client.start(alias(1), STATIC_HOST_SELECTORS[0], settings()); },
         "The multiplayer authorization expired before it could be used.", ""},
        {"join tent with settings", [&] { client.join(alias(), lobby(), tent, JoinLobbySettings("s3cret")); }, "<no error>",
         "oauth_access_token=" + ALIAS_TOKEN + "&start=9001&loctype=TENT_A&network_id=1234567890&loadout_id=0&password=s3cret"},
        {"join fixed with password", [&] { client.join(alias(), lobby(), fixed, std::nullopt, std::string("")); }, "<no error>",
         "oauth_access_token=" + ALIAS_TOKEN + "&start=300&loctype=LODGE&network_id=1234567890&loadout_id=0&password="},
        {"join with both", [&] { client.join(alias(), lobby(), tent, JoinLobbySettings(), std::string("x")); }, JOIN_INVALID, ""},
        {"join with neither", [&] { client.join(alias(), lobby(), tent, std::nullopt); }, JOIN_INVALID, ""},
        {"join unsupported fixed", [&] { client.join(alias(), lobby(), unsupported, JoinLobbySettings()); }, JOIN_INVALID, ""},
        {"join other reserve", [&] { client.join(alias(), lobby(), elsewhere, JoinLobbySettings()); }, JOIN_INVALID, ""},
        {"join password of 21", [&] { client.join(alias(), lobby(), tent, std::nullopt, std::string(21, 'p')); },
         "The multiplayer password is invalid.", ""},
    };
    for (const auto& c : cases) {
        // Clearing first lets each case count its own requests from zero.
        recorder.requests.clear();
        recorder.next = Answer{};
        recorder.next.body = LAUNCH_ANSWER;
        EXPECT_EQ(error_of(c.call), c.expected) << c.name;
        // An empty form stands for a refusal before sending, so the message alone isn't enough:
        // the recorder has to be empty too.
        if (c.form.empty()) {
            EXPECT_TRUE(recorder.requests.empty()) << c.name;
        } else {
            ASSERT_EQ(recorder.requests.size(), 1u) << c.name;
            EXPECT_EQ(recorder.requests[0].url, "https://relay.example.org/v1/Launch/join");
            EXPECT_EQ(*recorder.requests[0].body, c.form) << c.name;
        }
    }
}

// The launcher's own transport against a TLS server that answers for the
// relay's host name: what goes on the wire, and the answer rules end to end.
TEST_F(MultiplayerRelayClient, ProductionOpenerOverTls) {
    using testing::RecordedRequest;
    using testing::ScriptedAnswer;
    // The certificate has to carry the relay's name, because the client connects under that name
    // although the server runs on this machine.
    const testing::TlsIdentity identity = testing::make_self_signed_identity("relay.example.org");
    // Guards next, which the server's handler reads and the test replaces. Both are declared
    // before the server, since the handler holds references to them and the server has to be
    // destroyed first.
    std::mutex mutex;
    ScriptedAnswer next = ScriptedAnswer::json(200, LAUNCH_ANSWER);
    testing::RecordingHttpServer server(
        [&](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return next;
        },
        identity);
    const auto answer = [&](ScriptedAnswer a) {
        std::lock_guard lock(mutex);
        next = std::move(a);
    };
    testing::TempDir dir;
    // The self-signed certificate serves as its own authority, so certificate checking can stay on
    // during the test.
    testing::write_all(dir / "ca.pem", identity.certificate_pem);
    PrivateTransportSeams seams;
    seams.ca_file = dir / "ca.pem";
    // Sends connections for the relay's name and port 443 to the local server's port. The URL
    // keeps the real name, so the name used for TLS and the Host header stay as in normal use.
    seams.connect_to = {"relay.example.org:443:127.0.0.1:" + std::to_string(server.port())};
    const launcher::MultiplayerRelayClient tls_client(RemoteRelayEndpoint::parse("https://relay.example.org"),
                                                  private_opener(seams), clock);
    HostLobbySettingsFields f;
    f.name = "J\xc3\xa4gerlager \xe2\x80\x94 Nord";
    // Both & and = separate fields in a form, so an encoder that missed them would split this
    // password. It has to travel as p%26w%3Dd.
    f.password = "p&w=d";
    const HostLobbySettings host(f);

    // An alias with 2.1 seconds left is just enough, and the '2' token shows that the answer's
    // access_token field was the one read.
    EXPECT_EQ(tls_client.start(alias(2.1), STATIC_HOST_SELECTORS[0], host).access_token(), std::string(40, '2'));
    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/Launch/start_mp");
    // Values are compared as lists, so a header sent twice would fail as well as one with the
    // wrong text.
    EXPECT_EQ(sent.values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(sent.values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded; charset=UTF-8"});
    EXPECT_EQ(sent.values("X-Brackmoor-Original-Host"), std::vector<std::string>{"api.brackmoor.test"});
    EXPECT_EQ(sent.values("Host"), std::vector<std::string>{"relay.example.org"});
    // The token travels in the form alone; neither an Authorization header nor the native
    // capability header may go to the relay.
    EXPECT_TRUE(sent.values("Authorization").empty());
    EXPECT_TRUE(sent.values(NATIVE_LAUNCH_CAPABILITY_HEADER).empty());
    // Selector 0 is spawn 100 in reserve 2. The fields the settings leave alone show the defaults:
    // public, no free players, no hunterscore bounds, 8 players.
    const auto python = testing::run_python(
        "import urllib.parse\n"
        "print(urllib.parse.urlencode([('oauth_access_token', 'a'*40), ('start', '100'), ('loctype', 'LODGE'),\n"
        " ('reserve', '2'), ('time', '540'), ('name', 'J\\u00e4gerlager \\u2014 Nord'), ('description', ''),\n"
        " ('public_game', '1'), ('free_players', '0'), ('hs_min', ''), ('hs_max', ''), ('password', 'p&w=d'),\n"
        " ('max_players', '8'), ('loadout_id', '0')]))\n",
        "");
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(sent.body, python[0]);

    // 2.0 s of alias left: refused before any request.
    EXPECT_EQ(error_of([&] { tls_client.start(alias(2.0), STATIC_HOST_SELECTORS[0], host); }),
              "The multiplayer authorization expired before it could be used.");
    // The count is unchanged from the successful call above.
    EXPECT_EQ(server.requests().size(), 1u);

    const char* METADATA = "The multiplayer relay returned invalid HTTP metadata.";
    // Used for a reply written out byte by byte. Its body is one byte long, so "Content-Length:
    // 01" is right in value and wrong only in its leading zero.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    // The 302 points back to the relay's own name, so a transport that followed it would reach
    // this server again and show up as a second request.
    const struct {
        const char* name;
        ScriptedAnswer answer;
        std::string expected;
    } cases[] = {
        {"charset, any case", {200, {{"Content-Type", "Application/JSON;CHARSET=utf-8"}}, LAUNCH_ANSWER}, "<no error>"},
        {"two content types", {200, {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}, LAUNCH_ANSWER},
         METADATA},
        {"text/json", {200, {{"Content-Type", "text/json"}}, LAUNCH_ANSWER}, METADATA},
        {"length 01", ScriptedAnswer::bytes(head + "Content-Type: application/json\r\nContent-Length: 01\r\n\r\n{"), METADATA},
        {"201", ScriptedAnswer::json(201, LAUNCH_ANSWER), "The multiplayer relay rejected the request."},
        {"302", {302, {{"Location", "https://relay.example.org/elsewhere"}}, ""}, "The multiplayer relay rejected the request."},
        {"401", ScriptedAnswer::json(401, "{}"), "The multiplayer authorization was not accepted."},
        {"403", ScriptedAnswer::json(403, "{}"), "The multiplayer authorization was not accepted."},
        {"503", ScriptedAnswer::json(503, "{}"), "The multiplayer lobby is no longer available."},
    };
    for (const auto& c : cases) {
        answer(c.answer);
        // The server keeps its requests over the whole test, so each case measures the increase
        // and not the total.
        const std::size_t before = server.requests().size();
        EXPECT_EQ(error_of([&] { tls_client.start(alias(60), STATIC_HOST_SELECTORS[0], host); }), c.expected) << c.name;
        // One request per call: a redirect is never followed.
        EXPECT_EQ(server.requests().size(), before + 1) << c.name;
    }

    // A form one byte past 4,096 never leaves the launcher.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(error_of([&] {
                  detail::relay_exchange(private_opener(seams), "https://relay.example.org/v1/Launch/start_mp",
                                         "api.brackmoor.test", {{"v", std::string(4095, 'x')}}, 1024);
              }),
              "The multiplayer relay request is too large.");
    EXPECT_EQ(server.requests().size(), before);
    // Connections equal requests, so the refused form didn't even open a connection.
    EXPECT_EQ(server.connections(), static_cast<int>(before));
}

}  // namespace suite

// Checks the limits on the user's own hosting settings, which have other messages than the same
// kinds of error in a relay answer.
TEST(MultiplayerRecords, LobbySettingsTable) {
    using Change = std::function<void(HostLobbySettingsFields&)>;
    const struct {
        const char* name;
        Change change;
        std::string expected;
    } cases[] = {
        {"defaults", [](auto&) {}, "<no error>"},
        {"empty name", [](auto& f) { f.name = ""; }, "The multiplayer game name is invalid."},
        {"26-character name", [](auto& f) { f.name = std::string(26, 'x'); }, "The multiplayer game name is invalid."},
        {"description 256", [](auto& f) { f.description = std::string(256, 'd'); }, "The multiplayer description is invalid."},
        {"description line feed", [](auto& f) { f.description = "a\nb"; }, "The multiplayer description is invalid."},
        {"hs range reversed", [](auto& f) { f.hs_min = 5, f.hs_max = 4; }, "The multiplayer Dedazi Rivud range is invalid."},
        {"hs_min negative", [](auto& f) { f.hs_min = -1; }, "The multiplayer lobby settings are invalid."},
        {"hs_max 10^8", [](auto& f) { f.hs_max = 100'000'000; }, "The multiplayer lobby settings are invalid."},
        {"password 21", [](auto& f) { f.password = std::string(21, 'p'); }, "The multiplayer password is invalid."},
        {"password 20", [](auto& f) { f.password = std::string(20, 'p'); }, "<no error>"},
        {"max_players 1", [](auto& f) { f.max_players = 1; }, "The multiplayer lobby settings are invalid."},
        {"max_players 9", [](auto& f) { f.max_players = 9; }, "The multiplayer lobby settings are invalid."},
    };
    for (const auto& c : cases) {
        // Each case starts from new fields with a valid name, so that only its own change can
        // fail.
        HostLobbySettingsFields f;
        f.name = "Dawn hunt";
        c.change(f);
        // Validation happens in the constructor; the object is built just to see whether it
        // throws.
        EXPECT_EQ(error_of([&] { HostLobbySettings{f}; }), c.expected) << c.name;
    }
    HostLobbySettingsFields f;
    f.name = "Dawn hunt";
    f.password = "hunter2";
    // The printed form may end up in logs, so it shows the name, player limit and visibility and
    // replaces the rest, including the password, with a marker.
    const std::string text = HostLobbySettings(f).to_string();
    EXPECT_EQ(text, "HostLobbySettings(name=Dawn hunt, max_players=8, public_game=true, <redacted>)");
    EXPECT_EQ(JoinLobbySettings("hunter2").to_string(), "JoinLobbySettings(<redacted>)");
    EXPECT_EQ(STATIC_HOST_SELECTORS[0].to_string(), "StaticHostSelector(<validated>)");
}

// Checks the fixed table of hosting spots and the step from a user's catalogue selection to one of
// its rows.
TEST(MultiplayerRecords, StaticHostSelectorTable) {
    EXPECT_EQ(SUPPORTED_STATIC_JOIN_KEYS.size(), 23u);
    // A key is reserve, location id and type. Ids 303 and 301 differ only in the number, which
    // shows that support is decided point by point and not for a whole reserve.
    EXPECT_TRUE(SUPPORTED_STATIC_JOIN_KEYS.contains({4, 303, "LODGE"}));
    EXPECT_FALSE(SUPPORTED_STATIC_JOIN_KEYS.contains({4, 301, "LODGE"}));

    // A catalogue offering every table row's reserve and spawn, two loadouts
    // and two times.
    std::vector<ReserveOption> reserves;
    for (const auto& selector : STATIC_HOST_SELECTORS) {
        const auto& s = selector.fields();
        // Several selectors can share a reserve, so an entry made earlier is looked up and
        // extended instead of added twice.
        auto it = std::find_if(reserves.begin(), reserves.end(), [&](const auto& r) { return r.reserve_id() == s.reserve_id; });
        std::vector<CatalogOption> spawns;
        // The option is rebuilt, not edited: its spawns are copied, the new one is appended and
        // the old entry is then replaced. Nothing is inserted in between, so the iterator is still
        // valid.
        if (it != reserves.end()) spawns = it->spawns();
        spawns.emplace_back(s.spawn_id, "Lodge", "spawn");
        if (it != reserves.end()) *it = ReserveOption(s.reserve_id, "Reserve", spawns);
        else reserves.emplace_back(s.reserve_id, "Reserve", spawns);
    }
    auto with_tent = reserves;
    // The lambda is called on the spot to build the longer spawn list. It offers the tent in the
    // catalogue, so the refusal below comes from the hosting rules and not from a missing option.
    with_tent[0] = ReserveOption(reserves[0].reserve_id(), "Reserve", [&] {
        auto spawns = reserves[0].spawns();
        spawns.emplace_back("spawn.owned-tent.9001", "Tent", "spawn");
        return spawns;
    }());
    const std::vector<CatalogOption> loadouts{{"loadout.last-used", "Last", "loadout"}, {"loadout.other", "Other", "loadout"}};
    // time.0930 is offered as well, so that choosing it reaches the check for supported hunt
    // times.
    const std::vector<CatalogOption> times{{"time.0900", "9", "time"}, {"time.1500", "15", "time"}, {"time.0930", "x", "time"}};
    const LaunchCatalog catalog("preserved-build-1", with_tent, loadouts, times);
    // Identical apart from the build name, so only that name can cause the refusal.
    const LaunchCatalog other_build("other-build", with_tent, loadouts, times);

    // The refused cases keep to spawns and options the catalogue offers. A tent, another loadout
    // and another language share one message, while a spawn from a different reserve has its own.
    const struct {
        const char* name;
        const LaunchCatalog* catalog;
        LaunchSelection selection;
        std::string expected;
    } cases[] = {
        {"row 8", &catalog, {"reserve.community-test.04", "spawn.community-test.lodge.303", "loadout.last-used", "time.1500", "en_US"},
         "<no error>"},
        {"owned tent", &catalog, {"reserve.community-base", "spawn.owned-tent.9001", "loadout.last-used", "time.0900", "en_US"},
         "That spawn is not available for multiplayer hosting. Choose a supported lodge; dynamic tents are still available "
         "when joining."},
        {"other loadout", &catalog, {"reserve.community-base", "spawn.main-lodge", "loadout.other", "time.0900", "en_US"},
         "That spawn is not available for multiplayer hosting. Choose a supported lodge; dynamic tents are still available "
         "when joining."},
        {"other language", &catalog, {"reserve.community-base", "spawn.main-lodge", "loadout.last-used", "time.0900", "de_DE"},
         "That spawn is not available for multiplayer hosting. Choose a supported lodge; dynamic tents are still available "
         "when joining."},
        {"other build", &other_build, {"reserve.community-base", "spawn.main-lodge", "loadout.last-used", "time.0900", "en_US"},
         "This server catalog is not supported for multiplayer hosting."},
        {"time not a hunt time", &catalog, {"reserve.community-base", "spawn.main-lodge", "loadout.last-used", "time.0930", "en_US"},
         "That multiplayer start time is not supported."},
        {"spawn of another reserve", &catalog,
         {"reserve.community-base", "spawn.community-test.lodge.0", "loadout.last-used", "time.0900", "en_US"},
         "Select a spawn point belonging to that reserve."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { static_host_selector(*c.catalog, c.selection); }), c.expected) << c.name;
    }
    const StaticHostSelector chosen = static_host_selector(catalog, cases[0].selection);
    // Row 8 is index 7 and its own time is 09:00. The selection asked for time.1500, so the id and
    // the minutes both change, to 15 × 60 = 900, and the other fields have to stay as in the
    // table.
    StaticHostSelectorFields expected = STATIC_HOST_SELECTORS[7].fields();
    expected.launcher_time_id = "time.1500";
    expected.time = 900;
    EXPECT_EQ(chosen.fields(), expected);
}

}  // namespace
}  // namespace brackmoor::launcher
