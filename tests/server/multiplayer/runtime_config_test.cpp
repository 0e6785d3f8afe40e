// The multiplayer runtime configuration file on real files: the stable
// read, the pin, strict JSON, every labelled refusal, the key file, the
// facilitator modes and their source policies, and the colour rule against
// python3's hashlib.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/json_oracle.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/multiplayer/multiplayer_test_support.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"

namespace brackmoor::server::multiplayer {
namespace {

using testing::expect_error;
using testing::runtime::Files;
namespace fs = std::filesystem;

// Exercises the configuration loader on real files in temporary folders and compares exact error
// messages. The usual path is to edit the valid document held by Files, then let it write, pin and
// load the result, so that a refusal comes from the edit and not from a stale pin. Tests of the
// read itself call the loader directly, some with a hook that changes a file while it is being
// read. The later tests go past loading and check what a loaded policy answers: which source
// addresses it accepts and which colour an account gets.
TEST(MultiplayerRuntimeConfig, LoadsTheFileItsKeyAndItsIndexes) {
    Files files;
    const auto pin = files.write_config();
    // The pin in lower case is the same pin.
    const auto config = load_multiplayer_runtime_config(files.config_path(), ascii::to_lower(pin),
                                                        testing::runtime::default_catalog());
    // The digest comes back in the spelling write_config gave, although the pin was handed over in
    // lower case.
    EXPECT_EQ(config.source_sha256(), pin);
    EXPECT_EQ(config.principal().avatar, "Hunter");
    EXPECT_EQ(config.principal().color_palette, (std::vector<std::string>{"a1b2c3", "00ff00", "123456"}));
    EXPECT_EQ(config.facilitator().mode, LOOPBACK_MODE);
    EXPECT_FALSE(config.facilitator().requires_trusted_proxy_source());
    EXPECT_EQ(config.endpoint_attestor().control_key, files.key);
    EXPECT_EQ(config.endpoint_attestor().secret_sha256, crypto::sha256_hex(files.key, crypto::HexCase::upper));
    EXPECT_EQ(config.capacities().max_sessions, 16);
    EXPECT_TRUE(config.private_lobbies().enabled());
    ASSERT_EQ(config.selection_bindings().size(), 2u);
    EXPECT_EQ(config.selection_bindings()[1].selection()->spawn_id, "spawn.2");
    // Two bindings yield one environment, so the index merges equal environments instead of
    // holding one per binding.
    EXPECT_EQ(config.indexes().environments.size(), 1u);
    const auto payloads = config.reserve_payloads();
    ASSERT_EQ(payloads.size(), 1u);
    // Compared as text, so the order of the keys is part of the expectation, not only their
    // values.
    EXPECT_EQ(json::to_compact_json(payloads[0]),
              R"({"define":"RESERVE_3","border":[[0,0],[10,-10]],"species":[1,2],"name":"Frost Ridge","id":3})");
    // Equal to itself loaded again; the key takes no part in equality.
    auto again = files.load();
    EXPECT_TRUE(again == config);

    // No text form shows a key, path, address or colour.
    std::ostringstream text;
    text << config << '|' << config.principal() << '|' << config.facilitator() << '|' << config.endpoint_attestor()
         << '|' << config.capacities() << '|' << config.private_lobbies() << '|' << config.reserves()[0] << '|'
         << config.selection_bindings()[0] << '|' << config.selection_bindings()[0].stock() << '|'
         << config.indexes().environments[0];
    // The whole text is compared: counts, limits, the policy name and the reserve ID may show, the
    // rest must stay redacted. A field added to one of these forms fails here until it is
    // considered.
    EXPECT_EQ(text.str(), "MultiplayerRuntimeConfig(source_sha256=" + pin +
                              ", selection_bindings=2)|PrincipalMetadataPolicy(<redacted>)|"
                              "FacilitatorEndpointConfig(<redacted>)|EndpointAttestorConfig(<redacted>)|"
                              "MultiplayerCapacityPolicy(max_lobbies=8, max_sessions=16, max_oauth_aliases=64)|"
                              "PrivateLobbyPolicy(policy=any-authenticated-account)|RuntimeReserve(id=3)|"
                              "RuntimeSelectionBinding(<redacted>)|StockLaunchSelector(<redacted>)|"
                              "RuntimeSelectionEnvironment(<redacted>)");
}

// The pin always matches the bytes written by the row, so a refusal can only come from how the
// file is read. One message covers the different causes, and it names neither the cause nor the
// path.
TEST(MultiplayerRuntimeConfig, StableReadRefusals) {
    const std::string UNAVAILABLE = "multiplayer runtime configuration is unavailable";
    const auto catalog = testing::runtime::default_catalog();
    struct Row {
        const char* name;
        // Sets up the files, hands the matching pin back through the reference and returns the
        // path to load, which need not be the configuration's own.
        std::function<fs::path(Files&, std::string& pin)> prepare;
    };
    const Row rows[] = {
        {"empty", [](Files& f, std::string& pin) { pin = f.write_config(""); return f.config_path(); }},
        {"one byte past the bound",
         [](Files& f, std::string& pin) {
             // Spaces alone are not valid JSON either, so getting the unavailable message shows
             // that the size is refused before any parsing.
             pin = f.write_config(std::string(MAX_RUNTIME_CONFIG_BYTES + 1, ' '));
             return f.config_path();
         }},
        {"a link to a valid file",
         [](Files& f, std::string& pin) {
             pin = f.write_config();
             // The target and its pin are good, and loading it by its own path would succeed;
             // being a link is the only reason for refusal.
             fs::create_symlink(f.config_path(), f.dir / "link.json");
             return f.dir / "link.json";
         }},
        {"a folder", [](Files& f, std::string& pin) {
             pin = f.write_config();
             fs::create_directory(f.dir / "folder");
             return f.dir / "folder";
         }},
        {"missing", [](Files& f, std::string& pin) { pin = f.write_config(); return f.dir / "missing.json"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so that no link, folder or file from an earlier one remains.
        Files files;
        std::string pin;
        const auto path = row.prepare(files, pin);
        expect_error<MultiplayerRuntimeConfigError>(
            [&] { load_multiplayer_runtime_config(path, pin, catalog); }, UNAVAILABLE);
    }

    // The file replaced after it was opened.
    Files files;
    const auto pin = files.write_config();
    const auto bytes = json::to_compact_json(files.document);
    expect_error<MultiplayerRuntimeConfigError>(
        [&] {
            detail::load_multiplayer_runtime_config_with(files.config_path(), pin, catalog, [&](const fs::path& p) {
                // The hook is called with the path of the file being read, and the key file passes
                // through it as well; only the configuration is to be swapped here.
                if (p != files.config_path()) return;
                // The temporary stream is closed at the end of this statement, so the bytes are on
                // file before the rename. They equal the old ones and still match the pin, which
                // leaves the changed identity of the file as the only thing to notice.
                std::ofstream(files.dir / "swap.json", std::ios::binary) << bytes;
                fs::rename(files.dir / "swap.json", files.config_path());
            });
        },
        UNAVAILABLE);
    // The key file made readable by all while it is read.
    files.write_config();
    expect_error<MultiplayerRuntimeConfigError>(
        [&] {
            detail::load_multiplayer_runtime_config_with(files.config_path(), pin, catalog, [&](const fs::path& p) {
                // The key's bytes and digest stay right; only the mode changes after the file was
                // opened. A check made once before the read would miss it.
                if (p == files.key_path()) ::chmod(p.c_str(), 0644);
            });
        },
        "endpoint attestor secret is unavailable");
}

// Three stages with messages of their own: the form of the pin, the match of the digest, then the
// strict parse. Bytes that fail to match must not reach the parser.
TEST(MultiplayerRuntimeConfig, PinAndStrictJson) {
    const auto catalog = testing::runtime::default_catalog();
    Files files;
    auto pin = files.write_config();
    std::string off = pin;
    // Changes one digit and keeps length and alphabet, so the pin is well formed but wrong. An A
    // becomes B and anything else becomes A, which guarantees a difference.
    off[10] = off[10] == 'A' ? 'B' : 'A';
    expect_error<MultiplayerRuntimeConfigError>(
        [&] { load_multiplayer_runtime_config(files.config_path(), off, catalog); },
        "multiplayer runtime configuration SHA-256 mismatch");
    // 63 digits, 65 digits, and 64 characters with one that is not hexadecimal. These fail on
    // form, before the digest is compared.
    for (const std::string& bad : {pin.substr(1), pin + "0", std::string(63, 'A') + "G"}) {
        expect_error<MultiplayerRuntimeConfigError>(
            [&] { load_multiplayer_runtime_config(files.config_path(), bad, catalog); },
            "multiplayer runtime configuration SHA-256 pin is invalid");
    }
    const auto good = json::to_compact_json(files.document);
    // Valid JSON with one flaw added, or small documents with a single flaw. C3 must be followed
    // by a continuation byte and 28 is none; 1e999 is beyond the range of a double; the repeated
    // key sits in a nested object, so the check must go below the top level. The 600 brackets are
    // balanced, which leaves their depth as the fault. The last row parses and fails only on
    // shape.
    const std::pair<std::string, const char*> rows[] = {
        {"\xEF\xBB\xBF" + good, "multiplayer runtime configuration is invalid JSON"},
        {good.substr(0, good.size() - 1), "multiplayer runtime configuration is invalid JSON"},
        {"{\"schema\":\"\xC3\x28\"}", "multiplayer runtime configuration is invalid JSON"},
        {R"({"schema":NaN})", "multiplayer runtime configuration contains a non-finite number"},
        {R"({"schema":1e999})", "multiplayer runtime configuration contains a non-finite number"},
        {R"({"schema":"x","principal":{"a":1,"a":2}})", "multiplayer runtime configuration contains duplicate keys"},
        {std::string(600, '[') + std::string(600, ']'), "multiplayer runtime configuration is invalid JSON"},
        {"[]", "configuration shape is invalid"},
    };
    for (const auto& [bytes, message] : rows) {
        // Pinned anew for each row, otherwise they would all stop at the digest mismatch.
        pin = files.write_config(bytes);
        expect_error<MultiplayerRuntimeConfigError>(
            [&] { load_multiplayer_runtime_config(files.config_path(), pin, catalog); }, message);
    }
    files.document.as_object().at("schema") = "brackmoor-veltane-multiplayer-runtime-config/v2";
    expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); },
                                                "multiplayer runtime configuration schema is unsupported");
}

// Every labelled refusal, one edit of the valid document each.
TEST(MultiplayerRuntimeConfig, LabelledRefusals) {
    using Edit = std::function<void(Files&)>;
    const auto set = [](std::initializer_list<std::string_view> path, std::string key, json::Value value) -> Edit {
        return [=](Files& f) { f.at(path).insert_or_assign(key, value); };
    };
    const auto drop = [](std::initializer_list<std::string_view> path, std::string key) -> Edit {
        return [=](Files& f) { f.at(path).erase(key); };
    };
    struct Row {
        Edit edit;
        const char* message;
    };
    // The rows follow the sections of the document. Several values are well formed on purpose, so
    // that a later check has to catch them: 64 zeros are a proper digest but the wrong one, 7
    // sessions are within range but fewer than the 8 lobbies, and 15 aliases fewer than the 16
    // sessions. Numbers must be integers in the JSON itself, so 4.79e4 and true are refused as
    // well.
    const Row rows[] = {
        {[](Files& f) { f.document.as_object().insert_or_assign("comment", "x"); }, "configuration shape is invalid"},
        {drop({}, "reserves"), "configuration shape is invalid"},
        {set({"principal"}, "extra", 1), "principal policy shape is invalid"},
        {set({"principal", "avatar"}, "policy", "random/v1"), "principal avatar policy is invalid"},
        {set({"principal", "avatar"}, "extra", 1), "principal avatar policy shape is invalid"},
        {set({"principal", "avatar"}, "value", " Hunter"), "principal avatar is invalid"},
        {set({"principal", "avatar"}, "value", "Hu\xE2\x80\x8Bnter"), "principal avatar is invalid"},  // U+200B Cf
        {set({"principal", "avatar"}, "value", "Cafe\xCC\x81"), "principal avatar is invalid"},  // not NFC
        {set({"principal", "avatar"}, "value", std::string(4097, 'a')), "principal avatar is invalid"},
        {set({"principal", "color"}, "rule", "random/v1"), "principal color policy is invalid"},
        {set({"principal", "color"}, "extra", 1), "principal color policy shape is invalid"},
        {set({"principal", "color"}, "palette", json::Array{}), "principal color palette is invalid"},
        {set({"principal", "color"}, "palette", json::Array{"12345g"}), "principal color palette is invalid"},
        {set({"principal", "color"}, "palette", json::Array{"AABBCC", "aabbcc"}),
         "principal color palette contains duplicates"},
        {[](Files& f) {
             f.at({"principal", "color"}).insert_or_assign("rule", "fixed/v1");
             // Both colours are valid and they differ, so the format and duplicate checks let them
             // pass; the fixed rule alone objects, as it needs a single colour.
             f.at({"principal", "color"}).insert_or_assign("palette", json::Array{"aabbcc", "aabbcd"});
         },
         "fixed principal color is ambiguous"},
        {set({"principal"}, "country_code", "gb"), "principal country code is invalid"},
        {set({"principal"}, "continent_code", "EUR"), "principal continent code is invalid"},
        {set({"facilitator"}, "mode", "public"), "facilitator mode is invalid"},
        {set({"facilitator"}, "source_network", "127.0.0.0/24"), "facilitator shape is invalid"},
        {set({"facilitator"}, "ipv4", "127.0.0.01"), "facilitator IPv4 is invalid"},
        {set({"facilitator"}, "ipv4", "10.0.0.1"), "facilitator IPv4 is invalid"},
        {set({"facilitator"}, "bind_ipv4", "::1"), "facilitator bind IPv4 is invalid"},
        {set({"facilitator"}, "port", 0), "facilitator advertised port is invalid"},
        {set({"facilitator"}, "port", 4.79e4), "facilitator advertised port is invalid"},
        {set({"facilitator"}, "bind_port", 65536), "facilitator bind port is invalid"},
        {set({"facilitator"}, "bind_port", 47902), "loopback facilitator bind and advertised endpoints differ"},
        {set({"facilitator"}, "bind_ipv4", "127.0.0.2"), "loopback facilitator bind and advertised endpoints differ"},
        {set({"endpoint_attestor"}, "extra", 1), "endpoint attestor shape is invalid"},
        {set({"endpoint_attestor"}, "protocol", "brackmoor-veltane-nat-admission/v2"),
         "endpoint attestor protocol is invalid"},
        {set({"endpoint_attestor"}, "endpoint_id", "-nat"), "endpoint attestor ID is invalid"},
        {set({"endpoint_attestor"}, "endpoint_id", std::string(129, 'n')), "endpoint attestor ID is invalid"},
        {set({"endpoint_attestor"}, "control_ipv4", "10.0.0.1"), "endpoint attestor control IPv4 is invalid"},
        {set({"endpoint_attestor"}, "control_port", true), "endpoint attestor control port is invalid"},
        {set({"endpoint_attestor", "authentication"}, "scheme", "hmac-sha1-file/v1"),
         "endpoint attestor authentication is invalid"},
        {set({"endpoint_attestor", "authentication"}, "extra", 1), "endpoint attestor authentication shape is invalid"},
        {set({"endpoint_attestor", "authentication"}, "secret_file", "attestor.key"),
         "endpoint attestor secret-file path is invalid"},
        {set({"endpoint_attestor", "authentication"}, "secret_sha256", "00"),
         "endpoint attestor secret SHA-256 pin is invalid"},
        {set({"endpoint_attestor", "authentication"}, "secret_sha256", std::string(64, '0')),
         "endpoint attestor secret SHA-256 mismatch"},
        {set({"capacities"}, "extra", 1), "capacity policy shape is invalid"},
        {set({"capacities"}, "max_lobbies", 257), "lobby capacity is invalid"},
        {set({"capacities"}, "max_lobbies", true), "lobby capacity is invalid"},
        {set({"capacities"}, "max_sessions", 513), "session capacity is invalid"},
        {set({"capacities"}, "max_oauth_aliases", 65537), "OAuth alias capacity is invalid"},
        {set({"capacities"}, "max_sessions", 7), "session capacity is smaller than lobby capacity"},
        {set({"capacities"}, "max_oauth_aliases", 15), "OAuth alias capacity is smaller than session capacity"},
        {set({"private_lobbies"}, "policy", "friends"), "private-lobby policy is invalid"},
        {set({"private_lobbies"}, "extra", 1), "private-lobby policy shape is invalid"},
        {set({}, "reserves", json::Array{}), "reserve catalogue is invalid"},
        {set({}, "reserves", json::Array{json::Object{{"id", 3}}}), "reserve shape is invalid"},
        {[](Files& f) { f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign("id", 0); },
         "reserve ID is invalid"},
        {[](Files& f) {
             // The document already holds reserve 3. The later row that adds reserve 4 passes this
             // check and fails on coverage instead.
             f.document.as_object().at("reserves").as_array().push_back(testing::runtime::reserve(3));
         },
         "reserve IDs are duplicated"},
        {[](Files& f) {
             // A tab is a control character, which is refused inside the text and not only at its
             // ends.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign("name", "a\tb");
         },
         "reserve text is invalid"},
        {[](Files& f) {
             // Ordinary letters, so only the length can be at fault.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign("define",
                                                                                             std::string(257, 'D'));
         },
         "reserve text is invalid"},
        {[](Files& f) {
             // 2147483648 is 2 to the 31st, one more than a signed 32-bit integer can hold.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign(
                 "border", json::Array{json::Array{0, 2147483648LL}});
         },
         "reserve border is invalid"},
        {[](Files& f) {
             // A border point is a pair; three numbers are refused, although each would be a valid
             // coordinate.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign(
                 "border", json::Array{json::Array{0, 1, 2}});
         },
         "reserve border is invalid"},
        {[](Files& f) {
             // Negative numbers are fine as border coordinates, as the default reserve shows with
             // -10, but not as species.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign("species",
                                                                                             json::Array{-1});
         },
         "reserve species are invalid"},
        {[](Files& f) {
             // 4 is acceptable once, so this gets past the range check and reaches the one for
             // duplicates.
             f.document.as_object().at("reserves").as_array()[0].as_object().insert_or_assign("species",
                                                                                             json::Array{4, 4});
         },
         "reserve species are duplicated"},
        {[](Files& f) { f.document.as_object().at("reserves").as_array().push_back(testing::runtime::reserve(4)); },
         "reserve catalogue coverage is incomplete or unsupported"},
        {set({}, "selection_bindings", json::Array{}), "multiplayer selection bindings are invalid"},
        {[](Files& f) {
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().insert_or_assign("x", 1);
         },
         "multiplayer selection binding shape is invalid"},
        {[](Files& f) {
             // A missing key counts as a wrong shape, just like the unknown key in the row above;
             // neither is ignored or given a default.
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().at("stock").as_object().erase(
                 "time");
         },
         "stock selection shape is invalid"},
        {[](Files& f) {
             // An integer of the right type, refused for its value.
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().at("stock").as_object()
                 .insert_or_assign("time", 1440);
         },
         "stock time is invalid"},
        {[](Files& f) {
             // Location types are matched with their case: LODGE is not reached by folding.
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().at("stock").as_object()
                 .insert_or_assign("loctype", "lodge");
         },
         "stock location type is invalid"},
        {[](Files& f) {
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().at("launcher").as_object()
                 .insert_or_assign("language", "en-GB");
         },
         "language is invalid"},
        {[](Files& f) {
             // The space is the fault; a dot, as in spawn.2, is allowed.
             f.document.as_object().at("selection_bindings").as_array()[0].as_object().at("launcher").as_object()
                 .insert_or_assign("spawn_id", "spawn 1");
         },
         "spawn ID is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // Each edit starts from a fresh valid document, so flaws do not add up and the first
        // refusal is the one the row names.
        Files files;
        row.edit(files);
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, row.message);
    }
}

