// The application's construction checks, each from real collaborators and
// the demo corpus or a small synthetic one: the first failing check ends
// construction with its fixed sentence.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "server/corpus_fixture.hpp"
#include "devdata/corpus_writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/application_demo.hpp"
#include "devdata/inventory_demo.hpp"
#include "server/fake_account_launch_plane.hpp"
#include "server/launch/testing_policy_support.hpp"
#include "server/multiplayer/runtime_config_test_support.hpp"
#include "server/accounts/admin_access.hpp"
#include "server/accounts/auth_abuse_control.hpp"
#include "server/accounts/fixtures.hpp"
#include "server/admin/admin_store.hpp"
#include "server/composition/application.hpp"
#include "server/app/construction.hpp"
#include "server/app/handshakes.hpp"
#include "common/crypto.hpp"
#include "common/json/writer.hpp"
#include "server/community/leaderboards.hpp"
#include "server/community/trophy_media_store.hpp"
#include "server/multiplayer/multiplayer_map.hpp"
#include "server/multiplayer/multiplayer_oauth.hpp"
#include "server/multiplayer/multiplayer_runtime_config.hpp"
#include "server/progression/scoring_provenance.hpp"
#include "server/progression/static_scoring.hpp"
#include "server/progression/vessaline_reward_policy.hpp"
#include "server/state/unit_of_work/in_memory_repository.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/world_items.hpp"
#include "server/store/demo_store.hpp"
#include "server/app/catalogue_loaders.hpp"
#include "server/launch/captured_reserve_populations.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/state/account_gameplay_state_registry.hpp"
#include "server/state/gameplay_state.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server {
namespace {

namespace fs = std::filesystem;
using accounts::testing::ServiceFixture;

// A catalogue of one expedition whose tent spawn is `spawn`.
std::shared_ptr<launch::LauncherCatalog> tent_catalog(std::optional<std::int64_t> reserve,
                                                      launch::CatalogWorldItemSpawn spawn) {
    // The reserve argument becomes the expedition's world reserve id. Passing std::nullopt leaves
    // the expedition unbound, which is what the reserve-binding and population-binding cases need.
    launch::CatalogExpedition tent{{"reserve.one", "One"}, {"spawn.tent", "Tent"}, "base", reserve, spawn};
    return std::make_shared<launch::LauncherCatalog>(
        "preserved-build-1", "en_US", std::vector<launch::CatalogExpedition>{tent},
        launch::CatalogOption{"loadout.one", "One"}, launch::CatalogOption{"time.0900", "09:00"});
}

// Every test gets its own demo corpus, account service and state registry in a fresh directory.
// The helpers either build one collaborator or fill several fields of a ConstructorArguments; a
// test then changes the one thing it is about and constructs the application.
class ApplicationConstruction : public ::testing::Test {
protected:
    ApplicationConstruction() : corpus_(devdata::write_demo_corpus(dir_ / "demo")) {}

    // A state bound to the corpus subject (legacy single-subject mode).
    std::shared_ptr<state::GameplayState> legacy_state(const std::string& subject) const {
        // The subject is a parameter so that a case can pass one that doesn't belong to the
        // corpus, such as 64 zeros, and meet the mismatch check.
        return std::make_shared<state::GameplayState>(dir_ / "legacy.json", subject);
    }
    ContractStore contracts() const { return ContractStore::load(corpus_.root); }
    // A recorder over a real administrator database.
    std::shared_ptr<const accounts::TrustedSuccessfulAccessRecorder> recorder() {
        // The store is opened on first use and kept, so each recorder of one test is a new object
        // over the same database.
        if (!store_) store_ = std::make_shared<admin::AdminStore>(dir_ / "admin.db");
        return std::make_shared<const accounts::TrustedSuccessfulAccessRecorder>(
            std::make_shared<const accounts::AdminAccessPolicy>(std::vector<std::string>{"127.0.0.1"},
                                                                std::vector<std::string>{"127.0.0.1/32"}),
            store_);
    }

