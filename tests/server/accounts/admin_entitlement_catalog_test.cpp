/*
 * Tests the admin entitlement catalogue, an overlay file that adds items to a base catalogue.
 * Loading takes a path, a pinned SHA-256 and the base catalogue's bytes; it checks the file, the
 * pin, the JSON and then the overlay's shape and its binding to those bytes. Merging is a second
 * step that takes the parsed base, compares the entitlements with its rows and appends the added
 * ones. Most tests start from one valid overlay, change a single thing and compare the refusal's
 * exact message, so a refusal for another reason does not pass.
 */
#include "server/accounts/admin_entitlement_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = brackmoor::json;
namespace crypto = brackmoor::crypto;
using brackmoor::server::accounts::AdminEntitlementCatalog;
using brackmoor::server::accounts::AdminEntitlementCatalogError;
using brackmoor::server::accounts::load_admin_entitlement_catalog;
using brackmoor::testing::refusal;
using brackmoor::testing::TempDir;
using brackmoor::testing::upper_sha;

// Two of the four rows are usable, with ids 7 and 12; the others, a text id and a bare string, are
// there to show that a merge carries odd rows along. The binding covers these exact bytes, line
// break included.
const std::string SEED = R"({"items": [{"id": 7, "define": "CAP_GOLD"}, {"id": "x", "define": "NO_ID"}, "text",
  {"id": 12, "define": "RIFLE"}], "bundles": []})";

