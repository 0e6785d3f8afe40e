/*
 * Loads bundle overlay documents from files and merges them into a store seed, checking both the
 * merged result and the exact sentence of each refusal. overlay() builds a document that loads;
 * most tests change one detail of it and pass it through load and load_text, which write the file
 * and pin its digest. An overlay is bound to the exact bytes of a seed, so SEED_BYTES serves both
 * as the recorded binding and as the default seed. Loading checks the document and that binding,
 * and merge_seed then checks the entries against the seed's own rows. PurchaseCatalog::from_seed
 * runs the same merge when it is given an overlay.
 */
#include "server/store/store_bundle_overlay.hpp"

#include <gtest/gtest.h>

#include <functional>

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

// Has static lifetime because load_text's default argument is a string_view onto it. overlay()
// records its length and digest, so both must come from this one string or the base binding would
// not match.
const std::string SEED_BYTES = STORE_SEED;

// Builds a row that satisfies the 30-percent rule for the given value, because the price is
// computed from it: 1000 gives 700 and 995 gives 697. Tests that want a bad row change a member
// afterwards.
json::Value clothing_row(std::int64_t id, const char* define, std::int64_t value) {
    return json::Object{{"id", id},
                        {"define", define},
                        {"name", "Bundle"},
                        {"items", json::Array{70, 71}},
                        {"value", value},
                        {"price", thirty_percent_bundle_price(value)},
                        {"discount", json::Object{{"discount", 0.3}}},
                        {"vessalineCategory", "clothing"},
                        {"image", "bundle.png"}};
}

// Holds one entry of each kind. Bundle 501 names the define it expects in the seed and so replaces
// that row; bundle 600 has a null base_define and so is an addition. The price override repeats
// the seed's define and both old prices of item 74 as its identity. Bundle ids must stay in
// ascending order, or loading refuses the document.
json::Value overlay() {
    return json::Object{
        {"schema", "brackmoor-veltane-store-bundle-overlay/v2"},
        {"base_catalogue",
         json::Object{{"bytes", static_cast<std::int64_t>(SEED_BYTES.size())}, {"sha256", upper_sha(SEED_BYTES)}}},
        {"item_price_overrides", json::Array{json::Object{{"item_id", 74},
                                                          {"base_define", "CAP"},
                                                          {"base_price", 0},
                                                          {"base_silver_price", 0},
                                                          {"price", 300},
                                                          {"silver_price", 30}}}},
        {"bundles", json::Array{json::Object{{"bundle_id", 501}, {"base_define", "CLOTHING"},
                                             {"catalogue_bundle", clothing_row(501, "CLOTHING", 1000)}},
                                json::Object{{"bundle_id", 600}, {"base_define", nullptr},
                                             {"catalogue_bundle", clothing_row(600, "ADDED", 995)}}}}};
}

// The pin is computed from the same bytes that are written, so the digest check passes and the
// test reaches the check it is about. Raw text is accepted, which allows input that is not valid
// JSON.
StoreBundleOverlay load_text(const FileSet& files, const std::string& bytes, std::string_view seed = SEED_BYTES) {
    return load_store_bundle_overlay(files.write("overlay.json", bytes), upper_sha(bytes), seed);
}

// Number forms survive this round trip: a base_price of 0.0 is still told apart from 0 when the
// file is read back, and one of the loading refusals depends on that.
StoreBundleOverlay load(const FileSet& files, const json::Value& document) {
    return load_text(files, json::to_document_json(document));
}