    // The two identity templates the private identity audit reads.
    static devdata::CapturedFlow me_template() {
        // No sequence is set here: corpus_of() numbers the flows, so a template can be used in any
        // corpus at any position.
        return {.method = "POST", .url = "https://api.brackmoor.test/v1/Me/me",
                .response_body = R"({"id":77,"uuid":"","avatar":"","handle":"fixture","hostname":"fixture"})",
                .response_headers = {{"Content-Type", "application/json"}}, .request_body = std::string("{}")};
    }
    // Both templates describe user 77, and account id 78 stands both in account and in
    // account_info. Keep these numbers in step when editing either body.
    static devdata::CapturedFlow connect_template() {
        return {.method = "POST", .url = "https://game.brackmoor.test/json/vur-01-00/Quarn_GameClient/connect",
                .response_body = R"({"account":{"handle":"fixture","user_id":77,"hostname":"fixture",)"
                                 R"("account_id":78,"avatar_url":""},"network":{"ip":"","host":77,)"
                                 R"("handle":"fixture","user_id":77},"account_info":{"id":78,)"
                                 R"("uuid":"","email":"","user_id":77,"steam_id":"","facebook_id":null}})",
                .request_body = std::string("{}")};
    }
    // A corpus of exactly these flows, written once under `name`.
    fs::path corpus_of(const std::string& name, std::vector<devdata::CapturedFlow> flows) const {
        const fs::path root = dir_ / name;
        // The name alone decides whether a corpus is reused: on a second call the flows are
        // ignored. Callers therefore need a new name for each set of flows, and repeated calls for
        // one name yield the same corpus and the same subject.
        if (fs::exists(root / "manifest.private.json")) return root;
        devdata::CorpusWriter writer(root);
        std::int64_t sequence = 0;
        for (devdata::CapturedFlow& flow : flows) {
            // Sequences follow the vector's order from 1, so two templates get 1 and 2. The flows
            // were taken by value, and the caller's copies keep their own values.
            flow.sequence = ++sequence;
            writer.add(flow);
        }
        // The manifest is written last, after every flow has been added, so its existence can
        // stand for a finished corpus in the test above.
        writer.write_manifest();
        return root;
    }
    // A corpus of the two identity templates only: no world items.
    fs::path plain_corpus() const { return corpus_of("plain", {me_template(), connect_template()}); }
    // The identity templates and an Application document that is the seed
    // of store_catalog() itself, with `discounts` as the captured discounts
    // body when given.
    fs::path store_corpus(const std::string& name, std::optional<std::string> discounts) const {
        // The Application body and store_catalog() come from the same seed text. That lets a case
        // pass the comparison of the two and reach the checks on discounts and leaderboards behind
        // it.
        std::vector<devdata::CapturedFlow> flows{
            me_template(), connect_template(),
            {.method = "POST", .url = "https://api.brackmoor.test/v1/Application/application",
             .response_body = STORE_SEED, .response_headers = {{"Content-Type", "application/json"}},
             .request_body = std::string("{}")}};
        // Three states matter: std::nullopt leaves the flow out of the corpus, "{}" captures a
        // body of the wrong shape, and "[]" captures an empty list that is accepted.
        if (discounts) {
            flows.push_back({.method = "GET", .url = "https://api.brackmoor.test/v1/Application/discounts",
                             .response_body = *discounts, .response_headers = {{"Content-Type", "application/json"}}});
        }
        return corpus_of(name, std::move(flows));
    }
    // One rifle, and a species row with a name but no define: the binding
    // names a species, yet no leaderboard row can be built from it.
    static constexpr const char* STORE_SEED =
        R"({"items":[{"id":100,"define":"FEN_RIFLE","name":"Fen rifle","description":"","cat":1}],)"
        R"("bundles":[],"species":[{"id":5,"name":"Fen deer"}],"collectables":[],"ranks":null})";
    static std::shared_ptr<const store::PurchaseCatalog> store_catalog() {
        return std::make_shared<const store::PurchaseCatalog>(store::PurchaseCatalog::from_seed(json::parse(STORE_SEED)));
    }
    // The fingerprint is taken from the plain corpus itself, so a legacy state built with it
    // passes the subject check when the application is given that corpus.
    std::string plain_subject() const { return ContractStore::load(plain_corpus()).subject_fingerprint(); }
    static std::shared_ptr<const store::PlaceableCatalogue> empty_placeables() {
        // One definition of an item no corpus places.
        store::PlaceableDefinition stranger;
        // The id and define match nothing the corpora place, so the catalogue is well formed but
        // can't cover a placed item.
        stranger.item_id = 424242;
        stranger.define = "STRANGER";
        stranger.allowed_inventory_slots = {23};
        return std::make_shared<const store::PlaceableCatalogue>(
            std::map<std::int64_t, store::PlaceableDefinition>{{stranger.item_id, stranger}}, std::string(64, 'A'));
    }
    static std::shared_ptr<const launch::BoundNewAccountTestingPolicy> demo_policy() {
        // As the policy is owned by demo_bound(), the pointer gets an empty deleter and must never
        // free it.
        return std::shared_ptr<const launch::BoundNewAccountTestingPolicy>(
            &launch::testing_support::demo_bound(), [](const launch::BoundNewAccountTestingPolicy*) {});
    }
    const brackmoor::testing::DemoStore& demo_store() {
        // Loading happens once per test and only for tests that ask. The returned reference points
        // into the fixture and stays valid for the whole test.
        if (!store_loaded_) store_loaded_ = brackmoor::testing::load_demo_store(corpus_.catalogues);
        return *store_loaded_;
    }
    std::shared_ptr<const progression::VessalineHarvestRewardPolicy> reward_policy() const {
        // The policy carries seven distinct filler pins of its own. The pins that the cases vary
        // are a different set, handed to the application as scoring_provenance by rewarded().
        return std::make_shared<const progression::VessalineHarvestRewardPolicy>(
            progression::VESSALINE_HARVEST_REWARD_POLICY_VERSION, std::make_shared<const progression::ScoringProvenanceRegistry>(progression::ScoringPins{
                             std::string(64, 'A'), std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'),
                             std::string(64, 'E'), std::string(64, 'F'), std::string(64, '1')}));
    }
    std::shared_ptr<const launch::CapturedReservePopulationStore> demo_populations() const {
        const char* name = "captured-reserve-populations.json";
        const json::Value pins =
            json::parse(files::read_guarded(corpus_.catalogues / "pins.json", {.max_bytes = 1u << 20}).bytes);
        // The pin is looked up under the same name as the file, so the file and the digest it is
        // loaded against can't drift apart here.
        return std::make_shared<const launch::CapturedReservePopulationStore>(
            launch::load_captured_reserve_populations(corpus_.catalogues / name, pins.at(name).as_string()));
    }
    std::shared_ptr<const multiplayer::MultiplayerRuntimeConfig> runtime_config() {
        // This configuration comes from the runtime support files and fits their default
        // catalogue, not the demo's. For one that fits the demo corpus use demo_runtime().
        return std::make_shared<const multiplayer::MultiplayerRuntimeConfig>(runtime_files_.load());
    }

