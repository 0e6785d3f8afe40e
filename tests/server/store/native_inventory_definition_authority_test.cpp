/*
 * Checks the loader that turns a JSON authority document, a SHA-256 pin, the purchase catalog and
 * the raw seed text into native item definitions, or refuses with an exact message. Content cases
 * start from authority(), change the tree, let finish() fill in the definition digests and
 * serialise it, and pass the bytes to load_bytes(). That order lets a changed definition reach the
 * check it is aimed at instead of failing as a digest mismatch. The last test calls the loader
 * directly to vary path, pin and seed separately. refusal() yields the exception text, or
 * "accepted" when nothing is thrown.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/store/purchase_catalog.hpp"
#include "server/store/store_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using brackmoor::testing::FileSet;
using brackmoor::testing::refusal;
using brackmoor::testing::STORE_SEED;
using brackmoor::testing::store_seed;
using brackmoor::testing::upper_sha;

using Edit = std::function<void(json::Value&)>;

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and authority(), load_bytes() and the last test all work against the same catalog.
const PurchaseCatalog& catalog() {
    static const PurchaseCatalog c = PurchaseCatalog::from_seed(store_seed());
    return c;
}

// Weapon 12 (derived), ammunition 15 and 40 (current connect inventory).
json::Value authority() {
    const PurchaseCatalog& c = catalog();
    json::Array rows;
    // The position in this list is the row index used by the refusal table: 0 is weapon 12, 1 is
    // ammunition 15 and 2 is ammunition 40.
    for (const std::int64_t id : {12, 15, 40}) {
        // Starting from the catalog's own connect info makes the shared fields agree with the
        // catalog, so a refusal case has to introduce its own disagreement.
        json::Value definition = c.connect_info(id);
        if (id == 12) {
            // The flag has to be a boolean: the refusal table puts the number 0 here and expects
            // the weapon ABI message.
            definition.as_object().insert_or_assign("usesCombinationSlots", false);
        } else {
            // Ammunition needs these as integers. Dropping velocity_falloff or setting
            // wounding_factor to 1.5 is refused, while an unknown extra key is accepted here,
            // though not on a weapon.
            definition.as_object().insert_or_assign("wounding_factor", 100);
            definition.as_object().insert_or_assign("velocity_falloff", 5);
            definition.as_object().insert_or_assign("penetration_factor", 50);
        }
        // source_id must lead to an entry in the sources list below that fits the row; pointing
        // item 15 at derived.weapons makes the row invalid. definition_sha256 is computed by
        // finish(), once the edits to the definition have been made.
        json::Object row{{"item_id", id},
                         {"item_kind", id == 12 ? "weapon" : "ammunition"},
                         {"source_id", id == 12 ? "derived.weapons" : "connect:current"},
                         {"definition", definition},
                         {"source_kind", id == 12 ? "catalogue-derived-weapon-abi" : "current-connect-inventory"},
                         {"definition_sha256", ""}};
        // The presence of the key is what counts: the derived weapon row is refused without it,
        // and a current-inventory row is refused with it, even when its value is null.
        if (id == 12) row.insert_or_assign("derivation", json::Object{{"steps", json::Array{"connect info"}}});
        rows.push_back(std::move(row));
    }
    // Size and hash are taken over the seed text as it stands, not over the parsed JSON, so the
    // binding holds for one exact byte sequence.
    const std::string seed = STORE_SEED;
    // The totals have to agree with the rows: 1 weapon + 2 ammunition = 3 definitions, and by
    // origin 1 derived + 2 current + 0 archived = 3. Adding an item above means updating these
    // counts and the matching id-list hash together.
    return json::Object{
        {"schema", "brackmoor-veltane-native-inventory-definition-authority/v1"},
        {"catalogue", json::Object{{"bytes", static_cast<std::int64_t>(seed.size())},
                                   {"sha256", upper_sha(seed)},
                                   {"weapon_item_ids_sha256", id_list_sha256({12})},
                                   {"compatible_ammunition_item_ids_sha256", id_list_sha256({15, 40})}}},
        {"coverage", json::Object{{"weapon_count", 1},
                                  {"ammunition_count", 2},
                                  {"definition_count", 3},
                                  {"catalogue_derived_weapon_count", 1},
                                  {"current_connect_inventory_count", 2},
                                  {"archived_connect_inventory_count", 0},
                                  {"catalogue_derived_weapon_item_ids", json::Array{12}},
                                  {"installed_static_catalogue_merge_count", 0}}},
        {"sources", json::Array{json::Object{{"source_id", "connect:current"},
                                             {"source_kind", "current-connect-inventory"},
                                             {"captured", "2026-01-01"}},
                                json::Object{{"source_id", "derived.weapons"},
                                             {"source_kind", "catalogue-derived-weapon-abi"}}}},
        {"definitions", std::move(rows)}};
}

// Definition digests follow the definitions unless an edit runs after.
std::string finish(json::Value document, const Edit& after = [](json::Value&) {}) {
    for (json::Value& row : document.at("definitions").as_array()) {
        // A row that an edit has left without an object as its definition is passed over, so the
        // loader gets to refuse it instead of this helper failing first.
        if (row.is_object() && row.find("definition") && row.at("definition").is_object()) {
            // Hashed from the digest form of the definition, not from the document text returned
            // below, so the layout of the file has no influence on this value.
            row.at("definition_sha256") = upper_sha(json::to_digest_json(row.at("definition")));
        }
    }
    // Runs after the loop so that a deliberately wrong digest survives; the same change made
    // earlier would be overwritten.
    after(document);
    return json::to_document_json(document);
}

// Pins the file by the hash of the very bytes it writes, so the pin always matches and a refusal
// has to come from the content or the seed.
NativeInventoryDefinitionAuthority load_bytes(const FileSet& files, const std::string& bytes,
                                              std::string_view seed = STORE_SEED) {
    return load_native_inventory_definition_authority(files.write("native.json", bytes), upper_sha(bytes), catalog(),
                                                      seed);
}

TEST(NativeInventoryDefinitionAuthority, LoadsAndHandsOutFreshDefinitions) {
    FileSet files;
    const std::string bytes = finish(authority());
    const NativeInventoryDefinitionAuthority a = load_bytes(files, bytes);
    EXPECT_EQ(a.item_ids(), (std::set<std::int64_t>{12, 15, 40}));
    EXPECT_EQ(a.weapon_item_ids(), (std::set<std::int64_t>{12}));
    EXPECT_EQ(a.ammunition_item_ids(), (std::set<std::int64_t>{15, 40}));
    EXPECT_EQ(a.content_sha256(), upper_sha(bytes));
    EXPECT_EQ(a.catalogue_sha256(), upper_sha(STORE_SEED));
    // An id may be a number or text with spaces around it; both forms reach the same definition.
    json::Value first = a.definition(12);
    json::Value second = a.definition(" 12 ");
    EXPECT_EQ(first, second);
    // The change stays in this value: the next lookup still returns the stored name, so a caller
    // can edit what it receives without altering the authority.
    first.at("name") = "changed";
    EXPECT_EQ(a.definition(12).at("name"), json::Value("Fusil à verrou"));
    EXPECT_EQ(a.definition(15).at("units"), json::Value(20));
    EXPECT_TRUE(a.contains("40"));
    // A boolean is not read as the number 1. contains() answers false for it, while definition()
    // throws, with another message than for 60, which is a well-formed id that is absent.
    EXPECT_FALSE(a.contains(true));
    EXPECT_FALSE(a.contains(60));
    EXPECT_EQ(refusal<NativeInventoryDefinitionAuthorityError>([&] { a.definition(60); }),
              "native inventory definition 60 is unavailable");
    EXPECT_EQ(refusal<NativeInventoryDefinitionAuthorityError>([&] { a.definition(true); }),
              "native inventory definition item id is invalid");
}

// The messages also fix the order of the checks. Dropping the last row makes the counts wrong too,
// yet incomplete catalogue coverage is what gets reported, and 65 copies of one source fail on
// shape before their shared source_id is noticed.
TEST(NativeInventoryDefinitionAuthority, ContentRefusals) {
    // The edit keeps the two pointers and parses the text when it runs, so both strings must still
    // exist by then. Literals do; the array of 100,000 zeros is held in a static string for the
    // same reason.
    auto definition = [](std::size_t row, const char* key, const char* value) {
        return Edit([=](json::Value& d) {
            d.at("definitions").at(row).at("definition").as_object().insert_or_assign(key, json::parse(value));
        });
    };
    // Rows must be strictly ascending by id. Swapping rows 1 and 2 gives 12, 40, 15 and copying
    // row 1 over row 2 gives 12, 15, 15, and both are refused.
    const char* invalid_row = "native inventory definition row is invalid";
    // Forbidden key names are matched regardless of case and at depth, as with Email inside an
    // array in a nested object. The search has to cover derivations and sources too, where
    // Hostname and user_id are placed.
    const char* not_neutral = "native inventory definition authority is not identity-neutral";
    const struct {
        // Applied before finish(), so the digest is taken over the edited definition and still
        // matches.
        Edit edit;
        // Applied after finish(), for the digest field itself: a lower-cased digest makes the row
        // invalid, whereas 64 letters A are well formed and fail as a mismatch.
        Edit after;
        // "accepted" marks an edit the loader must tolerate. fitItems may list more than the
        // catalog's compatible items, as in [15, 40, 60, 99], but [15] lacks 40 and is refused.
        const char* message;
    } cases[] = {
        {definition(0, "units", "10"), {}, "native weapon definition ABI is invalid"},
        {definition(0, "extra", "1"), {}, "native weapon definition ABI is invalid"},
        {definition(0, "usesCombinationSlots", "0"), {}, "native weapon definition ABI is invalid"},
        {definition(1, "extra", "1"), {}, "accepted"},
        {definition(1, "units", "19"), {}, "native ammunition definition ABI is invalid"},
        {definition(1, "wounding_factor", "1.5"), {}, "native ammunition definition ABI is invalid"},
        {[](json::Value& d) { d.at("definitions").at(1).at("definition").as_object().erase("velocity_falloff"); }, {},
         "native ammunition definition ABI is invalid"},
        {definition(1, "meta", R"({"deep": [{"Email": "x"}]})"), {}, not_neutral},
        {definition(1, "meta", R"({"ACCESS_TOKEN": 1})"), {}, not_neutral},
        {[](json::Value& d) { d.at("definitions").at(0).at("derivation") = json::parse(R"({"Hostname": 1})"); }, {},
         not_neutral},
        {[](json::Value& d) { d.at("sources").at(0).as_object().insert_or_assign("user_id", 1); }, {}, not_neutral},
        {definition(1, "meta", [] {
             static const std::string big = "[" + [] {
                 std::string s;
                 for (int i = 0; i < 100'000; ++i) s += i ? ",0" : "0";
                 return s;
             }() + "]";
             return big.c_str();
         }()),
         {}, "native inventory definition authority is too complex"},
        {definition(0, "define", R"("RIFLE_B")"), {}, "native inventory definition does not match the purchase catalog"},
        {definition(0, "allowedSlots", "[1, 0, 2]"), {}, "native inventory definition does not match the purchase catalog"},
        {definition(0, "cat", "1.0"), {}, "native inventory definition does not match the purchase catalog"},
        {definition(0, "allowedCombinationSlots", "[4, 4]"), {},
         "native inventory definition slots or compatibility are invalid"},
        {definition(0, "fitItems", "[15]"), {}, "native inventory definition compatibility does not match the catalog"},
        {definition(0, "fitItems", "[15, 40, 60, 99]"), {}, "accepted"},
        {definition(0, "image", "null"), {}, "native inventory definition text fields are invalid"},
        {definition(0, "variationName", "7"), {}, "native inventory definition text fields are invalid"},
        {[](json::Value& d) { d.at("definitions").at(1).at("item_kind") = "weapon"; }, {},
         "native inventory definition item kind does not match"},
        {[](json::Value& d) { std::swap(d.at("definitions").at(1), d.at("definitions").at(2)); }, {}, invalid_row},
        {[](json::Value& d) { d.at("definitions").at(2) = d.at("definitions").at(1); }, {}, invalid_row},
        {[](json::Value& d) { d.at("definitions").at(0).as_object().erase("derivation"); }, {}, invalid_row},
        {[](json::Value& d) { d.at("definitions").at(1).as_object().insert_or_assign("derivation", nullptr); }, {},
         invalid_row},
        {[](json::Value& d) { d.at("definitions").at(1).at("source_id") = "derived.weapons"; }, {}, invalid_row},
        {[](json::Value& d) { d.at("definitions").at(1).at("item_id") = 60; }, {}, invalid_row},
        {{}, [](json::Value& d) {
             std::string& digest = d.at("definitions").at(1).at("definition_sha256").as_string();
             digest = brackmoor::ascii::to_lower(digest);
         },
         invalid_row},
        {{}, [](json::Value& d) { d.at("definitions").at(1).at("definition_sha256") = std::string(64, 'A'); },
         "native inventory definition digest does not match"},
        {[](json::Value& d) { d.at("definitions").as_array().pop_back(); }, {},
         "native inventory definition catalogue coverage is incomplete"},
        {[](json::Value& d) { d.at("coverage").at("ammunition_count") = 3; }, {},
         "native inventory definition coverage does not match"},
        {[](json::Value& d) { d.at("coverage").at("catalogue_derived_weapon_item_ids") = json::Array{}; }, {},
         "native inventory definition coverage does not match"},
        {[](json::Value& d) { d.at("sources").at(0).at("source_id") = "Connect"; }, {},
         "native inventory definition source is invalid"},
        {[](json::Value& d) { d.at("sources").at(1).at("source_id") = "connect:current"; }, {},
         "native inventory definition source is invalid"},
        {[](json::Value& d) { d.at("sources").at(1).at("source_kind") = "guess"; }, {},
         "native inventory definition source is invalid"},
        {[](json::Value& d) { d.at("catalogue").at("weapon_item_ids_sha256") = id_list_sha256({12, 15}); }, {},
         "native inventory definition catalogue item binding does not match"},
        {[](json::Value& d) { d.at("catalogue").at("compatible_ammunition_item_ids_sha256") = id_list_sha256({15}); },
         {}, "native inventory definition catalogue item binding does not match"},
        {[](json::Value& d) { d.at("catalogue").at("weapon_item_ids_sha256") = std::string(64, 'a'); }, {},
         "native inventory definition catalogue binding does not match"},
        {[](json::Value& d) { d.at("catalogue").at("bytes") = 1; }, {},
         "native inventory definition catalogue binding does not match"},
        {[](json::Value& d) { d.as_object().insert_or_assign("extra", 1); }, {},
         "native inventory definition authority has an unsupported shape"},
        {[](json::Value& d) { d.at("definitions") = json::Array{}; }, {},
         "native inventory definition authority has an unsupported shape"},
        {[](json::Value& d) { d.at("sources") = json::Array(65, d.at("sources").at(0)); }, {},
         "native inventory definition authority has an unsupported shape"},
        {[](json::Value& d) { d.at("coverage").as_object().erase("weapon_count"); }, {},
         "native inventory definition authority has an unsupported shape"},
    };
    for (const auto& c : cases) {
        FileSet files;
        json::Value document = authority();
        if (c.edit) c.edit(document);
        // Calling an empty std::function throws std::bad_function_call, and finish() calls its
        // argument unconditionally. A case without a later edit therefore has to use the default,
        // which does nothing.
        const std::string bytes = c.after ? finish(std::move(document), c.after) : finish(std::move(document));
        EXPECT_EQ(refusal<NativeInventoryDefinitionAuthorityError>([&] { load_bytes(files, bytes); }), c.message);
    }
}

TEST(NativeInventoryDefinitionAuthority, PinReadAndSeedRefusals) {
    FileSet files;
    const std::string bytes = finish(authority());
    const auto path = files.write("native.json", bytes);
    // Unlike load_bytes(), this takes the pin from the caller, so a pin can disagree with the
    // file.
    auto attempt = [&](const std::filesystem::path& p, const std::string& pin, std::string_view seed) {
        return refusal<NativeInventoryDefinitionAuthorityError>(
            [&] { load_native_inventory_definition_authority(p, pin, catalog(), seed); });
    };
    EXPECT_EQ(attempt(path, upper_sha(bytes), STORE_SEED), "accepted");
    // Equivalent JSON one byte away from the pinned bytes.
    const auto spaced = files.write("spaced.json", bytes + " ");
    EXPECT_EQ(attempt(spaced, upper_sha(bytes), STORE_SEED), "native inventory definition activation is not authorized");
    // The pin must be upper-case hex. The right hash in lower case is refused as malformed, not as
    // unauthorized.
    EXPECT_EQ(attempt(path, brackmoor::ascii::to_lower(upper_sha(bytes)), STORE_SEED),
              "native inventory definition activation pin is invalid");
    EXPECT_EQ(attempt(path, upper_sha(bytes), ""), "native inventory definition purchase catalog bytes are unavailable");
    // The same seed re-encoded is another seed.
    EXPECT_EQ(attempt(path, upper_sha(bytes), json::to_answer_json(store_seed())),
              "native inventory definition catalogue binding does not match");
    const auto link = files / "link.json";
    // The link leads to the bytes that were accepted above, so the refusal is about the link
    // itself.
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(attempt(link, upper_sha(bytes), STORE_SEED), "native inventory definition authority is unavailable");
    // 4,194,305 is 4 * 1,048,576 + 1, one byte over 4 MiB. The pin matches and the text is not
    // JSON, so the "unavailable" message shows that the size is checked before parsing.
    const std::string oversize(4'194'305, ' ');
    EXPECT_EQ(attempt(files.write("big.json", oversize), upper_sha(oversize), STORE_SEED),
              "native inventory definition authority is unavailable");
    // Each text is pinned by its own hash so that it reaches the parser. A repeated key is refused
    // even with equal values, as are NaN, a cut-off object and a lone UTF-8 lead byte (0xC3).
    for (const char* text : {R"({"a": 1, "a": 1})", "[NaN]", "{", "\"\xc3\""}) {
        EXPECT_EQ(attempt(files.write("bad.json", text), upper_sha(text), STORE_SEED),
                  "native inventory definition authority is invalid JSON");
    }
}

}  // namespace