// Follows one accepted overlay through load, merge and catalogue. Item index 11 is item 74, the
// cap, and bundle index 1 is bundle 501.
TEST(StoreBundleOverlay, MergesPricesReplacementsAndAdditionsOnACopy) {
    FileSet files;
    const StoreBundleOverlay o = load(files, overlay());
    EXPECT_EQ(o.bundle_ids(), (std::set<std::int64_t>{501, 600}));
    EXPECT_EQ(o.base_catalogue_sha256(), upper_sha(SEED_BYTES));
    // Compared below with a freshly parsed seed, which shows that merge_seed returned a new
    // document and left its argument alone.
    const json::Value seed = store_seed();
    const json::Value merged = o.merge_seed(seed);
    EXPECT_EQ(seed, store_seed());
    EXPECT_EQ(merged.at("items").at(11).at("price"), json::Value(300));  // 0.0 matched the base price 0
    EXPECT_EQ(merged.at("items").at(11).at("silver_price"), json::Value(30));
    EXPECT_EQ(merged.at("items").at(11).at("define"), json::Value("CAP"));
    EXPECT_EQ(merged.at("items").as_array().size(), seed.at("items").as_array().size());
    const json::Array& bundles = merged.at("bundles").as_array();
    // One more than the seed: 501 takes the place of an existing row and only 600 adds one.
    ASSERT_EQ(bundles.size(), seed.at("bundles").as_array().size() + 1);
    EXPECT_EQ(bundles[1], clothing_row(501, "CLOTHING", 1000));  // replaced in place
    EXPECT_EQ(bundles.back(), clothing_row(600, "ADDED", 995));  // appended
    EXPECT_EQ(merged.at("species"), seed.at("species"));

    // Takes the unmerged seed, because from_seed applies the overlay itself. The prices below are
    // therefore the overlay's: 700 for 501 and 697 for 600.
    const PurchaseCatalog catalog = PurchaseCatalog::from_seed(seed, nullptr, &o);
    EXPECT_EQ(catalog.bundle(501).price, 700.0);
    EXPECT_EQ(catalog.bundle(600).price, 697.0);
    EXPECT_EQ(catalog.price_for(74, "silver"), 30.0);
    // The captured seed still passes beside the merged document.
    EXPECT_NO_THROW(catalog.validate_application_document(seed));
    EXPECT_NO_THROW(catalog.validate_application_document(merged));
    // The overlay changed prices and bundles, so the digest after the merge must differ from the
    // one taken before it.
    EXPECT_NE(catalog.application_binding_sha256(), catalog.pre_merge_application_binding_sha256());
}

// Prices are whole numbers, and an exact half rounds up: 70 percent of 995 is 696.5, which gives
// 697, while 999 gives 699.3 and so 699. Zero stays zero, and such a bundle still loads.
TEST(StoreBundleOverlay, ThirtyPercentPrices) {
    const struct {
        std::int64_t value;
        std::int64_t price;
    } cases[] = {{1000, 700}, {995, 697}, {999, 699}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(thirty_percent_bundle_price(c.value), c.price);
        // Tries the computed price and one more. The first must load and the second must not, so
        // the loader demands the exact price and allows no tolerance. Value and price are both
        // set, since the rule links them.
        for (const std::int64_t price : {c.price, c.price + 1}) {
            FileSet files;
            json::Value document = overlay();
            json::Value& row = document.at("bundles").at(1).at("catalogue_bundle");
            row.at("value") = c.value;
            row.at("price") = price;
            EXPECT_EQ(refusal<StoreBundleOverlayError>([&] { load(files, document); }),
                      price == c.price ? "accepted" : "store bundle overlay catalogue row is not a 30-percent clothing bundle")
                << c.value << " " << price;
        }
    }
}

