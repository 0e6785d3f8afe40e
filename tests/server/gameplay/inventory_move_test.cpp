// move_multiple2 over a real registry and real issued sessions: the stored
// arrangement through the gameplay state and through the durable unit of
// work, the form's refusals and the captured answer it must replay.
#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/corpus_writer.hpp"
#include "server/app/connect.hpp"
#include "server/app/json_answers.hpp"
#include "server/gameplay/purchase_routes.hpp"
#include "server/gameplay_fixture.hpp"
#include "server/progression/progression_diagnostics.hpp"
#include "server/state/gameplay_state.hpp"
#include "server/state/unit_of_work/gameplay_state_repository.hpp"
#include "server/state/unit_of_work/inventory_mapping.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::gameplay {
namespace {

using json::Value;
using testing::GameplayWorld;
using testing::Post;
using testing::session_header;

// Used both for the recorded capture and as the default request path, so the two agree unless a
// test passes another path.
constexpr std::string_view MOVE_PATH = "/v1/Inventory/move_multiple2";

// The demo connect, Me/me and Me/poll plus a captured move answer.
struct MoveCorpus {
    // Writes a small corpus to disk and loads it back as a contract store. The three launch routes
    // reuse the demo store's response bodies, while the move answer is the caller's, so a test can
    // record an unsuitable one.
    explicit MoveCorpus(std::string move_body) : writer(dir.path() / "root") {
        const ContractStore& demo = GameplayWorld::store();
        const std::pair<HostRole, std::string_view> routes[] = {
            {HostRole::api, launch::ME_PATH}, {HostRole::api, launch::POLL_PATH},
            {HostRole::game_server, launch::CONNECT_PATH}};
        std::int64_t sequence = 0;
        // Numbers the launch captures 1 to 3; the move capture below continues the same counter
        // and becomes 4.
        for (const auto& [role, path] : routes) {
            const std::string host = GameplayWorld::host(role);
            writer.add({.sequence = ++sequence,
                        .method = "POST",
                        .url = "https://" + host + std::string(path),
                        .response_body = demo.get("POST", host, path)->body,
                        .response_headers = {{"Content-Type", "application/json"}},
                        .request_body = std::string("{}")});
        }
        writer.add({.sequence = ++sequence,
                    .method = "POST",
                    .url = "https://" + GameplayWorld::host(HostRole::api) + std::string(MOVE_PATH),
                    .response_body = std::move(move_body),
                    .response_headers = {{"Content-Type", "application/json"}},
                    .request_body = std::string("mapping=[]")});
        // The manifest has to be on disk before the store is loaded from the same root, which is
        // why the store is an optional filled in last.
        writer.write_manifest();
        store.emplace(ContractStore::load(writer.root()));
    }
    // Declared before the writer because members are initialised in declaration order and the
    // writer's root lies inside this directory.
    brackmoor::testing::TempDir dir;
    devdata::CorpusWriter writer;
    std::optional<ContractStore> store;
};

// Wires the purchase routes to a real world and one connected account. With unit_of_work set, the
// arrangement goes through the inventory mapping unit; otherwise that collaborator stays unset and
// the gameplay state keeps it.
struct Mover {
    explicit Mover(std::string captured = "null", bool unit_of_work = false) : corpus(std::move(captured)) {
        PurchaseRoutesCollaborators c;
        c.contracts = &*corpus.store;
        c.contexts = f.contexts.get();
        c.services.diagnostics = diagnostics;
        if (unit_of_work) {
            c.inventory_mapping = std::make_shared<const state::InventoryMappingUnitOfWork>(
                std::make_shared<state::GameplayStateUnitOfWorkRepository>(f.registry));
            // Kept as a member because the collaborators are moved into the routes below, and the
            // test needs the same unit to read the stored arrangement back.
            mapping_unit = c.inventory_mapping;
        }
        // The callback holds this, so a Mover must stay at its address for as long as its routes
        // are used.
        c.project_connect = [this](const GameplayRequestContext& context) { return project(context); };
        routes = std::make_unique<PurchaseRoutes>(std::move(c));
        session = f.connected(f.alice).session;
    }

    // Builds the connect document for the given context by filling in the demo template. It serves
    // both as the routes' callback and as the source of item ids in first_move().
    Value project(const GameplayRequestContext& context) const {
        detail::TemplateJson t = detail::template_json(GameplayWorld::store(), "POST",
                                                       GameplayWorld::host(HostRole::game_server),
                                                       launch::CONNECT_PATH, detail::ExpectedJson::object);
        connect.project_game_connect(t.contract, t.value, context, std::nullopt, context.world_items_snapshot,
                                     std::nullopt);
        // The value is a member of a local, which a plain return would copy; the explicit move
        // avoids that.
        return std::move(t.value);
    }