// A key file that cannot be used gives one message whether its mode, size or kind is wrong. A
// malformed path and a wrong digest have messages of their own.
TEST(MultiplayerRuntimeConfig, KeyFileRefusals) {
    const std::string UNAVAILABLE = "endpoint attestor secret is unavailable";
    const auto path_of = [](Files& f, const std::string& text) {
        f.at({"endpoint_attestor", "authentication"}).insert_or_assign("secret_file", text);
    };
    {
        Files files;
        files.write_key(files.key, 0644);
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, UNAVAILABLE);
    }
    // The owner and the group may read the key, others may not: 0640 passes where 0644 above
    // fails. A failure prints the mode in decimal, so 0640 appears as 416.
    for (const unsigned mode : {0400u, 0440u, 0640u}) {
        Files files;
        files.write_key(files.key, mode);
        EXPECT_NO_THROW(files.load()) << mode;
    }
    // One byte on either side of 32; a longer key is not cut to fit, nor a shorter one padded.
    for (const std::size_t size : {31u, 33u}) {
        Files files;
        files.write_key(std::string(size, 'k'));
        // The digest is set to that of the odd-sized key, so that the length is refused and not a
        // mismatch.
        files.at({"endpoint_attestor", "authentication"})
            .insert_or_assign("secret_sha256", crypto::sha256_hex(std::string(size, 'k'), crypto::HexCase::upper));
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, UNAVAILABLE);
    }
    {
        Files files;
        // The link leads to the good key and its own path is well formed, so the refusal concerns
        // the link itself.
        fs::create_symlink(files.key_path(), files.dir / "key.link");
        path_of(files, (files.dir / "key.link").string());
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, UNAVAILABLE);
    }
    // Judged on the text alone, as the message differs from the one for a file that cannot be
    // read. A path must be absolute and in plain form: no doubled slash, dot segment, closing
    // slash, control character or trailing space.
    for (const std::string& bad : {std::string("relative/key"), std::string("//host/key"), std::string("/a//key"),
                                   std::string("/a/./key"), std::string("/a/../key"), std::string("/a/key/"),
                                   std::string("/a/key\x01"), std::string("/a/key ")}) {
        Files files;
        path_of(files, bad);
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, "endpoint attestor secret-file path is invalid");
    }
}