// Starts from a document that loads and makes one edit per case. The cases marked "accepted" fix
// the other side of a rule, such as an unknown extra member in a row being allowed while an extra
// member in an entry is not.
TEST(StoreBundleOverlay, LoadingRefusals) {
    using Edit = std::function<void(json::Value&)>;
    // Edits the row of bundle 600. The value is given as JSON text, so its number form reaches the
    // document: [1.0] and 697.0 are refused for not being integers, while 0.30 reads as the same
    // double as 0.3. The lambda copies the two pointers, which stay valid because the callers pass
    // string literals.
    auto row = [](const char* key, const char* value) {
        return Edit([=](json::Value& o) {
            o.at("bundles").at(1).at("catalogue_bundle").as_object().insert_or_assign(key, json::parse(value));
        });
    };
    // Shared by the cases that break a row's content. A row whose id differs from its entry's
    // bundle_id, or that is not an object, gets the other sentence, "catalogue row is invalid".
    const char* not_thirty = "store bundle overlay catalogue row is not a 30-percent clothing bundle";
    const struct {
        Edit edit;
        const char* message;
    } cases[] = {
        {row("discount", R"({"discount": 0.30})"), "accepted"},
        {row("discount", R"({"discount": 0.3, "x": 1})"), not_thirty},
        {row("discount", R"({"discount": 0.31})"), not_thirty},
        {row("discount", "0.3"), not_thirty},
        {row("vessalineCategory", R"("boots")"), not_thirty},
        {row("image", R"("")"), not_thirty},
        {row("items", "[]"), not_thirty},
        {row("items", "[-1]"), not_thirty},
        {row("items", "[1.0]"), not_thirty},
        {row("define", R"("")"), not_thirty},
        {row("price", "697.0"), not_thirty},
        {row("description", R"("passes through")"), "accepted"},
        {row("id", "601"), "store bundle overlay catalogue row is invalid"},
        {[](json::Value& o) { o.at("bundles").at(1).at("catalogue_bundle") = json::Array{}; },
         "store bundle overlay catalogue row is invalid"},
        {[](json::Value& o) { std::swap(o.at("bundles").at(0), o.at("bundles").at(1)); },
         "store bundle overlay identity is invalid"},
        {[](json::Value& o) { o.at("bundles").at(0).at("base_define") = ""; }, "store bundle overlay identity is invalid"},
        {[](json::Value& o) { o.at("bundles").at(0).at("bundle_id") = -1; }, "store bundle overlay identity is invalid"},
        {[](json::Value& o) { o.at("bundles").at(0).as_object().insert_or_assign("x", 1); },
         "store bundle overlay entry is invalid"},
        {[](json::Value& o) { o.at("bundles") = json::Array{}; }, "store bundle overlay entries are invalid"},
        {[](json::Value& o) {
             json::Array many;
             // The 257 entries are valid one by one: ids rise from 1000 and clothing_row gives
             // each a matching price. Only their number can cause the refusal. The case before it
             // shows that an empty bundle list is refused too, whereas an empty list of price
             // overrides is accepted.
             for (std::int64_t i = 0; i < 257; ++i) {
                 many.push_back(json::Object{{"bundle_id", 1000 + i}, {"base_define", nullptr},
                                             {"catalogue_bundle", clothing_row(1000 + i, "X", 10)}});
             }
             o.at("bundles") = std::move(many);
         },
         "store bundle overlay entries are invalid"},
        {[](json::Value& o) { o.at("item_price_overrides").at(0).at("price") = 0; },
         "store bundle overlay item price identity is invalid"},
        {[](json::Value& o) { o.at("item_price_overrides").at(0).at("base_price") = 0.0; },
         "store bundle overlay item price identity is invalid"},
        {[](json::Value& o) { o.at("item_price_overrides").at(0).at("base_define") = "CAPÉ"; },
         "store bundle overlay item price identity is invalid"},
        {[](json::Value& o) {
             // Two overrides for the same item_id are refused even though they are identical.
             o.at("item_price_overrides").as_array().push_back(o.at("item_price_overrides").at(0));
         },
         "store bundle overlay item price identity is invalid"},
        {[](json::Value& o) { o.at("item_price_overrides").at(0).as_object().erase("silver_price"); },
         "store bundle overlay item price entry is invalid"},
        {[](json::Value& o) { o.at("item_price_overrides") = json::Array(65, json::Value(1)); },
         "store bundle overlay item price entries are invalid"},
        {[](json::Value& o) { o.at("item_price_overrides") = json::Array{}; }, "accepted"},
        {[](json::Value& o) { o.at("base_catalogue").as_object().insert_or_assign("x", 1); },
         "store bundle overlay base binding is invalid"},
        {[](json::Value& o) { o.at("schema") = "brackmoor-veltane-store-bundle-overlay/v1"; },
         "store bundle overlay schema is invalid"},
        {[](json::Value& o) { o.as_object().erase("item_price_overrides"); }, "store bundle overlay schema is invalid"},
    };
    // A new folder and a new document per case keep one edit from reaching the next.
    for (const auto& c : cases) {
        FileSet files;
        json::Value document = overlay();
        c.edit(document);
        EXPECT_EQ(refusal<StoreBundleOverlayError>([&] { load(files, document); }), c.message);
    }
}