    json::Value demo_pins() const {
        return json::parse(files::read_guarded(corpus_.catalogues / "pins.json", {.max_bytes = 1u << 20}).bytes);
    }
    // The seven scoring pins the operator takes from the demo pins file.
    progression::ScoringPins scoring_pins() const {
        const json::Value pins = demo_pins();
        const auto pin = [&](const char* name) { return pins.at(name).as_string(); };
        // The pins are filled in by position and all are strings, so two swapped entries would
        // still compile and only show up as the wrong sentence in a case.
        return {pin("static-scoring-config.json"), pin("static-animal-scoring-bounds.json"),
                pin("css-scoring-policy"),         pin("animal-class-mapping"),
                pin("supported-client-build"),     pin("runtime-rack-scale-evidence"),
                pin("generic-deer-selector-evidence")};
    }
    // The demo scoring files with a reward policy and the projection on,
    // checked under `pins`: with the demo pins every reward check passes.
    void rewarded(ConstructorArguments& a, const progression::ScoringPins& pins) const {
        // The CSS policy pin is attached from the same set of pins, so cases built on this helper
        // get past the CSS check and can fail at a later one.
        a.scoring_config = std::make_shared<const progression::StaticScoringConfig>(
            progression::load_static_scoring_config(corpus_.catalogues / "static-scoring-config.json")
                .with_css_policy(pins.css_scoring_policy_sha256));
        a.animal_scoring_bounds = std::make_shared<const progression::StaticAnimalScoringBounds>(
            progression::load_static_animal_scoring_bounds(corpus_.catalogues / "static-animal-scoring-bounds.json"));
        // The files above are fixed while the pins come from the caller. Altering a pin is thus
        // enough to make a file and its pin disagree, with no need to write a broken file.
        a.scoring_provenance = std::make_shared<const progression::ScoringProvenanceRegistry>(pins);
        a.vessaline_harvest_reward_policy = reward_policy();
        // Cases built on this helper give no gameplay state provider and still expect a reward
        // sentence, which shows that the reward checks run before the one for a provider.
        a.enable_community_score_projection = true;
    }
    // The demo's composed multiplayer runtime (accounts, state, launch
    // stores, the v3 catalogue, the purchase catalogue), its configuration
    // document changed by `change` and pinned again.
    void demo_runtime(ConstructorArguments& a, const std::function<void(json::Value&)>& change = {}) {
        a.account_service = service_;
        a.account_state_registry = registry_;
        // This fills the launcher catalogue too, which is replaced below by the v3 one. The call
        // has to stay ahead of that assignment or it would undo it.
        testing::add_demo_launch_stores(corpus_, a);
        auto catalog = std::make_shared<const launch::LauncherCatalog>(
            launch::load_launcher_catalog(corpus_.catalogues / "launcher-catalog.v3.json"));
        json::Value document = json::parse(
            files::read_guarded(corpus_.catalogues / "multiplayer-runtime.json", {.max_bytes = 1u << 20}).bytes);
        // The change is made before the document is serialised and hashed. The altered
        // configuration therefore loads under a matching pin, and a case fails on what the
        // document says and not on its digest.
        if (change) change(document);
        const std::string bytes = json::to_compact_json(document);
        const fs::path path = dir_ / "multiplayer-runtime.json";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the loader opens it. Truncation lets a second call replace a longer
        // earlier document.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // The loader needs the catalogue to resolve the configuration, so it runs while catalog
        // still holds it; the move into the arguments comes after.
        a.multiplayer_runtime_config =
            std::make_shared<const multiplayer::MultiplayerRuntimeConfig>(multiplayer::load_multiplayer_runtime_config(
                path, crypto::sha256_hex(bytes, crypto::HexCase::upper), *catalog));
        a.launcher_catalog = std::move(catalog);
        a.purchase_catalog = demo_store().catalog;
    }
    // A copy of the demo corpus whose flows ending in `url_path` have their
    // JSON body replaced by `body`.
    fs::path demo_corpus_with(const std::string& name, std::string_view url_path, const json::Value& body) const {
        // Unlike corpus_of(), this can't be called twice with one name: the recursive copy has no
        // overwrite option and throws when it meets files that already exist.
        const fs::path copy = dir_ / name;
        fs::copy(corpus_.root, copy, fs::copy_options::recursive);
        const fs::path manifest = copy / "manifest.private.json";
        json::Value document =
            json::parse(files::read_guarded(manifest, {.max_bytes = std::size_t{1} << 26}).bytes);
        const std::string bytes = json::to_compact_json(body);
        for (json::Value& flow : document.at("flows").as_array()) {
            // The match is on the end of the URL, so each flow with that suffix is rewritten
            // whatever its host. A suffix that matches nothing leaves a plain copy of the demo and
            // reports no error.
            if (!flow.at("request").at("url").as_string().ends_with(url_path)) continue;
            json::Object& response = flow.at("response").as_object();
            std::ofstream(copy / response.at("bodyFile").as_string(), std::ios::binary | std::ios::trunc) << bytes;
            // Length and digest are renewed along with the body file. Without that the manifest
            // would describe the old bytes, and the corpus would be faulty in a way the case isn't
            // about.
            response.insert_or_assign("bodyLength", static_cast<std::int64_t>(bytes.size()));
            response.insert_or_assign("bodySha256", crypto::sha256_hex(bytes, crypto::HexCase::lower));
        }
        // The manifest is written back after the loop, once all its entries agree with the bodies
        // on disk.
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << json::to_compact_json(document);
        return copy;
    }