// A valid overlay with both kinds of entry. Item 7 has a null catalogue_item and so refers to a
// row the base already has; item 9 brings its own row, whose id and define must repeat those of
// the entry.
json::Value overlay() {
    return json::Object{
        {"schema", "brackmoor-veltane-admin-entitlement-catalog/v1"},
        {"base_catalogue",
         json::Object{{"bytes", static_cast<std::int64_t>(SEED.size())}, {"sha256", upper_sha(SEED)}}},
        {"entitlements",
         json::Array{json::Object{{"item_id", 7}, {"define", "CAP_GOLD"}, {"catalogue_item", nullptr}},
                     json::Object{{"item_id", 9},
                                  {"define", "HAT_SUMMER"},
                                  {"catalogue_item", json::parse(R"({"name": "Chapeau d'été", "id": 9, "define": "HAT_SUMMER"})")}}}}};
}

// The directory must be declared before the path, since members are initialized in order and the
// path is built from it.
struct Fixture {
    TempDir dir;
    std::filesystem::path path = dir / "admin.json";

    // Replaces the file and returns the digest to pin. The stream is a temporary, closed at the
    // end of its statement, so the bytes are in the file before a caller loads it.
    std::string write(std::string_view bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return upper_sha(bytes);
    }
    // Pins whatever it has just written, so an edited document passes the digest check and is
    // refused for its content.
    AdminEntitlementCatalog load(const json::Value& document, std::string_view seed = SEED) {
        const std::string pin = write(json::to_document_json(document));
        return load_admin_entitlement_catalog(path, pin, seed);
    }
};

TEST(AdminEntitlementCatalog, LoadsAndMergesAfterTheBaseRows) {
    Fixture f;
    const AdminEntitlementCatalog catalog = f.load(overlay());
    EXPECT_EQ(catalog.item_ids(), (std::set<std::int64_t>{7, 9}));
    // Only item 9 counts as added; item 7 merely names a base row.
    EXPECT_EQ(catalog.added_item_ids(), (std::set<std::int64_t>{9}));
    EXPECT_EQ(catalog.entitlement_defines().at(9), "HAT_SUMMER");
    EXPECT_EQ(catalog.base_catalogue_sha256(), upper_sha(SEED));
    // Canonical text: sorted keys, no white space, non-ASCII as itself.
    EXPECT_EQ(catalog.added_rows().at(0), R"({"define":"HAT_SUMMER","id":9,"name":"Chapeau d'été"})");

    const json::Value seed = json::parse(SEED);
    const json::Value merged = catalog.merge_seed(seed);
    EXPECT_EQ(seed, json::parse(SEED));  // unchanged
    const json::Array& items = merged.at("items").as_array();
    // Four base rows and the one added: 4 + 1 = 5.
    ASSERT_EQ(items.size(), 5U);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i], seed.at("items").at(i));  // every row kept, in order
    EXPECT_EQ(items[4].at("id"), json::Value(9));
    EXPECT_EQ(merged.at("bundles"), json::Value(json::Array{}));
}

TEST(AdminEntitlementCatalog, LoadingRefusals) {
    using Edit = std::function<void(json::Value&)>;
    auto entries = [](std::initializer_list<std::int64_t> ids) {
        return Edit([ids](json::Value& o) {
            json::Array list;
            for (const std::int64_t id : ids) {
                list.push_back(json::Object{{"item_id", id}, {"define", "D"}, {"catalogue_item", nullptr}});
            }
            o.at("entitlements") = std::move(list);
        });
    };
    // Each edit breaks one rule of the valid overlay. Among the edge values are 2147483648, one
    // past the largest signed 32-bit number, a define of 129 characters and one with letters
    // outside ASCII. Ids must also rise strictly, so both 7, 7 and 9, 7 are refused.
    const struct {
        Edit edit;
        const char* message;
    } cases[] = {
        {[](json::Value& o) { o.at("schema") = "brackmoor-veltane-admin-entitlement-catalog/v2"; },
         "admin entitlement catalogue schema is invalid"},
        {[](json::Value& o) { o.as_object().insert_or_assign("extra", 1); },
         "admin entitlement catalogue schema is invalid"},
        {[](json::Value& o) { o.at("base_catalogue").as_object().insert_or_assign("x", 1); },
         "admin entitlement base binding is invalid"},
        // A seed one byte longer than the one given.
        {[](json::Value& o) { o.at("base_catalogue").at("bytes") = static_cast<std::int64_t>(SEED.size() + 1); },
         "admin entitlement base binding does not match"},
        {[](json::Value& o) { o.at("base_catalogue").at("sha256") = crypto::sha256_hex(SEED, crypto::HexCase::lower); },
         "admin entitlement base binding does not match"},
        {entries({}), "admin entitlement catalogue entries are invalid"},
        {[](json::Value& o) {
             json::Array list;
             // The ids run from 0 to 256 without a repeat, so order and duplicates are fine and
             // the number of entries, 257, is what gets refused.
             for (std::int64_t i = 0; i < 257; ++i) {
                 list.push_back(json::Object{{"item_id", i}, {"define", "D"}, {"catalogue_item", nullptr}});
             }
             o.at("entitlements") = std::move(list);
         },
         "admin entitlement catalogue entries are invalid"},
        {entries({7, 7}), "admin entitlement identity is invalid"},
        {entries({9, 7}), "admin entitlement identity is invalid"},
        {entries({2147483648}), "admin entitlement identity is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(0).at("item_id") = true; }, "admin entitlement identity is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(0).at("define") = ""; }, "admin entitlement identity is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(0).at("define") = "CAP_ÉTÉ"; },
         "admin entitlement identity is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(0).at("define") = std::string(129, 'D'); },
         "admin entitlement identity is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(0).as_object().erase("catalogue_item"); },
         "admin entitlement catalogue entry is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(1).at("catalogue_item").at("id") = 10; },
         "admin entitlement added item is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(1).at("catalogue_item").at("define") = "HAT"; },
         "admin entitlement added item is invalid"},
        {[](json::Value& o) { o.at("entitlements").at(1).at("catalogue_item") = json::Array{}; },
         "admin entitlement added item is invalid"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Built anew for each case so that one edit does not carry over into the next.
        json::Value document = overlay();
        c.edit(document);
        EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { f.load(document); }), c.message);
    }
    Fixture f;
    // The control case: the unedited overlay loads, so the refusals above come from the edits. The
    // helper gives "accepted" when nothing is thrown.
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>(
                  [&] { f.load(json::Value(json::Object(overlay().as_object())), SEED); }),
              "accepted");
    json::Value ascending = overlay();
    // Both entries get the define "D", which is neither unique nor the base row's "CAP_GOLD", and
    // item 9 is not in the base at all. Loading accepts this, since entries are held against the
    // base rows only when merging.
    entries({7, 9})(ascending);
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { f.load(ascending); }), "accepted");
}

