// The construction-time loaders over small synthetic corpora: what each
// capability needs to be on, off, or refused.
#include "server/app/catalogue_loaders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/launch/species_suppression.hpp"
#include "server/store/purchase_catalog.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;

// Every Me/me here is account 1's.
const std::string SUBJECT = subject_fingerprint_of("1");
const std::string CONNECT_URL = "https://game.brackmoor.test/json/vur-01-00/Quarn_GameClient/connect";
const std::string ME_URL = "https://api.brackmoor.test/v1/Me/me";
const std::string MOUNTS_URL = "https://engine.brackmoor.test/gameengine/trophylodge/slot/animal";

struct Flow {
    std::string method;
    std::string url;
    std::string body;
    int status = 200;
};

// A corpus of exactly these flows, loaded.
ContractStore corpus(const fs::path& root, const std::vector<Flow>& flows) {
    devdata::CorpusWriter writer(root);
    std::int64_t sequence = 0;
    // A corpus holds at least one replayable response.
    writer.add({.sequence = ++sequence, .method = "GET", .url = "https://api.brackmoor.test/v1/thing",
                .response_body = "{}", .response_headers = {{"Content-Type", "application/json"}}});
    for (const Flow& f : flows) {
        devdata::CapturedFlow flow{.sequence = ++sequence, .method = f.method, .url = f.url, .status = f.status,
                                   .response_body = f.body,
                                   .response_headers = {{"Content-Type", "application/json"}}};
        if (f.method == "POST") flow.request_body = std::string("{}");
        writer.add(flow);
    }
    writer.write_manifest();
    return ContractStore::load(root, SUBJECT);
}