    // The placeable definitions of exactly the corpus's own placed items.
    std::shared_ptr<const store::PlaceableCatalogue> corpus_placeables() const {
        std::map<std::int64_t, store::PlaceableDefinition> definitions;
        // The result is dereferenced below without a test, so this helper depends on the demo
        // corpus having a world-item contract.
        const std::optional<store::WorldItemCatalog> world = load_world_item_catalog(contracts());
        for (const store::OwnedItem& item : world->items_in_map_order()) {
            if (!item.placeable()) continue;
            // Definitions are keyed by item id. An item placed several times fills one entry, and
            // the last placement's values stay.
            store::PlaceableDefinition& d = definitions[item.item_id];
            d.item_id = item.item_id;
            d.define = item.define;
            d.client_type = item.client_type;
            // Define, client type and slots are copied from the placed items, so the corpus agrees
            // with this catalogue by construction. The case that uses it can then only fail on
            // items from outside the corpus.
            d.allowed_inventory_slots = item.allowed_slots;
        }
        return std::make_shared<const store::PlaceableCatalogue>(std::move(definitions), std::string(64, 'A'));
    }
    // A testing policy bound over a capture in which the starter binoculars
    // are a placeable item: a fresh account would own one.
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> placeable_starter_policy() const {
        const ContractStore demo = contracts();
        // The response points into demo, which must stay alive until the body has been parsed. The
        // demo corpus is expected to hold this connect; a missing one isn't handled.
        const ContractResponse* connect =
            demo.get("POST", demo.hosts().host(HostRole::game_server), launch::CONNECT_PATH);
        json::Value body = json::parse(connect->body);
        for (json::Value& info : body.at("inventory").at("infos").as_array()) {
            // Only the client type of item 1 changes. Its other fields stay as captured, so
            // binding still finds the starter item.
            if (info.at("item_id").as_int64() == 1) info.at("client_type") = store::PLACEABLE_CLIENT_TYPE;
        }
        // The altered connect goes into a separate copy of the corpus. The application under test
        // is still given the untouched demo, so only the policy sees the binoculars as placeable.
        const launch::testing_support::MapResponses captured(
            ContractStore::load(demo_corpus_with("placeable-binoculars", launch::CONNECT_PATH, body)));
        // The policy is bound again over the altered capture instead of being edited, so its parts
        // are consistent with each other and the conflict is with the placeable catalogue alone.
        return std::make_shared<const launch::BoundNewAccountTestingPolicy>(launch::testing_support::bind_matching(
            captured, launch::load_launcher_catalog(corpus_.catalogues / "launcher-catalog.v3.json"),
            launch::testing_support::world().options()));
    }

