/*
 * Loads the optional JSON catalogues of an operator's folder into the constructor arguments and
 * checks them against a pins file of SHA-256 digests. compose_catalogues chooses between a whole
 * folder and a lone launcher catalogue, then runs the compose steps in dependency order over one
 * Folder, which resolves names, looks up pins and hashes files. Results gather in a Composed and
 * reach the arguments only after every step has succeeded, so a refusal leaves the arguments as
 * they were. A refusal carries the name of the file or pin ahead of its reason.
 */
#include "server/composition/catalogue_composition.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "server/accounts/admin_entitlement_catalog.hpp"
#include "server/app/app.hpp"
#include "server/app/contracts.hpp"
#include "server/app/private_identity.hpp"
#include "server/app/replay_safety.hpp"
#include "server/app/testing_policy_contracts.hpp"
#include "server/composition/composition.hpp"
#include "server/launch/captured_reserve_populations.hpp"
#include "server/launch/community_reserve_policy.hpp"
#include "server/launch/expedition_variants.hpp"
#include "shared/launch_catalog/launcher_catalog.hpp"
#include "server/launch/new_account_testing_policy.hpp"
#include "server/launch/testing_policy_binding.hpp"
#include "server/store/placeable_catalogue.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/store_bundle_overlay.hpp"

namespace brackmoor::server::composition {

namespace fs = std::filesystem;

namespace {

// Upper bounds for guarded reads, so an oversized file is refused and not taken into memory: 1u <<
// 20 is 1,048,576 bytes for the pins, and 64u << 20 is 67,108,864 bytes for a file hashed here.
constexpr std::size_t MAX_PINS_BYTES = 1u << 20;
// The files this composition hashes itself (those whose loader takes no
// pin, and the seed it decodes).
constexpr std::size_t MAX_HASHED_FILE_BYTES = 64u << 20;

// Joins the two parts with a colon, as in "seed.json: pin is missing". Being noreturn, it lets
// callers such as loading() end in a refusal without a return value.
[[noreturn]] void refuse(std::string_view name, std::string_view sentence) {
    throw CompositionError(std::string(name) + ": " + std::string(sentence));
}

// A loader's own refusal, after the file's name.
template <class F>
auto loading(std::string_view name, F&& load) {
    // A CompositionError already starts with a name, so it passes through unchanged; the general
    // handler would put a second name in front. That is why the specific catch stands first.
    try {
        return load();
    } catch (const CompositionError&) {
        throw;
    } catch (const std::exception& error) {
        refuse(name, error.what());
    }
}

// A pin's key that names a file: a relative path inside the folder.
bool names_file(const std::string& key) {
    // False covers two cases: a key that is just a label for a digest, and a .json key with an
    // unacceptable path. pins() tells them apart by testing the suffix again.
    if (!key.ends_with(".json")) return false;
    const fs::path path(key);
    // A backslash is refused outright because on POSIX systems it is an ordinary character, so the
    // component check below would see "a\..\b.json" as one harmless-looking name.
    if (path.is_absolute() || key.find('\\') != std::string::npos) return false;
    // "sub/x.json" passes, while "../x.json" and "sub/./x.json" do not.
    for (const fs::path& part : path) {
        if (part == ".." || part == "." || part.empty()) return false;
    }
    return true;
}

// The operator's folder and its pins file, read once when first needed.
class Folder {
public:
    Folder(fs::path dir, fs::path pins_file, bool pins_required)
        : dir_(std::move(dir)), pins_file_(std::move(pins_file)), pins_required_(pins_required) {
        // Reads the pins at once when they are required, so a missing or malformed pins file is
        // refused before a catalogue is opened. Otherwise the first lookup reads them.
        if (pins_required) pins();
    }

    fs::path path(std::string_view name) const { return dir_ / std::string(name); }
    // A name counts as present even as a link or a folder: its loader then
    // refuses it rather than the feature silently going missing.
    bool present(std::string_view name) const { return fs::exists(fs::symlink_status(path(name))); }