std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const ApplicationConstructionError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(CatalogueLoaders, CapabilityTable) {
    brackmoor::testing::TempDir dir;
    const std::string counted = R"({"inventory":{"items":[{"guid":"11","units":5,"item_id":1},{"guid":"13","units":null}]}})";
    const std::string broken_units = R"({"inventory":{"items":[{"guid":"11","units":-1},{"guid":"12"}]}})";
    const std::string no_units = R"({"inventory":{"items":[{"guid":"11"}]}})";
    const std::string world_connect = R"({"inventory":{"infos":[],"items":[]}})";
    struct Case {
        const char* name;
        std::vector<Flow> flows;
        // Which loader, and what it must answer: "absent", "present" or a sentence.
        std::function<std::string(const ContractStore&)> load;
        std::string expected;
    };
    auto item_units = [](const ContractStore& c) {
        std::string out = "absent";
        const std::string refused = refusal([&] { out = load_item_unit_catalog(c) ? "present" : "absent"; });
        return refused == "accepted" ? out : refused;
    };
    auto world_items = [](const ContractStore& c) {
        std::string out = "absent";
        const std::string refused = refusal([&] { out = load_world_item_catalog(c) ? "present" : "absent"; });
        return refused == "accepted" ? out : refused;
    };
    auto lodges = [](const ContractStore& c) {
        std::string out = "absent";
        const std::string refused = refusal([&] { out = load_lodge_slot_catalog(c) ? "present" : "absent"; });
        return refused == "accepted" ? out : refused;
    };
    const std::vector<Case> cases = {
        {"no connect", {}, item_units, "absent"},
        {"counted items", {{"POST", CONNECT_URL, counted}}, item_units, "present"},
        {"no item has units", {{"POST", CONNECT_URL, no_units}}, item_units, "absent"},
        {"one item's units break the contract", {{"POST", CONNECT_URL, broken_units}}, item_units,
         "captured item-unit contract is inconsistent"},
        {"connect is not JSON", {{"POST", CONNECT_URL, "{"}}, item_units, "captured connect contract is invalid JSON"},
        {"connect repeats a key", {{"POST", CONNECT_URL, R"({"a":1,"a":2})"}}, item_units,
         "captured connect contract is invalid JSON"},
        {"connect is an array", {{"POST", CONNECT_URL, "[]"}}, item_units, "captured connect contract is invalid"},
        {"no Me/me", {{"POST", CONNECT_URL, world_connect}}, world_items, "absent"},
        {"neither advertises world items", {{"POST", CONNECT_URL, no_units}, {"POST", ME_URL, R"({"id":1})"}},
         world_items, "absent"},
        {"Me/me lacks worlditems", {{"POST", CONNECT_URL, world_connect}, {"POST", ME_URL, R"({"id":1})"}},
         world_items, "world-item contract capability is incomplete"},
        {"only Me/me advertises", {{"POST", CONNECT_URL, no_units}, {"POST", ME_URL, R"({"id":1,"worlditems":[]})"}},
         world_items, "world-item contract capability is incomplete"},
        {"connect is not JSON", {{"POST", CONNECT_URL, "{"}, {"POST", ME_URL, R"({"id":1,"worlditems":[]})"}},
         world_items, "world-item contract templates are invalid JSON"},
        {"both advertise, the catalogue refuses them",
         {{"POST", CONNECT_URL, world_connect}, {"POST", ME_URL, R"({"id":1,"worlditems":[]})"}}, world_items,
         "captured world-item contracts are inconsistent"},
        {"mount types not captured", {}, lodges, "absent"},
        {"mount types answered 404", {{"GET", MOUNTS_URL, R"({"error":"missing"})", 404}}, lodges, "absent"},
        {"mount types served but not JSON", {{"GET", MOUNTS_URL, "not json"}}, lodges,
         "a captured lodge engine catalogue is invalid JSON"},
        {"mount types served but inconsistent", {{"GET", MOUNTS_URL, R"({"x":1})"}}, lodges,
         "captured lodge engine catalogues are inconsistent"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const ContractStore contracts = corpus(dir / std::to_string(++n), c.flows);
        EXPECT_EQ(c.load(contracts), c.expected) << c.name;
    }
}

TEST(CatalogueLoaders, TheDemoCorpusAdvertisesEveryCapability) {
    brackmoor::testing::TempDir dir;
    const devdata::DemoCorpus demo = devdata::write_demo_corpus(dir / "demo");
    const ContractStore contracts = ContractStore::load(demo.root);
    EXPECT_TRUE(load_item_unit_catalog(contracts));
    const std::optional<store::WorldItemCatalog> world = load_world_item_catalog(contracts);
    ASSERT_TRUE(world);
    EXPECT_TRUE(load_lodge_slot_catalog(contracts));
    // An empty persisted domain overlays the captured documents.
    EXPECT_EQ(refusal([&] { validate_world_item_overlay(contracts, json::Value(json::Object{}), *world); }),
              "accepted");
}

TEST(CatalogueLoaders, MergedApplicationKeepsTheCapturedOrderAndEqualsPythonsCompactForm) {
    brackmoor::testing::TempDir dir;
    const std::string body = devdata::demo_application_body();
    const store::PurchaseCatalog catalog = store::PurchaseCatalog::from_seed(devdata::demo_application_document());
    const std::string merged = merge_purchase_application_catalogue(body, &catalog);

    {
        std::ofstream(dir / "body.json", std::ios::binary) << body;
        std::ofstream(dir / "binding.json", std::ios::binary)
            << json::to_compact_json(catalog.application_binding_payload());
    }
    const fs::path out = dir / "python.json";
    const std::string command =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); "
        "[d.__setitem__(k, v) for k, v in b.items()]; "
        "sys.stdout.write(json.dumps(d, separators=(\",\",\":\"), ensure_ascii=False))' '" +
        (dir / "body.json").string() + "' '" + (dir / "binding.json").string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::stringstream python;
    python << std::ifstream(out, std::ios::binary).rdbuf();
    // Our compact form is python's byte for byte; the merge is that form
    // with the suppressed species taken out.
    json::Value expected = json::parse(python.str());
    EXPECT_EQ(json::to_answer_json(expected), python.str());
    launch::apply_application_species_suppression(expected);
    EXPECT_EQ(merged, json::to_answer_json(expected));
    EXPECT_EQ(merged.find("WEREWOLF"), std::string::npos);

    // Refusals: no body, no catalogue, a binding member the capture lacks.
    struct Case {
        std::string body;
        const store::PurchaseCatalog* catalog;
        const char* sentence;
    };
    json::Value lacking = json::parse(body);
    lacking.as_object().erase(catalog.application_binding_payload().as_object().begin()->first);
    const Case cases[] = {
        {"", &catalog, "trusted Application catalogue is unavailable"},
        {body, nullptr, "trusted Application catalogue is unavailable"},
        {json::to_compact_json(lacking), &catalog, "trusted Application catalogue cannot be normalized"},
        {"[]", &catalog, "trusted Application catalogue cannot be normalized"},
        {R"({"a":NaN})", &catalog, "trusted Application catalogue cannot be normalized"},
    };
    for (const Case& c : cases) {
        try {
            merge_purchase_application_catalogue(c.body, c.catalog);
            ADD_FAILURE() << c.sentence;
        } catch (const store::PurchaseCatalogError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

TEST(CatalogueLoaders, MappingByGuid) {
    const json::Value mapping = json::parse(
        R"([{"item_guid":"5","slot_id":2},{"item_guid":7,"slot_id":3},{"slot_id":4},[1],{"item_guid":"9"}])");
    EXPECT_EQ(json::to_compact_json(json::Value(mapping_by_guid(mapping))), R"({"5":2,"7":3})");
    EXPECT_TRUE(mapping_by_guid(json::parse(R"({"item_guid":"5","slot_id":2})")).empty());
}

}  // namespace
}  // namespace brackmoor::server