TEST(MultiplayerRuntimeConfig, FacilitatorModesAndSourcePolicies) {
    // Replaces the whole object, because the modes differ in the keys they allow and a leftover
    // key would be refused as a wrong shape.
    const auto facilitator = [](Files& f, json::Object value) {
        f.document.as_object().insert_or_assign("facilitator", std::move(value));
    };
    // Address and port are the same on the bind and the advertised side, as LAN mode demands, so a
    // test must break that on purpose.
    const auto lan = [](std::string ipv4, std::string network) {
        return json::Object{{"mode", std::string(LAN_MODE)}, {"ipv4", ipv4},       {"port", 47901},
                            {"bind_ipv4", ipv4},             {"bind_port", 47901}, {"source_network", network}};
    };
    // LAN mode.
    {
        Files files;
        facilitator(files, lan("192.168.1.10", "192.168.1.0/24"));
        const auto config = files.load();
        const auto& f = config.facilitator();
        EXPECT_TRUE(f.requires_trusted_proxy_source());
        EXPECT_EQ(f.source_network, "192.168.1.0/24");
        // A /24 runs from .0 to .255; the first is the network address and the last the broadcast
        // address, which leaves .1 to .254 as sources.
        EXPECT_TRUE(f.accepts_trusted_source_ipv4("192.168.1.1"));
        EXPECT_TRUE(f.accepts_trusted_source_ipv4("192.168.1.254"));
        EXPECT_FALSE(f.accepts_trusted_source_ipv4("192.168.1.0"));
        EXPECT_FALSE(f.accepts_trusted_source_ipv4("192.168.1.255"));
        EXPECT_FALSE(f.accepts_trusted_source_ipv4("192.168.2.1"));
        // Loopback gets no exception in LAN mode: a proxy on the same host has to appear with its
        // LAN address.
        EXPECT_FALSE(f.accepts_trusted_source_ipv4("127.0.0.1"));
        EXPECT_FALSE(f.accepts_trusted_source_ipv4("192.168.001.1"));
    }
    for (const auto& [ipv4, network] : std::vector<std::pair<std::string, std::string>>{
             {"192.168.1.10", "192.168.1.0/23"},
             {"192.168.1.10", "192.168.1.1/24"},
             {"192.168.1.255", "192.168.1.0/24"},
             {"192.168.1.0", "192.168.1.0/24"},
             {"192.168.1.10", "192.168.1.0/31"},
             {"192.168.1.10", "192.168.1.0/024"},
             {"192.168.1.10", "192.168.2.0/24"},
             {"10.0.0.5", "10.0.0.0 /24"}}) {
        SCOPED_TRACE(network);
        Files files;
        facilitator(files, lan(ipv4, network));
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, "facilitator source network is invalid");
    }
    {
        Files files;
        auto value = lan("192.168.1.10", "192.168.1.0/24");
        value.insert_or_assign("bind_port", 47902);
        facilitator(files, value);
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); },
                                                    "LAN facilitator bind and advertised endpoints differ");
    }
    {
        Files files;
        auto value = lan("192.168.1.10", "192.168.1.0/24");
        // LAN mode requires the key that loopback mode refuses; both cases end in the same shape
        // message.
        value.erase("source_network");
        facilitator(files, value);
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, "facilitator shape is invalid");
    }

    // Production mode: a wildcard bind on another port stands.
    const auto production = [](std::string ipv4, std::string bind) {
        // The ports differ in every document built here, 47901 advertised and 47999 bound, which
        // the other two modes would refuse.
        return json::Object{{"mode", std::string(PRODUCTION_MODE)}, {"ipv4", ipv4},       {"port", 47901},
                            {"bind_ipv4", bind},                    {"bind_port", 47999}};
    };
    {
        Files files;
        facilitator(files, production("203.0.114.7", "0.0.0.0"));
        // Held by value, since the loaded configuration is a temporary that is gone after this
        // statement.
        const auto f = files.load().facilitator();
        EXPECT_TRUE(f.requires_trusted_proxy_source());
        // The special-purpose blocks at their edges.
        const std::pair<const char*, bool> sources[] = {
            {"192.0.0.8", false},     {"192.0.0.9", true},        {"192.0.0.10", true},  {"192.0.0.11", false},
            {"192.0.0.170", false},   {"192.0.0.171", false},     {"192.0.0.172", false}, {"100.63.255.255", true},
            {"100.64.0.0", false},    {"100.127.255.255", false}, {"100.128.0.0", true}, {"10.1.2.3", false},
            {"224.0.0.1", false},     {"8.8.8.8", true},          {"198.17.255.255", true}, {"198.18.0.0", false},
        };
        for (const auto& [source, accepted] : sources) EXPECT_EQ(f.accepts_trusted_source_ipv4(source), accepted) << source;
    }
    // The advertised address must be public. The bind address has a rule of its own and may be the
    // wildcard, but not loopback, link-local or reserved.
    for (const auto& [ipv4, bind, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"10.0.0.1", "0.0.0.0", "facilitator IPv4 is invalid"},
             {"192.0.0.8", "0.0.0.0", "facilitator IPv4 is invalid"},
             {"203.0.114.7", "127.0.0.1", "facilitator bind IPv4 is invalid"},
             {"203.0.114.7", "169.254.1.1", "facilitator bind IPv4 is invalid"},
             {"203.0.114.7", "240.0.0.1", "facilitator bind IPv4 is invalid"}}) {
        Files files;
        facilitator(files, production(ipv4, bind));
        expect_error<MultiplayerRuntimeConfigError>([&] { files.load(); }, message);
    }
    {
        Files files;
        // A private bind address is accepted next to a public advertised one, as on a host behind
        // address translation.
        facilitator(files, production("203.0.114.7", "10.1.2.3"));
        EXPECT_NO_THROW(files.load());
    }
    // Loopback mode.
    Files files;
    const auto f = files.load().facilitator();
    EXPECT_TRUE(f.accepts_trusted_source_ipv4("127.0.0.1"));
    EXPECT_TRUE(f.accepts_trusted_source_ipv4("127.255.0.9"));
    EXPECT_FALSE(f.accepts_trusted_source_ipv4("10.0.0.1"));
    // The address is compared as exact text; a trailing space is not trimmed away.
    EXPECT_FALSE(f.accepts_trusted_source_ipv4("127.0.0.1 "));
}