    // Declared first because later members build their paths in it. Destruction runs in reverse,
    // so the stores and registry are gone before the directory object is.
    brackmoor::testing::TempDir dir_;
    devdata::DemoCorpus corpus_;
    std::optional<brackmoor::testing::DemoStore> store_loaded_;
    multiplayer::testing::runtime::Files runtime_files_;
    ServiceFixture accounts_;
    // Moved out of accounts_, which stays a member so that whatever else it holds lives as long as
    // the service.
    std::shared_ptr<accounts::AccountService> service_{std::move(accounts_.service)};
    std::shared_ptr<state::AccountGameplayStateRegistry> registry_ =
        std::make_shared<state::AccountGameplayStateRegistry>(dir_ / "state");
    std::shared_ptr<admin::AdminStore> store_;
};

// One table drives the checks: each case fills a fresh set of arguments, the application is
// constructed, and the exception's text must equal the sentence. Checks run in a fixed order, so
// much of a case's setup only serves to get past those ahead of its own. When a check is added or
// moved, cases may start to meet another sentence first.
TEST_F(ApplicationConstruction, EachCheckHasItsSentence) {
    const std::string subject = contracts().subject_fingerprint();
    // This spawn matches the tent the demo corpus places. Cases that need a bad spawn copy it and
    // alter one field, so only that field can be the cause.
    const launch::CatalogWorldItemSpawn placed{devdata::DEMO_PLACED_TENT_GUID, devdata::DEMO_TENT_ITEM_ID, "TENT",
                                               {0, 0, 0}, {1000, 0, 0}};
    // The least that counts as private mode over the demo corpus. The replay list is part of it
    // because the corpus holds a reviewed route, and an empty list is refused by a check of its
    // own.
    auto private_mode = [&](ConstructorArguments& a) {
        a.account_service = service_;
        a.account_state_registry = registry_;
        a.reviewed_replays = testing::demo_reviewed_replays(corpus_);
    };
    auto alias_registry = [] {
        // The random source is replaced by a fixed one that returns two characters per requested
        // byte, as hex would: 16 bytes give 32 letters.
        return std::make_shared<multiplayer::MultiplayerOAuthAliasService>(
            multiplayer::DEFAULT_MAX_ALIASES, [](std::size_t n) { return std::string(2 * n, 'a'); }, default_clock());
    };
    // Held for the whole test because a plane below keeps only a raw pointer to it.
    const auto planes_own_aliases = alias_registry();
    // The Map service of an adapter that authorises nobody, built without a plane.
    struct NoMapAccounts : multiplayer::MultiplayerMapAccountSessionAdapter {
        std::shared_ptr<const multiplayer::AuthorizedMapLocations> authorize_locations(
            std::string_view, std::string_view, const multiplayer::MapLocationsRequest&,
            const multiplayer::AuthorizationHandle&) override {
            // Neither method is expected to matter: the cases stop at construction, before any
            // location is requested. The adapter exists so that a real Map service can be built
            // with no plane behind it.
            return nullptr;
        }
        bool revalidate(const multiplayer::AuthorizationHandle&) override { return false; }
    };
    auto map_service = [] {
        return std::make_shared<const multiplayer::MultiplayerMapLocationsService>(std::make_shared<NoMapAccounts>());
    };
    // The demo launch stores with only the community expeditions left, so
    // every required variant is the community policy's.
    auto community_only = [&](ConstructorArguments& a) {
        testing::add_demo_launch_stores(corpus_, a);
        // Captured variants go, and the catalogue is then filtered to match. Dropping them without
        // the filter would leave expeditions that name unavailable variants and end in another
        // sentence.
        a.expedition_variants.reset();
        std::vector<launch::CatalogExpedition> kept;
        for (const launch::CatalogExpedition& e : a.launcher_catalog->expeditions()) {
            if (a.community_reserve_policy->contains(e.connect_variant)) kept.push_back(e);
        }
        const launch::LauncherCatalog& c = *a.launcher_catalog;
        // c refers to the catalogue being replaced. The new one is complete before the assignment
        // releases the old, so build, language and options can still be read from it.
        a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(c.client_build(), c.language(), std::move(kept),
                                                                       c.loadout(), c.time_option());
    };
    struct Case {
        const char* sentence;
        std::function<void(ConstructorArguments&)> set;
        // The corpora are written while the table is being initialised, before the first case
        // runs; the set functions run later, one per case.
        fs::path corpus{};  // empty: the demo corpus
    };
    const Case cases[] = {
        {"a gameplay state provider is required", [](ConstructorArguments&) {}},
        {"gameplay state subject does not match replay contracts",
         [&](ConstructorArguments& a) { a.inventory_state = legacy_state(std::string(64, '0')); }},
        {"account gameplay state requires private account mode",
         [&](ConstructorArguments& a) { a.account_state_registry = registry_; }},
        {"successful sign-in history composition is invalid",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             // The recorder itself is valid. What fails is the pairing with a single-subject state
             // and no account service.
             a.successful_sign_in_recorder = recorder();
         }},
        {"community score projection requires a static scoring configuration",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             a.enable_community_score_projection = true;
         }},
        {"vessaline harvest reward policy requires the pinned CSS scoring policy",
         [&](ConstructorArguments& a) {
             // No scoring configuration is given at all, so there is none that could carry the CSS
             // policy.
             a.inventory_state = legacy_state(subject);
             a.vessaline_harvest_reward_policy = reward_policy();
         }},
        // The files are the demo's; the operator's pins name the other file.
        {"vessaline harvest reward policy requires the pinned static scoring configuration",
         [&](ConstructorArguments& a) {
             progression::ScoringPins pins = scoring_pins();
             // The wrong pin is the real digest of the other scoring file. It is well formed, so
             // the refusal must come from comparing it with the loaded file.
             pins.static_scoring_config_sha256 = pins.static_animal_scoring_bounds_sha256;
             rewarded(a, pins);
         }},
        {"vessaline harvest reward policy requires static animal scoring bounds",
         [&](ConstructorArguments& a) {
             rewarded(a, scoring_pins());
             // Removed after rewarded() has set it, leaving the other reward inputs in place so
             // that only the bounds are missing.
             a.animal_scoring_bounds.reset();
         }},
        {"vessaline harvest reward policy requires the pinned static animal scoring bounds",
         [&](ConstructorArguments& a) {
             progression::ScoringPins pins = scoring_pins();
             // The mirror image of the earlier swap: here the configuration's pin is right and
             // passes, and the bounds' pin names the configuration.
             pins.static_animal_scoring_bounds_sha256 = pins.static_scoring_config_sha256;
             rewarded(a, pins);
         }},
        {"vessaline harvest reward policy requires the bounded community score projection",
         [&](ConstructorArguments& a) {
             rewarded(a, scoring_pins());
             // The files and pins all agree here, so the projection switch is the only thing left
             // to refuse.
             a.enable_community_score_projection = false;
         }},
        {"trophy media requires private accounts and per-account state",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             // Accounts alone aren't enough: the state is still the single legacy one, not a
             // registry per account.
             a.account_service = service_;
             a.trophy_media_store = std::make_shared<community::TrophyMediaStore>(dir_ / "media");
         }},
        {"authentication abuse controls require private account mode",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             a.auth_abuse_control = std::make_shared<accounts::AuthenticationAbuseControl>();
         }},
        {"multiplayer runtime configuration conflicts with legacy multiplayer service injection",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.multiplayer_runtime_config = runtime_config();
             // Either of the two would supply the multiplayer service, and the application refuses
             // to choose between them.
             a.multiplayer_http = std::make_shared<testing::FakeAccountLaunchPlane>();
         }},
        {"multiplayer OAuth aliases require a multiplayer HTTP control plane",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.multiplayer_oauth = alias_registry();
         }},
        // The plane authorises through a registry of its own, not the injected one.
        {"multiplayer OAuth alias authority does not match the control plane",
         [&](ConstructorArguments& a) {
             private_mode(a);
             auto plane = std::make_shared<testing::FakeAccountLaunchPlane>();
             // Both registries are built alike, so their settings can't tell them apart. The case
             // shows that the plane must point to the very object that was injected.
             plane->aliases = planes_own_aliases.get();
             a.multiplayer_http = plane;
             a.multiplayer_oauth = alias_registry();
         }},
        {"multiplayer map locations require a multiplayer HTTP control plane",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.multiplayer_map_locations = map_service();
         }},
        // The Map service reads lobbies through no plane, so not through this one.
        {"multiplayer map locations authority does not match the control plane",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.multiplayer_http = std::make_shared<testing::FakeAccountLaunchPlane>();
             // A plane is present this time, which passes the check of the case before; the Map
             // service simply wasn't built over it.
             a.multiplayer_map_locations = map_service();
         }},
        {"multiplayer HTTP requires an account-bound session adapter",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.multiplayer_http = std::make_shared<testing::FakeAccountLaunchPlane>();
         }},
        {"multiplayer runtime requires private accounts, per-account state, a launcher catalog, and a purchase "
         "catalogue with Dedazi Rivud rules",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // The catalogue is the one this configuration fits, so the missing purchase catalogue
             // is what stops construction.
             a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(multiplayer::testing::runtime::default_catalog());
             a.multiplayer_runtime_config = runtime_config();
         }},
        // The configuration binds the selections of another catalogue.
        {"multiplayer runtime launcher binding is inconsistent",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // All the required parts are present now, purchases included. The tent catalogue
             // offers none of the selections the configuration binds.
             a.launcher_catalog = tent_catalog(1, placed);
             a.purchase_catalog = multiplayer::testing::runtime::purchases();
             a.multiplayer_runtime_config = runtime_config();
         }},
        {"gameplay unit-of-work requires per-account gameplay state",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             a.gameplay_uow_repository = std::make_shared<state::InMemoryGameplayUnitOfWorkRepository>();
         }},
        {"launcher catalog requires private account mode",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             a.launcher_catalog = tent_catalog(1, placed);
         }},
        {"launcher catalog requires per-account gameplay state",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             // The account service gets this past the private-mode check of the case above, while
             // the legacy state still isn't per account.
             a.account_service = service_;
             a.launcher_catalog = tent_catalog(1, placed);
         }},
        {"expedition variants require a launcher catalog",
         [&](ConstructorArguments& a) {
             private_mode(a);
             testing::add_demo_launch_stores(corpus_, a);
             // The stores are added together and the catalogue then taken away, so the variants
             // are left with nothing that refers to them.
             a.launcher_catalog.reset();
         }},
        {"community reserve policy requires a launcher catalog",
         [&](ConstructorArguments& a) {
             private_mode(a);
             testing::add_demo_launch_stores(corpus_, a);
             a.launcher_catalog.reset();
             // The variants must go as well: with them still present, the case above shows that
             // their sentence comes first.
             a.expedition_variants.reset();
         }},
        {"captured reserve populations require a launcher catalog",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.captured_reserve_populations = demo_populations();
         }},
        {"launcher catalog references an unavailable expedition variant",
         [&](ConstructorArguments& a) {
             private_mode(a);
             testing::add_demo_launch_stores(corpus_, a);
             // The catalogue keeps its expeditions, whose variants now have no store to come from.
             a.expedition_variants.reset();
         }},
        // A captured variant store that also offers a community variant.
        {"captured and community expedition variants overlap",
         [&](ConstructorArguments& a) {
             private_mode(a);
             testing::add_demo_launch_stores(corpus_, a);
             // Any community variant will do, so the first is taken; the demo policy must have at
             // least one.
             const std::string shared = *a.community_reserve_policy->variant_ids().begin();
             // The new store keeps the subject and the base connect digest of the old one and
             // offers the shared variant alone, so the overlap is its only oddity. The digest is
             // read from the old store before the assignment replaces it.
             a.expedition_variants = std::make_shared<const launch::ExpeditionVariantStore>(
                 subject, a.expedition_variants->base_connect_sha256(),
                 std::map<std::string, launch::ExpeditionVariantStore::Variant>{{shared, {}}});
         }},
        // The corpus captures the connect but no Application.
        {"application contract is unavailable",
         [&](ConstructorArguments& a) {
             a.account_service = service_;
             a.account_state_registry = registry_;
             community_only(a);
             // The plain corpus holds just the two identity flows, so the demo's list of reviewed
             // replays is cleared and doesn't enter into this case.
             a.reviewed_replays.reset();
         },
         plain_corpus()},
        // A community expedition without a world reserve: the community
        // binding is checked before the populations', which it also fails.
        {"community reserve launcher binding is invalid",
         [&](ConstructorArguments& a) {
             private_mode(a);
             testing::add_demo_launch_stores(corpus_, a);
             a.captured_reserve_populations = demo_populations();
             std::vector<launch::CatalogExpedition> expeditions = a.launcher_catalog->expeditions();
             // The loop walks the catalogue's own list while copies are appended to a separate
             // vector, so the append can't disturb the iteration.
             for (const launch::CatalogExpedition& e : a.launcher_catalog->expeditions()) {
                 if (!a.community_reserve_policy->contains(e.connect_variant)) continue;
                 launch::CatalogExpedition copy = e;
                 // The suffix gives the copy a spawn option id of its own, so the catalogue
                 // doesn't offer the same option twice. Only the missing reserve then sets it
                 // apart from the original.
                 copy.spawn.option_id += ".again";
                 copy.world_reserve_id.reset();
                 expeditions.push_back(copy);
                 break;
             }
             const launch::LauncherCatalog& c = *a.launcher_catalog;
             a.launcher_catalog = std::make_shared<launch::LauncherCatalog>(
                 c.client_build(), c.language(), std::move(expeditions), c.loadout(), c.time_option());
         }},
        // Communities are bound before populations are.
        {"captured reserve population launcher binding is incomplete",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // The tent is no community expedition, so the community binding passes, and its
             // absent reserve leaves the populations without a launcher entry.
             a.launcher_catalog = tent_catalog(std::nullopt, placed);
             a.captured_reserve_populations = demo_populations();
         }},
        // A corpus without the connect template hides where the identity is.
        {"private identity contract boundary is unsafe",
         [&](ConstructorArguments& a) {
             // The replay list is left out: this corpus has a single flow and none of the demo's
             // reviewed routes.
             a.account_service = service_;
             a.account_state_registry = registry_;
         },
         corpus_of("me-only", {me_template()})},
        // A pins file that lists no reviewed route refuses a corpus that holds one.
        {"community generic replay boundary is unsafe",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // emplace() makes a list that is present and empty, which isn't the same as leaving
             // the option unset.
             a.reviewed_replays.emplace();
         }},
        {"purchase catalog does not match the trusted Application contract",
         [&](ConstructorArguments& a) {
             // The state uses the plain corpus's own subject to pass the subject check. That
             // corpus has no Application response for the demo catalogue to be compared with.
             a.inventory_state = legacy_state(plain_subject());
             a.purchase_catalog = demo_store().catalog;
         },
         plain_corpus()},
        {"new-account testing policy requires accounts, state, and launcher catalog",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.new_account_testing_policy = demo_policy();
         }},
        {"native inventory definitions require the purchase catalog and new-account testing policy",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.native_definition_authority = demo_store().authority;
         }},
        {"new-account testing purchases require native inventory definitions",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // The launch stores bring the launcher catalogue that the policy needs, so the case
             // moves on to the missing native definitions.
             testing::add_demo_launch_stores(corpus_, a);
             a.new_account_testing_policy = demo_policy();
             a.purchase_catalog = demo_store().catalog;
         }},
        // The demo definitions without one of the catalogue's weapons.
        {"native inventory definition catalogue coverage is incomplete",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.launcher_catalog = tent_catalog(1, placed);
             a.new_account_testing_policy = demo_policy();
             a.purchase_catalog = demo_store().catalog;
             const store::NativeInventoryDefinitionAuthority& all = *demo_store().authority;
             std::map<std::int64_t, std::string> definitions;
             for (const std::int64_t id : all.item_ids()) {
                 // Each definition is written out again as compact JSON, the form the constructor
                 // below takes, so one entry can be left out of an otherwise equal authority.
                 definitions.emplace(id, json::to_compact_json(all.definition(json::Value(id))));
             }
             // One weapon's definition is erased while the list of weapon ids passed below still
             // names it. Both digests are kept too, so what remains to be noticed is the gap in
             // coverage.
             definitions.erase(*a.purchase_catalog->weapon_item_ids().begin());
             a.native_definition_authority = std::make_shared<const store::NativeInventoryDefinitionAuthority>(
                 all.content_sha256(), all.catalogue_sha256(), all.weapon_item_ids(), all.ammunition_item_ids(),
                 std::move(definitions));
         }},
        {"trusted Application discounts contract is unavailable",
         [&](ConstructorArguments& a) {
             // The corpus is named twice, here and as the case's corpus. corpus_of() writes it
             // once, so both calls see the same subject.
             a.inventory_state = legacy_state(ContractStore::load(store_corpus("no-discounts", {})).subject_fingerprint());
             a.purchase_catalog = store_catalog();
         },
         store_corpus("no-discounts", {})},
        {"trusted Application discounts contract is unavailable",
         [&](ConstructorArguments& a) {
             // A discounts response exists here, but its body is an object. It gets the same
             // sentence as a response that was never captured.
             a.inventory_state =
                 legacy_state(ContractStore::load(store_corpus("object-discounts", "{}")).subject_fingerprint());
             a.purchase_catalog = store_catalog();
         },
         store_corpus("object-discounts", "{}")},
        {"leaderboard composition is invalid",
         [&](ConstructorArguments& a) {
             a.account_service = service_;
             a.account_state_registry = registry_;
             // Seed and discounts pass this time. The single species row has a name and no define,
             // so no leaderboard row can be made from it.
             a.purchase_catalog = store_catalog();
         },
         store_corpus("store", "[]")},
        {"placeable catalogue requires a world-item contract",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(plain_subject());
             // The plain corpus places nothing, so the definitions have no contract to be checked
             // against.
             a.placeable_catalogue = empty_placeables();
         },
         plain_corpus()},
        {"world-item contract disagrees with the placeable catalogue",
         [&](ConstructorArguments& a) {
             a.inventory_state = legacy_state(subject);
             // The demo corpus does place items, and the one definition given covers none of them.
             a.placeable_catalogue = empty_placeables();
         }},
        // The corpus's placed items bind; a fresh account's binoculars do not.
        {"new-account world-item catalogue disagrees with the placeable catalogue",
         [&](ConstructorArguments& a) {
             private_mode(a);
             a.launcher_catalog = tent_catalog(1, placed);
             a.new_account_testing_policy = placeable_starter_policy();
             // Definitions taken from the corpus itself pass the check of the case above, so the
             // account's own starter items are reached.
             a.placeable_catalogue = corpus_placeables();
         }},
        {"account-scoped launcher spawn requires a reserve binding",
         [&](ConstructorArguments& a) {
             private_mode(a);
             // The spawn itself is the valid one; only the reserve id is absent.
             a.launcher_catalog = tent_catalog(std::nullopt, placed);
         }},
        {"account-scoped launcher spawn references an unavailable item",
         [&](ConstructorArguments& a) {
             private_mode(a);
             launch::CatalogWorldItemSpawn stranger = placed;
             // No placed item has this guid, though the item id and define are still the tent's.
             stranger.guid = 424242;
             a.launcher_catalog = tent_catalog(1, stranger);
         }},
        {"account-scoped launcher spawn item binding is inconsistent",
         [&](ConstructorArguments& a) {
             private_mode(a);
             launch::CatalogWorldItemSpawn other = placed;
             // Guid and item id still find the placed tent; the define contradicts it, so the
             // lookup succeeds and the comparison fails.
             other.define = "BEAR_BAIT_BARREL";
             a.launcher_catalog = tent_catalog(1, other);
         }},
        {"multiplayer runtime requires the complete trusted game-connect, heartbeat, HTTP, and world-item contracts",
         [&](ConstructorArguments& a) { demo_runtime(a); },
         demo_corpus_with("object-network-list", "/v1/Network/list", json::Object{})},
        // A bound selection whose stock start has no static Map row.
        {"multiplayer runtime composition is unavailable",
         [&](ConstructorArguments& a) {
             demo_runtime(a, [](json::Value& config) {
                 // demo_runtime() pins the altered document again, so the configuration loads and
                 // the bad start is only met when the runtime is composed.
                 config.at("selection_bindings").as_array().front().at("stock").at("start") = 999'999;
             });
         }},
    };
    for (const Case& c : cases) {
        // Several cases share a setup and two share a sentence, so the trace names the case in a
        // failure's output.
        SCOPED_TRACE(c.sentence);
        ConstructorArguments a;
        try {
            // Setup runs inside the try block as well. If a helper throws std::invalid_argument,
            // its text is compared with the sentence and the case fails there.
            c.set(a);
            CompatibilityApplication app(ContractStore::load(c.corpus.empty() ? corpus_.root : c.corpus),
                                         std::move(a));
            // Reached when construction succeeds. The failure is recorded and the loop goes on, so
            // one run reports every case that has changed.
            ADD_FAILURE() << c.sentence;
        } catch (const std::invalid_argument& e) {
            // The whole text is compared: a reworded sentence in the application has to be changed
            // here too.
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

// This sits outside the table because it expects ApplicationConstructionError, while the table's
// loop catches std::invalid_argument. The spawn is the demo's valid tent; the plain corpus just
// has no world items to find it in.
TEST_F(ApplicationConstruction, ACorpusWithoutWorldItemsCannotServeAccountScopedSpawns) {
    ConstructorArguments a;
    a.account_service = service_;
    a.account_state_registry = registry_;
    a.launcher_catalog = tent_catalog(1, {devdata::DEMO_PLACED_TENT_GUID, devdata::DEMO_TENT_ITEM_ID, "TENT",
                                          {0, 0, 0}, {1000, 0, 0}});
    try {
        CompatibilityApplication app(ContractStore::load(plain_corpus()), std::move(a));
        ADD_FAILURE();
    } catch (const ApplicationConstructionError& e) {
        EXPECT_STREQ(e.what(), "account-scoped launcher spawns require a world-item catalog");
    }
}

TEST_F(ApplicationConstruction, ThePlacedTentOfTheCorpusIsAnAccountScopedSpawn) {
    ConstructorArguments a;
    a.account_service = service_;
    a.account_state_registry = registry_;
    a.reviewed_replays = testing::demo_reviewed_replays(corpus_);
    a.launcher_catalog = tent_catalog(1, {devdata::DEMO_PLACED_TENT_GUID, devdata::DEMO_TENT_ITEM_ID, "TENT",
                                          {0, 0, 0}, {1000, 0, 0}});
    // The counterpart of the refused spawns in the table: the same tent, with a reserve id and an
    // unaltered define, constructs. It guards against those cases failing for a reason they share.
    EXPECT_NO_THROW(CompatibilityApplication(contracts(), std::move(a)));
}

// The purchase catalogue's derived objects exist exactly when it does; the
// demo catalogue names its species, so the leaderboard is built too.
TEST_F(ApplicationConstruction, DerivedObjectsFollowThePurchaseCatalogue) {
    // Both settings run the same assertions. Without the catalogue the derived parts must be
    // absent, so a part that is built regardless fails the first round.
    for (const bool with_catalogue : {false, true}) {
        ConstructorArguments a;
        a.account_service = service_;
        a.account_state_registry = registry_;
        a.reviewed_replays = testing::demo_reviewed_replays(corpus_);
        if (with_catalogue) a.purchase_catalog = demo_store().catalog;
        const CompatibilityApplication app(contracts(), std::move(a));
        // The parts are a reference into app, which has to outlive its use below.
        const ConstructedParts& parts = app.constructed();
        EXPECT_EQ(parts.merged_application.has_value(), with_catalogue);
        EXPECT_EQ(parts.discounts != nullptr, with_catalogue);
        EXPECT_EQ(parts.leaderboards != nullptr, with_catalogue);
        EXPECT_EQ(parts.catalogue_weapon_ids.has_value(), with_catalogue);
        // These two don't depend on the purchase catalogue, so they are expected in both rounds.
        EXPECT_TRUE(parts.world_item_catalog);
        EXPECT_TRUE(parts.diagnostics);
    }
}

// An empty key is no key: the signer takes fresh random bytes, so a token
// never verifies under the empty key (a given key is the control).
TEST_F(ApplicationConstruction, AnEmptyJwtKeyActsAsAbsent) {
    const std::string KEY = "construction-jwt-key-0123456789abcdef";
    for (const std::string& key : {std::string(), KEY}) {
        SCOPED_TRACE(key.empty() ? "empty key" : "given key");
        ConstructorArguments a;
        a.jwt_key = key;
        a.inventory_state = legacy_state(contracts().subject_fingerprint());
        const CompatibilityApplication app(contracts(), std::move(a));
        const Response r = app.handle("POST", "game.brackmoor.test", "/v1/user/jwt", {}, "anything");
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string token = json::parse(r.body).at("token").as_string();
        // The signature follows the last dot and covers everything before it. For "h.p.s" the cut
        // is 3: the signed text is "h.p" and the signature "s".
        const std::size_t cut = token.rfind('.');
        ASSERT_NE(cut, std::string::npos);
        // The test signs the same text itself with HMAC-SHA256 and compares the encoded results,
        // so it needs no verifier from the server.
        const bool verifies_under_key =
            base64url(crypto::hmac_sha256(key, token.substr(0, cut))) == token.substr(cut + 1);
        // The round with KEY has to match. Without it, a slip in the recomputation above would
        // make the other round pass for the wrong reason.
        EXPECT_EQ(verifies_under_key, !key.empty());
    }
}

// Both mounts follow one rule: null is refused and leaves the slot free, the first valid object
// takes it, and any later one is refused. The order of the calls below is therefore part of the
// test.
TEST_F(ApplicationConstruction, MountsAreOnceOnly) {
    ConstructorArguments a;
    a.account_service = service_;
    a.account_state_registry = registry_;
    a.reviewed_replays = testing::demo_reviewed_replays(corpus_);
    CompatibilityApplication app(contracts(), std::move(a));
    struct NoAdmin : AdminApplication {
        // The administrator application is only mounted here and no request is sent, so it can
        // decline every path.
        bool handles(std::string_view) override { return false; }
        Response handle(std::string_view, std::string_view, std::string_view, const HeaderList&, std::string_view,
                        const RequestTransportContext*) override {
            return {};
        }
    };
    // Takes the mount as a function so that the call happens inside the try block, and records a
    // failure when it returns normally.
    auto expect_refusal = [](const std::function<void()>& mount, const char* sentence) {
        try {
            mount();
            ADD_FAILURE() << sentence;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), sentence);
        }
    };
    expect_refusal([&] { app.mount_admin_application(nullptr); }, "administrator application is invalid");
    // This succeeds after the null attempt, which shows that a refused mount doesn't use up the
    // slot.
    app.mount_admin_application(std::make_shared<NoAdmin>());
    expect_refusal([&] { app.mount_admin_application(std::make_shared<NoAdmin>()); },
                   "administrator application is already mounted");

    expect_refusal([&] { app.mount_successful_sign_in_recorder(nullptr); }, "successful sign-in history is invalid");
    app.mount_successful_sign_in_recorder(recorder());
    // recorder() returns a new object each time, so the refusal is about the slot being taken and
    // not about mounting the same recorder again.
    expect_refusal([&] { app.mount_successful_sign_in_recorder(recorder()); },
                   "successful sign-in history is already mounted");

    ConstructorArguments legacy;
    legacy.inventory_state = legacy_state(contracts().subject_fingerprint());
    CompatibilityApplication legacy_app(contracts(), std::move(legacy));
    // The recorder is valid and the slot is free, so the mode alone refuses it. The table holds
    // the same rule for a recorder given at construction, under a different sentence.
    expect_refusal([&] { legacy_app.mount_successful_sign_in_recorder(recorder()); },
                   "successful sign-in history requires private accounts");
}

}  // namespace
}  // namespace brackmoor::server