TEST(AdminEntitlementCatalog, FileAndPinRefusals) {
    Fixture f;
    const std::string good = json::to_document_json(overlay());
    const std::string pin = f.write(good);
    auto load = [&](const std::filesystem::path& path, const std::string& p, std::string_view seed) {
        return refusal<AdminEntitlementCatalogError>([&] { load_admin_entitlement_catalog(path, p, seed); });
    };
    EXPECT_EQ(load(f.path, pin, SEED), "accepted");
    // This is the right digest in lower case. The pin must be upper-case hex, so it is refused for
    // its form and not reported as a mismatch.
    EXPECT_EQ(load(f.path, crypto::sha256_hex(good, crypto::HexCase::lower), SEED),
              "admin entitlement catalogue SHA-256 is invalid");
    EXPECT_EQ(load(f.path, pin, ""), "admin entitlement base catalogue bytes are invalid");
    EXPECT_EQ(load(f.path, std::string(64, '0'), SEED), "admin entitlement catalogue SHA-256 does not match");
    // A link to a valid file, a FIFO, a missing file and one byte too many.
    const auto link = f.dir / "link.json";
    // The target is the file that was just accepted with this pin, which leaves the link itself as
    // the reason for refusal.
    std::filesystem::create_symlink(f.path, link);
    EXPECT_EQ(load(link, pin, SEED), "admin entitlement catalogue is unavailable or unsafe");
    const auto fifo = f.dir / "fifo.json";
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did so
    // would hang here. The assertion matters because a FIFO that was never made would give the
    // same message as a missing file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load(fifo, pin, SEED), "admin entitlement catalogue is unavailable or unsafe");
    EXPECT_EQ(load(f.dir / "absent.json", pin, SEED), "admin entitlement catalogue is unavailable or unsafe");
    // One byte more than 512 KiB (524,288). Its own digest is pinned, so the size is what fails.
    const std::string oversize(524'289, ' ');
    EXPECT_EQ(load(f.path, f.write(oversize), SEED), "admin entitlement catalogue is unavailable or unsafe");
    // Each text is pinned by its own digest and so gets as far as the parser. Duplicate keys are
    // found in nested objects too, 1e999 is well-formed JSON but too large for a double, and the
    // byte 0xFF never occurs in UTF-8.
    const struct {
        std::string bytes;
        const char* message;
    } texts[] = {
        {R"({"schema": 1, "schema": 2})", "admin entitlement catalogue contains a duplicate key"},
        {R"({"a": {"b": 1, "b": 2}})", "admin entitlement catalogue contains a duplicate key"},
        {R"({"schema": NaN})", "admin entitlement catalogue contains a non-finite number"},
        {R"({"schema": -Infinity})", "admin entitlement catalogue contains a non-finite number"},
        {R"({"schema": 1e999})", "admin entitlement catalogue contains a non-finite number"},
        {"{\"schema\": \"\xff\"}", "admin entitlement catalogue is not strict JSON"},
        {R"({"schema": )", "admin entitlement catalogue is not strict JSON"},
        {"[]", "admin entitlement catalogue root is invalid"},
    };
    for (const auto& t : texts) EXPECT_EQ(load(f.path, f.write(t.bytes), SEED), t.message) << t.bytes;
}

TEST(AdminEntitlementCatalog, MergeRefusals) {
    Fixture f;
    // Loads although item 5 is absent from the seed; merging refuses it.
    json::Value absent = overlay();
    // The entry keeps its null catalogue_item and so still claims that the base has the row. 5
    // also stays below 9, which keeps the ids in order.
    absent.at("entitlements").at(0).at("item_id") = 5;
    const AdminEntitlementCatalog missing = f.load(absent);
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { missing.merge_seed(json::parse(SEED)); }),
              "admin entitlement identity does not match the base catalogue");
    // A define that differs from the seed row's.
    json::Value renamed = overlay();
    // Loading lets this through because the define is well formed; only the merge sees that row 7
    // says "CAP_GOLD".
    renamed.at("entitlements").at(0).at("define") = "CAP_SILVER";
    const AdminEntitlementCatalog wrong_define = f.load(renamed);
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { wrong_define.merge_seed(json::parse(SEED)); }),
              "admin entitlement identity does not match the base catalogue");
    // An added row that the seed already has, even identical, is refused.
    json::Value replacing = overlay();
    // Item 12 is already a base row. An entry for it would have to leave catalogue_item null, as
    // the one for item 7 does.
    replacing.at("entitlements") = json::Array{
        json::Object{{"item_id", 12}, {"define", "RIFLE"}, {"catalogue_item", json::Object{{"id", 12}, {"define", "RIFLE"}}}}};
    const AdminEntitlementCatalog replaces = f.load(replacing);
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { replaces.merge_seed(json::parse(SEED)); }),
              "admin entitlement catalogue replaces a base item");

    // From here the overlay is valid and the base document is at fault. merge_seed is handed
    // parsed JSON, so it checks the structure again for itself.
    const AdminEntitlementCatalog catalog = f.load(overlay());
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { catalog.merge_seed(json::Array{}); }),
              "admin entitlement base catalogue is invalid");
    // An empty list of items and a missing one get the same answer.
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { catalog.merge_seed(json::parse(R"({"items": []})")); }),
              "admin entitlement base catalogue has no items");
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] { catalog.merge_seed(json::parse(R"({"bundles": []})")); }),
              "admin entitlement base catalogue has no items");
    EXPECT_EQ(refusal<AdminEntitlementCatalogError>([&] {
                  // The second row has no define, yet it counts as a duplicate: the id alone
                  // decides.
                  catalog.merge_seed(json::parse(R"({"items": [{"id": 7, "define": "CAP_GOLD"}, {"id": 7}]})"));
              }),
              "admin entitlement base catalogue has duplicate items");
}

}  // namespace