    std::optional<std::string> listed(std::string_view name) {
        // An unlisted name is an ordinary answer here, not an error. as_string() can rely on its
        // type because pins() has already refused a document with a value that is not a string.
        const json::Value* value = pins().find(name);
        if (value == nullptr) return std::nullopt;
        return value->as_string();
    }
    std::string pin(std::string_view name) {
        std::optional<std::string> value = listed(name);
        if (!value) refuse(name, "pin is missing");
        return std::move(*value);
    }
    // The bytes of a file this composition hashes itself, checked against
    // the pin when `required` or when the pins list it.
    std::string hashed(std::string_view name, bool required, std::string_view mismatch) {
        // With `required` an unlisted name is refused before the file is read; without it an
        // unlisted file is returned unchecked.
        const std::optional<std::string> expected = required ? pin(name) : listed(name);
        std::string bytes =
            loading(name, [&] { return files::read_guarded(path(name), {.max_bytes = MAX_HASHED_FILE_BYTES}).bytes; });
        // The computed digest is written in upper-case hex, so the pin has to be written that way
        // as well.
        if (expected && !crypto::constant_time_equal(crypto::sha256_hex(bytes, crypto::HexCase::upper), *expected)) {
            refuse(name, mismatch);
        }
        // Returns the very bytes that were hashed. Callers that parse them avoid a second read,
        // between which the file could have changed.
        return bytes;
    }
    // Every pin that names a file names one that is there.
    void require_pinned_files() {
        // Covers only keys that name files. Digest labels without a .json suffix are checked by
        // the compose steps that use them.
        for (const auto& [key, value] : pins()) {
            if (names_file(key) && !fs::exists(fs::symlink_status(dir_ / key))) refuse(key, "pin has no file");
        }
    }

private:
    const json::Object& pins() {
        // The first successful read is kept, including the empty set that stands for an absent
        // optional file, so all later lookups see the same pins.
        if (pins_) return *pins_;
        const std::string name = pins_file_.filename().string();
        // Beside a lone launcher catalogue the pins file is optional.
        if (!pins_required_ && !fs::exists(fs::symlink_status(pins_file_))) return pins_.emplace();
        std::string bytes;
        try {
            bytes = files::read_guarded(pins_file_, {.max_bytes = MAX_PINS_BYTES}).bytes;
        } catch (const std::exception&) {
            refuse(name, "pins are unavailable");
        }
        json::Value document;
        try {
            document = json::parse(bytes);
        } catch (const std::exception&) {
            refuse(name, "pins are invalid");
        }
        if (!document.is_object()) refuse(name, "pins are invalid");
        // One bad entry refuses the whole file: a value that is not a string, or a .json key that
        // leaves the folder, such as "../x.json".
        for (const auto& [key, value] : document.as_object()) {
            if (!value.is_string()) refuse(name, "pins are invalid");
            if (key.ends_with(".json") && !names_file(key)) refuse(name, "pins are invalid");
        }
        // Stored only after the whole document has passed, so pins_ does not hold a half-checked
        // set.
        pins_ = std::move(document.as_object());
        return *pins_;
    }

