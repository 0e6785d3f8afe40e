// The construction-time proofs a multiplayer runtime needs: usable captured
// contracts, a connect that can carry a NAT endpoint, and selection
// bindings that cover the launcher catalogue exactly.
#include "server/app/multiplayer_preflight.hpp"

#include <gtest/gtest.h>

#include "devdata/demo_corpus.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"
#include "server/composition/application.hpp"
#include "server/app/contracts.hpp"
#include "server/multiplayer/multiplayer_runtime.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace rt = multiplayer::testing::runtime;

// The usable rows that keep this default also show that a charset parameter after the media type
// does not make a contract unusable.
const HeaderList JSON_TYPE = {{"Content-Type", "application/json; charset=utf-8"}};

// The defaults, status 200 and one JSON Content-Type line, describe an acceptable contract, so a
// row spells out only the part it spoils.
ContractResponse response(std::string body, HeaderList headers = JSON_TYPE, int status = 200) {
    ContractResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(MultiplayerPreflight, JsonContractTypes) {
    struct Case {
        const char* name;
        ContractResponse response;
        JsonType type;
        bool usable;
    };
    // Refused rows leave the rest of the contract acceptable, so the refusal points at the named
    // defect. The oversized row pads an empty array with spaces, which JSON permits: 1 +
    // (MAX_MULTIPLAYER_CONTRACT_BYTES - 1) + 1 bytes is the bound plus one, so size alone can
    // refuse it.
    const Case cases[] = {
        {"array", response("[1]"), JsonType::array, true},
        {"object where an array is needed", response(R"({"a":1})"), JsonType::array, false},
        {"object", response(R"({"a":1})"), JsonType::object, true},
        {"status 404", response("[]", JSON_TYPE, 404), JsonType::array, false},
        {"empty body", response(""), JsonType::array, false},
        {"second Content-Type", response("[]", {{"Content-Type", "application/json"}, {"content-type", "application/json"}}),
         JsonType::array, false},
        {"no Content-Type", response("[]", {}), JsonType::array, false},
        {"text/html", response("[]", {{"Content-Type", "text/html"}}), JsonType::array, false},
        {"media type in another case, with spaces", response("[]", {{"content-TYPE", " Application/JSON ;q=1"}}),
         JsonType::array, true},
        {"repeated key", response(R"({"a":1,"a":2})"), JsonType::object, false},
        {"NaN", response("[NaN]"), JsonType::array, false},
        {"not UTF-8", response("[\"\xff\"]"), JsonType::array, false},
        {"one byte past the bound", response("[" + std::string(MAX_MULTIPLAYER_CONTRACT_BYTES - 1, ' ') + "]"),
         JsonType::array, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(multiplayer_json_contract_is_usable(&c.response, c.type), c.usable) << c.name;
    }
    // A missing contract is an ordinary input that answers false; it is not a broken precondition.
    EXPECT_FALSE(multiplayer_json_contract_is_usable(nullptr, JsonType::array));
}

TEST(MultiplayerPreflight, ConnectMustCarryANatEndpoint) {
    // This is a bare member without outer braces, because connect splices it in after config. Its
    // clients value is null, and the complete row shows that this is still usable.
    const std::string network = R"("network":{"ip":"a","host":"h","handle":"x","clients":null,"user_id":1,"singleplayer":true})";
    // Both arguments are pasted in as raw JSON text, so a row can write values such as 1.0 or true
    // exactly as they would arrive. The server text lands at config.nat.pt_server, and net becomes
    // a second top-level member beside config.
    auto connect = [&](const std::string& server, const std::string& net) {
        return response(R"({"config":{"nat":{"pt_server":)" + server + "}}," + net + "}");
    };
    struct Case {
        const char* name;
        ContractResponse response;
        bool usable;
    };
    // The port must be written as an integer: 1.0 and true are refused although both could be
    // converted to 1. The values 0 and 65536 sit just outside the valid port range on either side.
    const Case cases[] = {
        {"complete", connect(R"({"ip":"192.0.2.1","port":47901})", network), true},
        {"a third key", connect(R"({"ip":"192.0.2.1","port":47901,"x":1})", network), false},
        {"port 0", connect(R"({"ip":"192.0.2.1","port":0})", network), false},
        {"port 65536", connect(R"({"ip":"192.0.2.1","port":65536})", network), false},
        {"port true", connect(R"({"ip":"192.0.2.1","port":true})", network), false},
        {"port 1.0", connect(R"({"ip":"192.0.2.1","port":1.0})", network), false},
        {"empty ip", connect(R"({"ip":"","port":1})", network), false},
        {"ip one byte past 1024", connect(R"({"ip":")" + std::string(1025, 'a') + R"(","port":1})", network), false},
        {"network without singleplayer",
         connect(R"({"ip":"192.0.2.1","port":1})",
                 R"("network":{"ip":"a","host":"h","handle":"x","clients":null,"user_id":1})"),
         false},
        {"no network", connect(R"({"ip":"192.0.2.1","port":1})", R"("other":1)"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(multiplayer_connect_contract_is_usable(&c.response), c.usable) << c.name;
}

TEST(MultiplayerPreflight, BindingsCoverTheLauncherCatalogueExactly) {
    rt::Files files;
    const multiplayer::MultiplayerRuntimeConfig config = files.load();
    EXPECT_TRUE(multiplayer_runtime_matches_launcher_catalog(config, rt::default_catalog()));
    // A launcher entry that no binding covers must fail, otherwise a player could choose a spawn
    // the runtime cannot serve.
    const launch::LauncherCatalog one_more =
        rt::catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.2", 3}, {"reserve.3", "spawn.3", 3}});
    EXPECT_FALSE(multiplayer_runtime_matches_launcher_catalog(config, one_more));
    // The opposite direction fails too: a binding left without a launcher entry is also a
    // mismatch.
    const launch::LauncherCatalog one_less = rt::catalog({{"reserve.3", "spawn.1", 3}});
    EXPECT_FALSE(multiplayer_runtime_matches_launcher_catalog(config, one_less));
    // This has two entries, between the one and the three tried above, but names spawn.9 in place
    // of spawn.2. The check therefore has to compare identifiers and not just sizes.
    const launch::LauncherCatalog other = rt::catalog({{"reserve.3", "spawn.1", 3}, {"reserve.3", "spawn.9", 3}});
    EXPECT_FALSE(multiplayer_runtime_matches_launcher_catalog(config, other));
}

TEST(MultiplayerPreflight, WithoutARuntimeThereIsNothingToProve) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus corpus = devdata::write_demo_corpus(dir / "demo");
    ConstructorArguments a;
    // The state is tied to the fingerprint of the same corpus that the application loads below.
    a.inventory_state = std::make_shared<state::GameplayState>(dir / "legacy.json", corpus.subject_fingerprint);
    const CompatibilityApplication app(ContractStore::load(corpus.root), std::move(a));
    EXPECT_TRUE(app.multiplayer_ownership_model().empty());
    try {
        app.preflight_multiplayer_transport();
        // Reached only when the preflight returns normally. An exception of another type is not
        // caught here and fails the test through GoogleTest.
        ADD_FAILURE() << "preflight without a runtime";
    } catch (const multiplayer::MultiplayerRuntimeUnavailable& e) {
        EXPECT_STREQ(e.what(), "multiplayer runtime is unavailable");
    }
}

}  // namespace
}  // namespace brackmoor::server
