// The demo corpus written once per test process, a mutable copy of its
// captured responses, and the demo testing policy loaded and bound over it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "devdata/testing_policy_demo.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/contracts.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_grant_seed.hpp"
#include "server/launch/testing_policy_binding.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::launch::testing_support {

// The map keys built below from a HostRole use these default hosts, so they match only routes
// captured under the same host names.
inline const FirstPartyHosts& hosts() { return FirstPartyHosts::defaults(); }

// Holds its own copy of every response in a store, keyed by method, host and path. A test can edit
// or erase responses here and pass the object on as CapturedResponses, while the shared store
// stays as it was.
class MapResponses final : public CapturedResponses {
public:
    explicit MapResponses(const ContractStore& store) {
        for (const ContractKey& key : store.routes()) {
            // The keys come from the store's own route list, so the lookup is expected to succeed,
            // and its result is used without a null check.
            const ContractResponse* r = store.find(key);
            map_[{key.method, key.host, key.path}] = CapturedResponse{r->status, r->body};
        }
    }
    std::optional<CapturedResponse> find(std::string_view method, std::string_view host,
                                         std::string_view path) const override {
        const auto it = map_.find({std::string(method), std::string(host), std::string(path)});
        if (it == map_.end()) return std::nullopt;
        // Hands out a copy, so a response fetched earlier does not follow later edits made through
        // body().
        return it->second;
    }
    // The namespace must be written out: inside the class, plain hosts() would find this member
    // and call itself without end.
    const FirstPartyHosts& hosts() const override { return testing_support::hosts(); }

    // Gives direct access to the stored text for editing. at() throws std::out_of_range when the
    // route does not exist or was erased, so a mistyped path fails the test instead of creating an
    // empty entry.
    std::string& body(std::string_view method, HostRole role, std::string_view path) {
        return map_.at({std::string(method), hosts().host(role), std::string(path)}).body;
    }
    // Parses a new value on each call. Changes to it have no effect on the stored body until they
    // are passed to set_json.
    json::Value json(std::string_view method, HostRole role, std::string_view path) {
        return json::parse(body(method, role, path));
    }
    // Replaces the body of an existing route and leaves its status alone; it cannot add a route,
    // because body() throws for an unknown one.
    void set_json(std::string_view method, HostRole role, std::string_view path, const json::Value& value) {
        body(method, role, path) = json::to_answer_json(value);
    }
    // Erasing a route that is not there does nothing. Afterwards find returns an empty optional
    // for it, while body() throws.
    void erase(std::string_view method, HostRole role, std::string_view path) {
        map_.erase({std::string(method), hosts().host(role), std::string(path)});
    }
    // The captured connect, Me/me and Me/poll.
    std::string& connect() { return body("POST", HostRole::game_server, CONNECT_PATH); }
    std::string& me() { return body("POST", HostRole::api, ME_PATH); }
    std::string& poll() { return body("POST", HostRole::api, POLL_PATH); }

private:
    std::map<std::tuple<std::string, std::string, std::string>, CapturedResponse> map_;
};

// The order of the members matters: they are built from top to bottom, and the store, catalogue
// and pins are read from the corpus that is written under dir. Being first, dir is also destroyed
// last.
struct DemoWorld {
    brackmoor::testing::TempDir dir;
    devdata::DemoCorpus corpus;
    ContractStore store;
    LauncherCatalog catalog;
    json::Value pins;

    DemoWorld()
        : corpus(devdata::write_demo_corpus(dir / "demo")),
          store(ContractStore::load(corpus.root)),
          catalog(load_launcher_catalog(corpus.catalogues / "launcher-catalog.v3.json")),
          pins(json::parse(brackmoor::testing::read_guarded_bytes(corpus.catalogues / "pins.json"))) {}

    std::filesystem::path policy_path() const { return corpus.catalogues / std::string(devdata::DEMO_TESTING_POLICY_FILE); }
    std::string pin(std::string_view name) const { return pins.at(name).as_string(); }
    TestingPolicyBindOptions options() const {
        // The two pins are positional, the web GUI bundle before the inventory catalogue, and both
        // are strings, so the compiler would not notice a swap.
        return {app::private_identity_projection_ops(hosts()),
                {pin(devdata::WEBGUI_BUNDLE_PIN), pin(devdata::INVENTORY_CATALOGUE_PIN)}};
    }
    // Loads the policy file again on each call and gives the caller a separate value.
    NewAccountTestingPolicy policy() const {
        return load_new_account_testing_policy(policy_path(), pin(devdata::TESTING_POLICY_PIN));
    }
};