    fs::path dir_;
    fs::path pins_file_;
    bool pins_required_;
    std::optional<json::Object> pins_;
};

// Everything composed, held until all of it has loaded.
struct Composed {
    // Empty handles mean that the feature was not configured. The testing policy and the native
    // definitions also read fields that earlier steps have filled here.
    std::shared_ptr<const launch::LauncherCatalog> launcher_catalog;
    std::shared_ptr<const launch::ExpeditionVariantStore> expedition_variants;
    std::shared_ptr<const launch::CapturedReservePopulationStore> captured_reserve_populations;
    std::shared_ptr<const launch::CommunityReservePolicyStore> community_reserve_policy;
    std::shared_ptr<const launch::BoundNewAccountTestingPolicy> new_account_testing_policy;
    std::shared_ptr<const store::PurchaseCatalog> purchase_catalog;
    std::shared_ptr<const store::NativeInventoryDefinitionAuthority> native_definition_authority;
    std::shared_ptr<const store::PlaceableCatalogue> placeable_catalogue;
    std::optional<ReviewedReplayPins> reviewed_replays;
};

// The launcher catalogue comes first, then each store whose file is present. Stores that are
// absent are skipped and leave their handle null.
void compose_launch_stores(Folder& folder, const fs::path& catalog_file, Composed& c) {
    const std::string catalog_name = catalog_file.filename().string();
    if (folder.listed(catalog_name)) {
        folder.hashed(catalog_name, true, "launcher catalog does not match its pin");
    }
    c.launcher_catalog = loading(catalog_name, [&] {
        return std::make_shared<const launch::LauncherCatalog>(launch::load_launcher_catalog(catalog_file));
    });
    if (folder.present(EXPEDITION_VARIANTS_FILE)) {
        // Bound by the digests it carries; checked here too when pinned.
        folder.hashed(EXPEDITION_VARIANTS_FILE, false, "expedition variants do not match their pin");
        c.expedition_variants = loading(EXPEDITION_VARIANTS_FILE, [&] {
            return std::make_shared<const launch::ExpeditionVariantStore>(
                launch::load_expedition_variants(folder.path(EXPEDITION_VARIANTS_FILE)));
        });
    }
    if (folder.present(CAPTURED_POPULATIONS_FILE)) {
        // Unlike the expedition variants, this file must have a pin, because its loader takes the
        // digest and does the check. Fetching the pin outside loading() makes a missing one a
        // plain refusal under the file's name.
        const std::string pin = folder.pin(CAPTURED_POPULATIONS_FILE);
        c.captured_reserve_populations = loading(CAPTURED_POPULATIONS_FILE, [&] {
            return std::make_shared<const launch::CapturedReservePopulationStore>(
                launch::load_captured_reserve_populations(folder.path(CAPTURED_POPULATIONS_FILE), pin));
        });
    }
    if (folder.present(COMMUNITY_POLICY_FILE)) {
        // The policy can only be loaded against the lodge evidence, so a policy without it is
        // refused under the name of the evidence file. Evidence without a policy is left unread by
        // this step.
        if (!folder.present(LODGE_EVIDENCE_FILE)) refuse(LODGE_EVIDENCE_FILE, "file is unavailable");
        const std::string evidence_pin = folder.pin(LODGE_EVIDENCE_FILE);
        const launch::LodgeDirectionEvidence evidence = loading(LODGE_EVIDENCE_FILE, [&] {
            return launch::load_lodge_direction_evidence(folder.path(LODGE_EVIDENCE_FILE), evidence_pin);
        });
        const std::string policy_pin = folder.pin(COMMUNITY_POLICY_FILE);
        c.community_reserve_policy = loading(COMMUNITY_POLICY_FILE, [&] {
            return std::make_shared<const launch::CommunityReservePolicyStore>(
                launch::load_community_reserve_test_policy(folder.path(COMMUNITY_POLICY_FILE), policy_pin, evidence));
        });
    }
}

void compose_testing_policy(Folder& folder, const ContractStore& contracts, Composed& c) {
    if (!folder.present(TESTING_POLICY_FILE)) {
        // With no policy file, a pin left over from one suggests a file that went missing, so it
        // is refused and the feature is not silently turned off. These keys are looked up one by
        // one because they are digest labels.
        for (const char* name : {TESTING_POLICY_PIN, WEBGUI_BUNDLE_PIN, INVENTORY_CATALOGUE_PIN}) {
            if (folder.listed(name)) refuse(name, "pin has no file");
        }
        return;
    }
    // Binding needs the loaded launcher catalogue, so this step has to run after
    // compose_launch_stores.
    if (!c.launcher_catalog) refuse(TESTING_POLICY_FILE, "new-account testing policy requires a launcher catalog");
    const std::string activation = folder.pin(TESTING_POLICY_PIN);
    // Both digests are fetched before the policy is loaded, so a missing one is refused under its
    // own name. The lambda below moves this value away and may therefore run only once.
    launch::PreflightEvidence evidence{folder.pin(WEBGUI_BUNDLE_PIN), folder.pin(INVENTORY_CATALOGUE_PIN)};
    c.new_account_testing_policy = loading(TESTING_POLICY_FILE, [&] {
        const launch::NewAccountTestingPolicy policy =
            launch::load_new_account_testing_policy(folder.path(TESTING_POLICY_FILE), activation);
        const app::ContractStoreResponses responses(contracts);
        const launch::TestingPolicyBindOptions options{app::private_identity_projection_ops(contracts.hosts()),
                                                       std::move(evidence)};
        // What is kept is the policy bound to the contracts and the launcher catalogue; the
        // unbound one ends with the lambda.
        return std::make_shared<const launch::BoundNewAccountTestingPolicy>(
            policy.bind(responses, *c.launcher_catalog, options));
    });
}

void compose_purchases(Folder& folder, Composed& c) {
    const bool seed = folder.present(CATALOGUE_SEED_FILE);
    // These three files are loaded against the seed, so finding one without the seed is refused
    // and not ignored.
    for (const char* name : {ADMIN_ENTITLEMENTS_FILE, STORE_BUNDLE_OVERLAY_FILE, NATIVE_DEFINITIONS_FILE}) {
        if (!seed && folder.present(name)) refuse(name, "catalogue seed is unavailable");
    }
    if (!seed) return;
    // The raw bytes are kept next to the parsed document because the three dependent loaders take
    // them too. All of them thus work from the same single read of the seed.
    const std::string bytes = folder.hashed(CATALOGUE_SEED_FILE, true, "catalogue seed does not match its pin");
    const json::Value document = loading(CATALOGUE_SEED_FILE, [&] { return json::parse(bytes); });
    std::optional<accounts::AdminEntitlementCatalog> admin;
    if (folder.present(ADMIN_ENTITLEMENTS_FILE)) {
        const std::string pin = folder.pin(ADMIN_ENTITLEMENTS_FILE);
        admin = loading(ADMIN_ENTITLEMENTS_FILE, [&] {
            return accounts::load_admin_entitlement_catalog(folder.path(ADMIN_ENTITLEMENTS_FILE), pin, bytes);
        });
    }
    std::optional<store::StoreBundleOverlay> overlay;
    if (folder.present(STORE_BUNDLE_OVERLAY_FILE)) {
        const std::string pin = folder.pin(STORE_BUNDLE_OVERLAY_FILE);
        overlay = loading(STORE_BUNDLE_OVERLAY_FILE, [&] {
            return store::load_store_bundle_overlay(folder.path(STORE_BUNDLE_OVERLAY_FILE), pin, bytes);
        });
    }
    c.purchase_catalog = loading(CATALOGUE_SEED_FILE, [&] {
        // The entitlements and the overlay are optional, and a null pointer stands for an absent
        // one.
        return std::make_shared<const store::PurchaseCatalog>(
            store::PurchaseCatalog::from_seed(document, admin ? &*admin : nullptr, overlay ? &*overlay : nullptr));
    });
    // Comes after the purchase catalogue because the loader takes it by reference as well as the
    // seed bytes.
    if (folder.present(NATIVE_DEFINITIONS_FILE)) {
        const std::string pin = folder.pin(NATIVE_DEFINITIONS_FILE);
        c.native_definition_authority = loading(NATIVE_DEFINITIONS_FILE, [&] {
            return std::make_shared<const store::NativeInventoryDefinitionAuthority>(
                store::load_native_inventory_definition_authority(folder.path(NATIVE_DEFINITIONS_FILE), pin,
                                                                  *c.purchase_catalog, bytes));
        });
    }
}

// The three source files are all or nothing. If only the locale file is present, the first loop
// finds it and the second refuses the inventory file, which is the first one missing. With none
// present the feature is off, provided no catalogue pin is left over.
void compose_placeables(Folder& folder, Composed& c) {
    const char* const sources[] = {PLACEABLE_INVENTORY_FILE, PLACEABLE_LOCALE_FILE, PLACEABLE_APPLICATION_FILE};
    bool any = false;
    for (const char* name : sources)
        any = any || folder.present(name);
    if (!any) {
        if (folder.listed(PLACEABLE_CATALOGUE_PIN)) refuse(PLACEABLE_CATALOGUE_PIN, "pin has no file");
        return;
    }
    for (const char* name : sources) {
        if (!folder.present(name)) refuse(name, "file is unavailable");
    }
    store::PlaceableCatalogueSources s;
    s.inventory_path = folder.path(PLACEABLE_INVENTORY_FILE);
    s.inventory_sha256 = folder.pin(PLACEABLE_INVENTORY_FILE);
    s.locale_path = folder.path(PLACEABLE_LOCALE_FILE);
    s.locale_sha256 = folder.pin(PLACEABLE_LOCALE_FILE);
    s.application_path = folder.path(PLACEABLE_APPLICATION_FILE);
    s.application_sha256 = folder.pin(PLACEABLE_APPLICATION_FILE);
    // This pin belongs to the catalogue built from the three sources, not to a file, so it is
    // handed to the loader as the expected result.
    s.expected_catalogue_sha256 = folder.pin(PLACEABLE_CATALOGUE_PIN);
    // The three sources load in one call, so a loader's error is reported under the inventory
    // file's name whichever source caused it.
    c.placeable_catalogue = loading(PLACEABLE_INVENTORY_FILE, [&] {
        return std::make_shared<const store::PlaceableCatalogue>(store::load_placeable_catalogue(s));
    });
}

void compose_reviewed_replays(Folder& folder, Composed& c) {
    if (!folder.present(REVIEWED_REPLAYS_FILE)) return;
    const std::string bytes = folder.hashed(REVIEWED_REPLAYS_FILE, true, "reviewed replay pins do not match their pin");
    // The size limit is tested after the pin, so a file that fails both is reported as a pin
    // mismatch.
    if (bytes.size() > MAX_REVIEWED_REPLAYS_BYTES) refuse(REVIEWED_REPLAYS_FILE, "reviewed replay pins are invalid");
    c.reviewed_replays = loading(REVIEWED_REPLAYS_FILE, [&] { return ReviewedReplayPins::parse(bytes); });
}

}  // namespace

// Returns the reference of the bound testing policy, or nothing when none was composed. With
// neither a folder nor a launcher catalogue it returns early and leaves the arguments untouched.
std::optional<state::AccountSeedPolicyReference> compose_catalogues(const CatalogueOptions& options,
                                                                    const ContractStore& contracts,
                                                                    ConstructorArguments& arguments) {
    if (options.catalogues.empty() && !options.pins.empty()) {
        throw CompositionError("a pins file requires a catalogues folder");
    }
    if (options.catalogues.empty() && options.launcher_catalog.empty()) return std::nullopt;

    Composed c;
    if (options.catalogues.empty()) {
        // The launcher catalogue alone: the launch stores and reviewed
        // replays beside it, under the pins file there.
        const fs::path catalog_file = fs::absolute(options.launcher_catalog);
        // The last argument makes the pins file optional, so files without a mandatory pin can
        // load with no pins file at all. The testing policy, purchases and placeables are not
        // looked for in this mode.
        Folder folder(catalog_file.parent_path(), catalog_file.parent_path() / PINS_FILE, false);
        compose_launch_stores(folder, catalog_file, c);
        compose_reviewed_replays(folder, c);
    } else {
        const fs::path dir = fs::absolute(options.catalogues);
        if (!fs::is_directory(dir)) throw CompositionError("catalogues folder is unavailable");
        Folder folder(dir, options.pins.empty() ? dir / PINS_FILE : fs::absolute(options.pins), true);
        // Checked before any catalogue is loaded, so a file that was pinned but has disappeared
        // stops the composition and does not just turn its feature off.
        folder.require_pinned_files();
        std::optional<fs::path> catalog_file;
        // An explicit path wins over the folder's own file. Otherwise the first name in
        // LAUNCHER_CATALOG_FILES that is present is taken and the rest are not looked at.
        if (!options.launcher_catalog.empty()) {
            catalog_file = fs::absolute(options.launcher_catalog);
        } else {
            for (const char* name : LAUNCHER_CATALOG_FILES) {
                if (folder.present(name)) {
                    catalog_file = folder.path(name);
                    break;
                }
            }
        }
        if (catalog_file) {
            compose_launch_stores(folder, *catalog_file, c);
        } else {
            // Launch stores are loaded only along with a launcher catalogue, so one found without
            // it is refused and not skipped.
            for (const char* name : {EXPEDITION_VARIANTS_FILE, CAPTURED_POPULATIONS_FILE, COMMUNITY_POLICY_FILE}) {
                if (folder.present(name)) refuse(name, "launch store requires a launcher catalog");
            }
        }
        // Follows the launch stores because it reads c.launcher_catalog, which is null when no
        // catalogue was found.
        compose_testing_policy(folder, contracts, c);
        compose_purchases(folder, c);
        compose_placeables(folder, c);
        compose_reviewed_replays(folder, c);
    }

    // From here on nothing is loaded. Each field is overwritten even when its feature is absent,
    // so a value set earlier by the caller is replaced by an empty one.
    arguments.launcher_catalog = std::move(c.launcher_catalog);
    arguments.expedition_variants = std::move(c.expedition_variants);
    arguments.captured_reserve_populations = std::move(c.captured_reserve_populations);
    arguments.community_reserve_policy = std::move(c.community_reserve_policy);
    // Copied and not moved like its neighbours, because the return below still reads the policy
    // from c.
    arguments.new_account_testing_policy = c.new_account_testing_policy;
    arguments.purchase_catalog = std::move(c.purchase_catalog);
    arguments.native_definition_authority = std::move(c.native_definition_authority);
    arguments.placeable_catalogue = std::move(c.placeable_catalogue);
    arguments.reviewed_replays = std::move(c.reviewed_replays);
    if (!c.new_account_testing_policy) return std::nullopt;
    return c.new_account_testing_policy->reference();
}

}  // namespace brackmoor::server::composition