TEST(MultiplayerRuntimeConfig, ColourRuleMatchesPython) {
    Files files;
    const auto config = files.load();
    std::vector<std::string> ids;
    std::string input;
    for (int n = 0; n < 24; ++n) {
        // Half of a 64-digit digest gives 32 lower-case hexadecimal digits, the form that account
        // IDs must have, and gives the same IDs on each run.
        ids.push_back(crypto::sha256_hex("account:" + std::to_string(n), crypto::HexCase::lower).substr(0, 32));
        input += ids.back() + "\n";
    }
    // An independent computation of the rule: hash the prefix, a zero byte and the ID, read the
    // first eight bytes as a big-endian number and take it modulo the palette size. A number of 7
    // with three colours gives index 1, 00ff00. The palette repeats the document's, so order and
    // spelling must agree with it. The doubled backslash leaves the escape for Python to read.
    const auto expected = brackmoor::testing::run_python(
        "import hashlib, sys\n"
        "palette = ['a1b2c3', '00ff00', '123456']\n"
        "for line in open(sys.argv[1]).read().split():\n"
        "    d = hashlib.sha256(b'brackmoor-veltane-runtime-color-policy-v1\\x00' + line.encode()).digest()\n"
        "    print(palette[int.from_bytes(d[:8], 'big') % len(palette)])\n",
        input);
    // Must stop the test on failure, because the loop below indexes the output by the position of
    // the ID.
    ASSERT_EQ(expected.size(), ids.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(config.principal().color_for_account_id(ids[i]), expected[i]);
        seen.insert(expected[i]);
    }
    // Shows that the sample reaches all three colours; a rule stuck on one of them could not pass.
    EXPECT_EQ(seen.size(), 3u);
    // One digit short, upper case, and a letter beyond f: the ID is not folded or padded to make
    // it fit.
    for (const std::string& bad : {std::string(31, 'a'), std::string(32, 'A'), std::string(32, 'g')}) {
        expect_error<MultiplayerRuntimeConfigError>([&] { config.principal().color_for_account_id(bad); },
                                                    "account ID is invalid");
    }
    // Works on a copy and sets the fields directly, past the loader's checks, so the policy itself
    // has to deal with what it finds.
    PrincipalMetadataPolicy fixed = config.principal();
    fixed.color_rule = "fixed/v1";
    fixed.color_palette = {"abcdef"};
    EXPECT_EQ(fixed.color_for_account_id(ids[0]), "abcdef");
    // The loader refuses unknown rules, yet the policy checks again when asked and throws instead
    // of falling back to some colour.
    fixed.color_rule = "other/v1";
    expect_error<MultiplayerRuntimeConfigError>([&] { fixed.color_for_account_id(ids[0]); },
                                                "principal color policy is invalid");
}

}  // namespace
}  // namespace brackmoor::server::multiplayer