inline const DemoWorld& world() {
    // Built on first use and then shared by the whole process, so the corpus is written only once.
    // It is const: tests that need altered responses take a MapResponses copy of the store.
    static const DemoWorld w;
    return w;
}

inline const BoundNewAccountTestingPolicy& demo_bound() {
    // The initialiser calls world(), so the world is complete before this object is and, as
    // statics are destroyed in reverse order, outlives it.
    static const BoundNewAccountTestingPolicy bound = [] {
        // Exists only while the lambda runs, so the bound policy must not keep a reference to it.
        MapResponses contracts(world().store);
        return world().policy().bind(contracts, world().catalog, world().options());
    }();
    return bound;
}

// A policy document naming a catalogue digest.
inline json::Value policy_document(const std::string& catalogue_sha256, std::string policy_id = "testing.demo-v1") {
    // Only the policy id and the catalogue digest vary; the status and the grants are fixed, so
    // two documents with the same arguments are equal.
    return json::Object{
        {"schema", testing_policy::SCHEMA},
        {"policy_id", std::move(policy_id)},
        {"status", "testing_enabled"},
        {"catalogue", json::Object{{"digest_format", "sha256-canonical-json-v1"}, {"content_sha256", catalogue_sha256}}},
        {"grants", json::Object{{"reserves", "all_global_launcher_reserves"},
                                {"licenses", "all_spawn_license_flags"},
                                {"equipment", "canonical_starter_kit_only_v1"},
                                {"counted_units", "hunt_start_compatible_ammo_floor_30_v1"},
                                {"instances_per_definition", 1},
                                {"initial_slot", "canonical_starter_slots_v2"},
                                {"starter_carry", "canonical_starter_kit_v2"},
                                {"world_items", "none"},
                                {"dogs", "none"},
                                {"vessaline_account_values",
                                 "zero_account_values_except_default_stock_appearance_v1"}}},
    };
}

// A policy in memory naming the given catalogue digest.
inline NewAccountTestingPolicy policy_naming(const std::string& catalogue_sha256,
                                             std::string policy_id = "testing.demo-v1") {
    // The document must be built before the constructor call below, which moves policy_id away.
    // The digest and the canonical text are both taken from this one document, so they agree with
    // each other.
    const json::Value doc = policy_document(catalogue_sha256, policy_id);
    return NewAccountTestingPolicy(std::move(policy_id), testing_policy_digest(doc), catalogue_sha256,
                                   testing_policy_canonical_json(doc));
}

// Binds a policy written for exactly these contracts and catalogue.
inline BoundNewAccountTestingPolicy bind_matching(const CapturedResponses& contracts, const LauncherCatalog& catalog,
                                                  const TestingPolicyBindOptions& options) {
    // The digest is computed from the very arguments that are then bound, so a test can edit a
    // response first and still have a policy that names the edited catalogue.
    return policy_naming(testing_catalogue_sha256(contracts, catalog)).bind(contracts, catalog, options);
}

// The bound record's fields, for variations of one record.
inline BoundNewAccountTestingPolicy::Fields fields_of(const BoundNewAccountTestingPolicy& b) {
    // Everything is read from the record except hosts, which is the default set. Designated
    // initialisers must follow the order in which Fields declares its members, so a reordering
    // there has to be repeated here.
    return {.policy = b.policy(),
            .catalogue_sha256 = b.catalogue_sha256(),
            .previous_reference = b.previous_reference(),
            .previous_catalogue_sha256 = b.previous_catalogue_sha256(),
            .superseded_reference = b.superseded_reference(),
            .superseded_catalogue_sha256 = b.superseded_catalogue_sha256(),
            .inventory_info_json = b.inventory_info_json(),
            .forbidden_guids = b.forbidden_guids(),
            .spawn_license_slots = b.spawn_license_slots(),
            .active_service_names = b.active_service_names(),
            .starter_slots = b.starter_slots(),
            .previous_starter_slots = b.previous_starter_slots(),
            .reserve_count = b.reserve_count(),
            .native_profile_preflight = b.native_profile_preflight(),
            .hosts = hosts()};
}

// Both ids are 32 lowercase hex digits, and the second is the first reversed. Paired digits add up
// to 15, so the two differ in every position.
inline const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
inline const std::string OTHER_ACCOUNT = "fedcba9876543210fedcba9876543210";

// The message of the exception the call throws as E, or "" when it returns.
template <class E, class F>
std::string refusal(F&& f) {
    // Only E and types derived from it are caught; another exception passes through to the test.
    // Comparing the result with a non-empty sentence therefore also fails when nothing was thrown.
    try {
        f();
    } catch (const E& error) {
        return error.what();
    }
    return "";
}

}  // namespace brackmoor::server::launch::testing_support