// Covers what is checked around the document: the pin, the seed bytes and the file itself. The
// first attempt succeeds, so each refusal after it comes from the argument that was changed.
TEST(StoreBundleOverlay, FileSeedAndJsonRefusals) {
    FileSet files;
    const std::string good = json::to_document_json(overlay());
    const auto path = files.write("overlay.json", good);
    auto attempt = [&](const std::filesystem::path& p, const std::string& pin, std::string_view seed) {
        return refusal<StoreBundleOverlayError>([&] { load_store_bundle_overlay(p, pin, seed); });
    };
    EXPECT_EQ(attempt(path, upper_sha(good), SEED_BYTES), "accepted");
    // A correct overlay against another seed, or the same seed re-encoded.
    EXPECT_EQ(attempt(path, upper_sha(good), SEED_BYTES + " "), "store bundle overlay base binding does not match");
    // This seed has the same content in another serialisation. It is refused because the binding
    // covers bytes, not the parsed value.
    EXPECT_EQ(attempt(path, upper_sha(good), json::to_answer_json(store_seed())),
              "store bundle overlay base binding does not match");
    // The digest is the right one but in lower case. It is refused as malformed before any
    // comparison, so the sentence says "invalid" and not "does not match".
    EXPECT_EQ(attempt(path, brackmoor::crypto::sha256_hex(good, brackmoor::crypto::HexCase::lower), SEED_BYTES),
              "store bundle overlay SHA-256 is invalid");
    EXPECT_EQ(attempt(path, upper_sha(good), ""), "store bundle overlay base catalogue bytes are invalid");
    // A well-formed digest of other bytes, which gets as far as the comparison.
    EXPECT_EQ(attempt(path, upper_sha(good + " "), SEED_BYTES), "store bundle overlay SHA-256 does not match");
    // 1,048,577 bytes is one more than 1 MiB. The pin matches these bytes, so the refusal comes
    // from the size and not from the digest or the JSON.
    const std::string oversize(1'048'577, ' ');
    EXPECT_EQ(attempt(files.write("big.json", oversize), upper_sha(oversize), SEED_BYTES),
              "store bundle overlay is unavailable or unsafe");
    // The link leads to the file that was accepted above, with its correct pin, and is still
    // refused for being a link.
    const auto link = files / "link.json";
    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(attempt(link, upper_sha(good), SEED_BYTES), "store bundle overlay is unavailable or unsafe");
    // Given as raw text because a built json::Value could not express a repeated key or trailing
    // characters. The repeated key has the same value both times and is refused all the same. The
    // last text is valid JSON, but its root is not an object.
    const struct {
        const char* bytes;
        const char* message;
    } texts[] = {
        {R"({"a": 1, "a": 1})", "store bundle overlay contains a duplicate key"},
        {R"({"a": Infinity})", "store bundle overlay contains a non-finite number"},
        {R"({"a": 1} x)", "store bundle overlay is not strict JSON"},
        {R"("text")", "store bundle overlay root is invalid"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(refusal<StoreBundleOverlayError>([&] { load_text(files, t.bytes); }), t.message) << t.bytes;
    }
}

// Here the overlay loads and fails only against the seed's rows. Depending on the case, the
// overlay, the seed or both are edited; the first case needs both, so that the addition 600 meets
// a seed bundle with that id.
TEST(StoreBundleOverlay, MergeRefusals) {
    using Edit = std::function<void(json::Value&)>;
    const struct {
        Edit overlay_edit;
        Edit seed_edit;
        const char* message;
    } cases[] = {
        // An addition whose id is a seed bundle; a replacement of a bundle with another define.
        {[](json::Value& o) { o.at("bundles").at(1) = json::Object{{"bundle_id", 600}, {"base_define", nullptr},
                                                                     {"catalogue_bundle", clothing_row(600, "X", 10)}}; },
         [](json::Value& s) { s.at("bundles").at(3).at("id") = 600; },
         "store bundle overlay addition replaces a base bundle"},
        {[](json::Value& o) { o.at("bundles").at(0).at("base_define") = "STARTER"; }, [](json::Value&) {},
         "store bundle overlay identity does not match the base catalogue"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("items").at(11).at("price") = 0.5; },
         "store bundle overlay item price identity does not match the base catalogue"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("items").at(11).as_object().erase("silver_price"); },
         "store bundle overlay item price identity does not match the base catalogue"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("items").at(11).at("define") = "HAT"; },
         "store bundle overlay item price identity does not match the base catalogue"},
        {[](json::Value&) {}, [](json::Value& s) { s.as_object().erase("bundles"); },
         "store bundle overlay base catalogue has no bundles"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("bundles").at(1).at("id") = 500; },
         "store bundle overlay base catalogue has duplicate bundles"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("items").at(1).at("id") = 12; },
         "store bundle overlay base catalogue has duplicate items"},
        {[](json::Value&) {}, [](json::Value& s) { s.at("items") = json::Object{}; },
         "store bundle overlay base catalogue has no items"},
        {[](json::Value&) {}, [](json::Value& s) { s = json::Value(1); }, "store bundle overlay base catalogue is invalid"},
    };
    for (const auto& c : cases) {
        FileSet files;
        json::Value document = overlay();
        c.overlay_edit(document);
        // Loaded outside refusal(), so an overlay that does not load ends the test with an
        // exception instead of looking like a merge refusal. The byte binding is checked at this
        // point against SEED_BYTES, which is why the edited seed below can still reach
        // merge_seed's own checks.
        const StoreBundleOverlay o = load(files, document);
        json::Value seed = store_seed();
        c.seed_edit(seed);
        // For the seed that is the plain number 1, merge_seed reports an invalid base catalogue,
        // but from_seed checks for an object before it merges and answers with its own sentence.
        // That is the reason for the choice in the second comparison.
        EXPECT_EQ(refusal<StoreBundleOverlayError>([&] { o.merge_seed(seed); }), c.message);
        // from_seed raises the same sentence as its own error.
        EXPECT_EQ(refusal<PurchaseCatalogError>([&] { PurchaseCatalog::from_seed(seed, nullptr, &o); }),
                  seed.is_object() ? c.message : "catalog seed is not an object");
    }
}

}  // namespace