    // The first instance of the account's connect inventory (the starter
    // rifle) taken off to slot 0; the rest keep their slots.
    std::string first_move() {
        // The scope stays alive in this local while the document is projected from its context.
        const GameplayContextScope scope = f.contexts->connected_gameplay_context(session_header(session));
        const Value connect_doc = project(*scope);
        const Value& guid = connect_doc.at("inventory").at("items").as_array().front().at("guid");
        // A guid may appear as a string or as a number in the connect document, but the move is
        // sent with a number either way. The result has the form [{"item_guid":N,"slot_id":0}].
        const std::int64_t id = guid.is_string() ? std::stoll(guid.as_string()) : guid.as_int64();
        return json::to_answer_json(Value(json::Array{Value(json::Object{{"item_guid", id}, {"slot_id", 0}})}));
    }

    // Calls the route handler directly with a form body, not JSON. The path is a parameter so that
    // a test can send one that differs from the capture.
    Response move(std::string body, std::string path = std::string(MOVE_PATH)) {
        const Post p{GameplayWorld::host(HostRole::api), std::move(path), session_header(session), std::move(body)};
        return detail::call_generated([&](const auto& r) { return routes->inventory_move(r); }, p.request());
    }
    // Renders the account's whole document as text, so a single string comparison can show that
    // refused moves left it unchanged.
    std::string document() {
        auto lease = f.registry->lease(f.alice.account_id());
        return json::to_answer_json(lease->document_snapshot());
    }

    // The order of these members matters: the corpus and the connect projection are built from or
    // after this world, and the routes, which point into them, are declared later and so destroyed
    // earlier.
    GameplayWorld f;
    MoveCorpus corpus;
    GameConnect connect = f.connect();
    std::shared_ptr<progression::ProgressionDiagnostics> diagnostics =
        std::make_shared<progression::ProgressionDiagnostics>();
    std::shared_ptr<const state::InventoryMappingUnitOfWork> mapping_unit;
    std::unique_ptr<PurchaseRoutes> routes;
    std::string session;
};

// Runs the same move against both ways of storing, since the answer must not depend on which is in
// use.
TEST(InventoryRoutes, MoveStoresTheArrangementThroughStateOrUnitOfWork) {
    for (const bool unit_of_work : {false, true}) {
        SCOPED_TRACE(unit_of_work ? "unit of work" : "state");
        Mover m("null", unit_of_work);
        const std::string moved = m.first_move();
        // The extra form field is there to show that an unknown name does not cause a refusal.
        const Response r = m.move("mapping=" + moved + "&other=1");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "null");
        // The capture unchanged (not the service's own JSON type).
        EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json"}}));
        auto lease = m.f.registry->lease(m.f.alice.account_id());
        Value mapping;
        if (unit_of_work) {
            // With the unit of work, the arrangement is read by projecting the stored mapping onto
            // the inventory snapshot; the flag tells that a stored mapping was found. Without it,
            // the snapshot itself holds the mapping.
            const auto [projected, stored] =
                m.mapping_unit->project(m.f.alice.account_id(), lease->inventory_snapshot());
            EXPECT_TRUE(stored);
            mapping = projected.at("mapping");
        } else {
            mapping = lease->inventory_snapshot().at("mapping");
        }
        // Stored normalised: the move first, then every other instance.
        ASSERT_GT(mapping.as_array().size(), 1u);
        // The sent text is an array of one move, so the first stored entry is wrapped in brackets
        // to compare like with like.
        EXPECT_EQ("[" + json::to_answer_json(mapping.as_array().front()) + "]", moved);
    }
}

TEST(InventoryRoutes, MoveRefusalsChangeNothing) {
    Mover m;
    const std::string mapping = m.first_move();
    const std::string before = m.document();
    // The bodies cover a missing mapping, a repeated field, a value that is not an array, text
    // that is not valid JSON, a repeated object key and a clonedItems value of the wrong type.
    // They share one status and one error body.
    const std::string cases[] = {
        "",
        "clonedItems=[]",
        "mapping=" + mapping + "&clonedItems=[{}]",  // the domain takes no cloned item
        "mapping=" + mapping + "&mapping=" + mapping,
        "mapping={}",
        "mapping=[",
        "mapping=[NaN]",
        R"(mapping=[{"item_guid":1,"item_guid":1,"slot_id":0}])",
        R"(mapping=[{"item_guid":5,"slot_id":0}])",  // not an owned instance
        "mapping=[]&clonedItems=5",
    };
    for (const std::string& body : cases) {
        const Response r = m.move(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"invalid_request"})") << body;
    }
    // Compared once after the loop, which is enough: a change made by one of the cases would still
    // show here unless a later one undid it.
    EXPECT_EQ(m.document(), before);
    EXPECT_FALSE(m.diagnostics->refusal_counts().empty());
}

// The answer is replayed from the capture, so a capture other than null, or none for the path,
// makes the route unavailable even when the form is well formed.
TEST(InventoryRoutes, MoveNeedsItsCapturedNullAnswer) {
    Mover wrong("{}");
    EXPECT_EQ(wrong.move("mapping=[]").body, R"({"error":"contract_unavailable"})");
    // The capture is found by the path as sent, case and all.
    Mover m;
    // Only the case of one letter differs from the recorded path, and the move itself is the one
    // accepted elsewhere, so the 503 comes from the capture lookup.
    const Response r = m.move("mapping=" + m.first_move(), "/v1/inventory/move_multiple2");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"contract_unavailable"})");
}

}  // namespace
}  // namespace brackmoor::server::gameplay
