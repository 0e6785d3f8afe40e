/*
 * Checks how placeable items are assembled from three JSON payloads and how metadata is then
 * judged against the resulting catalogue. sources() supplies a consistent trio, digest() and
 * build() run the hash and the factory over it, and the refusal tables alter a new copy and expect
 * an exact message. A Python script recomputes the digest, so the hash format is held to something
 * outside the C++ code. Later tests cover client patches, service projections and, through
 * SourceFiles, pinned reads from disk. refusal() gives the exception text, or "accepted" when
 * nothing is thrown.
 */
#include "server/store/placeable_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/ascii.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "server/store/store_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using brackmoor::testing::FileSet;
using brackmoor::testing::refusal;
using brackmoor::testing::upper_sha;

// Holds parsed trees, not text, so a case can change one field in place before the digest is
// calculated.
struct Sources {
    json::Value inventory;
    json::Value locale;
    json::Value application;
};

// The tent's slots are listed in another order in each source; the stand
// is in the Application only. Names hold é, DEL and an astral character.
Sources sources() {
    // client_type 12 selects the placeable rows, so the rifle (1) and the bait (4) are left out
    // and three remain: 135, 2601 and 2700. The Application lists them as 2700, 135, 2601, which
    // makes the digest depend on sorting by id. The prices 0.5 and 1e-05 bring number formatting
    // into the digest as well.
    return Sources{
        json::parse(R"({"inventory": {"infos": [
            {"item_id": 135, "define": "TENT", "client_type": 12, "type": 12, "cat": 0, "group": 0,
             "allowedSlots": [23, 0], "capacity": 0, "label": "Tente é"},
            {"item_id": 2601, "define": "BEAR_BAIT_BARREL", "client_type": 12, "type": 12, "cat": 5, "group": 2,
             "allowedSlots": [0, 23], "capacity": 50, "item": "BEAR_BAIT", "spookPenaltyTime": 600},
            {"item_id": 2101, "define": "RIFLE", "client_type": 1}]}})"),
        json::parse(R"([{"define": "BEAR_BAIT", "item_id": 2602}, {"define": "TENT", "item_id": 135}])"),
        json::parse("{\"items\": ["
                    R"({"id": 2700, "define": "STAND", "client_type": 12, "type": 12, "cat": 0, "group": 0,
                       "inventory": {"slots": [23], "capacity": 0}},)"
                    R"({"id": 135, "define": "TENT", "client_type": 12, "type": 12, "cat": 0, "group": 0,
                       "inventory": {"slots": [0, 23], "capacity": 0}, "name": "Tente é\u007f🦌 \"q\"\\", "price": 0.5},)"
                    R"({"id": 2601, "define": "BEAR_BAIT_BARREL", "client_type": 12, "type": 12, "cat": 5, "group": 2,
                       "inventory": {"slots": [0, 23], "capacity": 50}, "price": 1e-05},)"
                    R"({"id": 2602, "define": "BEAR_BAIT", "client_type": 4, "units": {"count": 10, "name": "uses"}}]})"),
    };
}

// Takes no expected value, so a refusal from here comes from the payloads and not from a pin.
std::string digest(const Sources& s) {
    return calculate_placeable_catalogue_sha256(s.inventory, s.locale, s.application);
}

// Takes the pin from the same payloads, so the digest comparison cannot fail and a test can
// concentrate on the catalogue's behaviour.
PlaceableCatalogue build(const Sources& s) {
    return PlaceableCatalogue::from_payloads(s.inventory, s.locale, s.application, digest(s));
}

TEST(PlaceableCatalogue, DigestMatchesPythonAndAcceptsALowerCasePin) {
    const Sources s = sources();
    // One array carries the three payloads in the order the script unpacks them. The script spells
    // out the hashed form: lists sorted by id, keys sorted, no spaces, ASCII escapes. Of the
    // locale rows it includes just the bait, which the barrel's item field names; TENT is in the
    // locale too but is left out.
    const std::string input = json::to_answer_json(json::Array{s.inventory, s.locale, s.application});
    const std::vector<std::string> out = brackmoor::testing::run_python(R"(
import hashlib, json, sys
inventory, locale, application = json.load(open(sys.argv[1], encoding="utf-8"))
infos = inventory.get("inventory", inventory)["infos"]
doc = {
    "schemaVersion": 1,
    "applicationPlaceableDefinitions": sorted([e for e in application["items"] if e["client_type"] == 12], key=lambda e: e["id"]),
    "inventoryPlaceableDefinitions": sorted([e for e in infos if e["client_type"] == 12], key=lambda e: e["item_id"]),
    "referencedLocaleDefinitions": [{"define": "BEAR_BAIT", "item_id": 2602}],
}
print(hashlib.sha256(json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()).hexdigest().upper())
)",
                                                                        input);
    // Stops the test when Python did not print exactly one line, since out[0] is read next.
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(digest(s), out[0]);
    // The pin is accepted in lower case, yet catalogue_sha256() reports upper case, so callers can
    // compare its result without normalising it.
    const PlaceableCatalogue c =
        PlaceableCatalogue::from_payloads(s.inventory, s.locale, s.application, brackmoor::ascii::to_lower(out[0]));
    EXPECT_EQ(c.catalogue_sha256(), out[0]);
    EXPECT_EQ(c.size(), 3U);  // the stand, absent from the inventory, is catalogued
    const PlaceableDefinition& barrel = c.definition(2601);
    EXPECT_EQ(barrel.kind, PlaceableKind::animal_feeder);
    EXPECT_EQ(barrel.metadata_rules.size(), 10U);
    EXPECT_EQ(barrel.metadata_rules.front().name, "bait_amount");
    // This capacity also bounds bait_amount in the metadata tests: 50 passes and 51 is out of
    // range.
    EXPECT_EQ(barrel.advertised_inventory_capacity, 50);
    EXPECT_TRUE(barrel.advertises_world_slot());
    ASSERT_TRUE(barrel.bait.has_value());
    EXPECT_EQ(barrel.bait->compatible_item_ids, (std::set<std::int64_t>{2602}));
    EXPECT_EQ(barrel.bait->displayed_capacity, 50);
    // Goes with the refill case in ClientMetadataPatches, where validate_observed_client_patch()
    // accepts the patch and authorize_durable_client_patch() refuses it.
    EXPECT_FALSE(barrel.bait->durable_refill_enabled);
    // The tent is catalogued although its kind is unclassified. Having no metadata rules, it
    // accepts an empty service projection but refuses a field such as reserve for lack of a
    // profile.
    EXPECT_EQ(c.definition(135).kind, PlaceableKind::unclassified);
    EXPECT_TRUE(c.definition(135).metadata_rules.empty());
    // The stand has no inventory row, so its slots can come from the Application alone.
    EXPECT_EQ(c.definition(2700).allowed_inventory_slots, (std::set<std::int64_t>{23}));
    EXPECT_TRUE(c.is_compatible_bait(2601, 2602));
    EXPECT_FALSE(c.is_compatible_bait(2601, 135));
    // A placeable without bait answers false here, while require_bait_contract() throws for the
    // same id.
    EXPECT_FALSE(c.is_compatible_bait(135, 2602));
    // Ids have to be numbers in this catalogue: the text "2602" is refused, not converted, and
    // definition() treats "135" the same way.
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { c.is_compatible_bait(2601, "2602"); }),
              "bait definition ID is invalid");
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { c.require_bait_contract(135); }),
              "placeable bait contract is unavailable");
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { c.definition("135"); }), "placeable definition ID is invalid");
    // 2602 is present in the Application, but with client_type 4, so it never becomes a placeable.
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { c.definition(2602); }), "placeable definition is not catalogued");
    // 64 letters A have the form of a digest, so the message is about the empty list and not about
    // the hash.
    EXPECT_EQ(refusal<PlaceableCatalogueError>([] { PlaceableCatalogue({}, std::string(64, 'A')); }),
              "placeable catalogue is empty");
}

TEST(PlaceableCatalogue, BuildRefusals) {
    using Edit = std::function<void(Sources&)>;
    // The index is a position, not an id: 0 is the tent, 1 the barrel and 2 the rifle. The value
    // is JSON text, so "51" becomes a number, while "\"5\"" becomes a string and breaks the
    // comparison with the number 5.
    auto inv = [](std::size_t i, const char* key, const char* value) {
        return Edit([=](Sources& s) {
            s.inventory.at("inventory").at("infos").at(i).as_object().insert_or_assign(key, json::parse(value));
        });
    };
    // Positions here differ from the inventory's: 0 is the stand, 1 the tent, 2 the barrel and 3
    // the bait.
    auto app = [](std::size_t i, const char* key, const char* value) {
        return Edit([=](Sources& s) { s.application.at("items").at(i).as_object().insert_or_assign(key, json::parse(value)); });
    };
    // The locale list has no wrapper object; position 0 is the bait and 1 the tent.
    auto loc = [](std::size_t i, const char* key, const char* value) {
        return Edit([=](Sources& s) { s.locale.at(i).as_object().insert_or_assign(key, json::parse(value)); });
    };
    // Rows are paired by define, not by id. Giving the barrel id 2603 keeps the pair and reports a
    // disagreement, while renaming the tent to TENT_BIG with its id unchanged reports it as
    // absent. The stand may be missing from the inventory, but removing the barrel's row is
    // refused as incomplete evidence.
    const char* disagree = "inventory/application placeable definitions disagree";
    // The bait needs the same id in Application and locale, and units made up of a count and the
    // name "uses" with nothing added. A count of 0 has the right shape and so gets a message of
    // its own.
    const char* bait_disagree = "application/locale bait definitions disagree";
    // Duplicate checks cover rows that are not placeable too: the rifle may not take the name TENT
    // or the id 135. Among the limits, 2147483648 is 2^31, one past the largest signed 32-bit
    // value, and slot 46 is refused where 23 passes.
    const struct {
        Edit edit;
        const char* message;
    } cases[] = {
        {inv(1, "capacity", "51"), disagree},
        {inv(1, "allowedSlots", "[0]"), disagree},
        {inv(1, "item_id", "2603"), disagree},
        {inv(1, "group", "3"), disagree},
        {inv(1, "cat", "\"5\""), disagree},
        {inv(0, "define", "\"TENT_BIG\""), "inventory placeable is absent from application catalogue"},
        {inv(2, "client_type", "12"), "inventory placeable is absent from application catalogue"},
        {inv(2, "define", "\"TENT\""), "inventory contains duplicate definitions"},
        {inv(2, "item_id", "135"), "inventory contains duplicate definitions"},
        {inv(0, "item_id", "-1"), "definition ID is invalid"},
        {inv(0, "define", "\"TENT-1\""), "definition name is invalid"},
        {inv(0, "client_type", "2147483648"), "client type is invalid"},
        {[](Sources& s) { s.inventory.at("inventory").at("infos").as_array().push_back(1); },
         "inventory definition is not an object"},
        {inv(1, "item", "\"DEER_BAIT\""), "known feeder bait definition does not match evidence"},
        {inv(1, "item", "\"bait-x\""), "feeder bait definition is invalid"},
        {inv(1, "spookPenaltyTime", "-1"), "feeder penalty value is invalid"},
        {[](Sources& s) { s.inventory.at("inventory").at("infos").as_array().erase(
                              s.inventory.at("inventory").at("infos").as_array().begin() + 1); },
         "known feeder definition evidence is incomplete"},
        {app(3, "units", R"({"count": 10, "name": "use"})"), bait_disagree},
        {app(3, "units", R"({"count": 10, "name": "uses", "x": 1})"), bait_disagree},
        {app(3, "units", "10"), bait_disagree},
        {app(3, "units", R"({"count": 0, "name": "uses"})"), "bait unit count is invalid"},
        {app(3, "client_type", "5"), bait_disagree},
        {loc(0, "item_id", "2609"), bait_disagree},
        {loc(0, "define", "\"DEER_BAIT\""), "known feeder bait definition is absent from a static catalogue"},
        {loc(1, "item_id", "2602"), "locale contains duplicate definitions"},
        {loc(1, "define", "\"BEAR_BAIT\""), "locale contains duplicate definitions"},
        {loc(1, "item_id", "true"), "locale definition ID is invalid"},
        {loc(1, "define", "\"\""), "locale definition name is invalid"},
        {[](Sources& s) { s.locale.as_array().push_back(json::Array{}); }, "locale definition is not an object"},
        {[](Sources& s) { s.locale = json::Array{}; }, "locale definitions are unavailable"},
        {app(0, "id", "135"), "application contains duplicate definitions"},
        {app(3, "define", "\"TENT\""), "application contains duplicate definitions"},
        {app(0, "id", "true"), "application definition ID is invalid"},
        {app(0, "define", "\"STAND!\""), "application definition name is invalid"},
        {app(0, "inventory", "[]"), "application placeable inventory contract is invalid"},
        {app(0, "inventory", R"({"slots": [], "capacity": 0})"), "placeable inventory slots are invalid"},
        {app(0, "inventory", R"({"slots": [23, 23], "capacity": 0})"), "placeable inventory slots are invalid"},
        {app(0, "inventory", R"({"slots": [46], "capacity": 0})"), "placeable inventory slot is invalid"},
        {app(0, "inventory", R"({"slots": [23], "capacity": -1})"), "advertised capacity is invalid"},
        {app(0, "type", "\"12\""), "static type is invalid"},
        {app(0, "cat", "2147483648"), "static category is invalid"},
        {app(0, "group", "null"), "static group is invalid"},
        {[](Sources& s) {
             // With all four items at 4 the filter for placeables finds nothing, and that is
             // refused instead of giving an empty catalogue.
             for (json::Value& e : s.application.at("items").as_array()) e.at("client_type") = 4;
         },
         "application contains no placeable definitions"},
        {[](Sources& s) { s.application.as_object().erase("items"); }, "application definitions are unavailable"},
        {[](Sources& s) { s.application = json::Array{}; }, "application payload is invalid"},
        {[](Sources& s) { s.inventory = json::parse(R"({"infos": []})"); }, "inventory definitions are unavailable"},
        {[](Sources& s) { s.inventory = json::Array{}; }, "inventory payload is invalid"},
    };
    for (const auto& c : cases) {
        // The edit works in place, so each case needs its own copy; a shared one would carry
        // earlier damage into later cases.
        Sources s = sources();
        c.edit(s);
        // No catalogue is built here: calculating the digest already validates the payloads, so
        // malformed input gets no hash.
        EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { digest(s); }), c.message);
    }
    // The inventory list may also sit at the root.
    Sources root = sources();
    root.inventory = root.inventory.at("inventory");
    // The wrapper object is not part of the hashed document, so both layouts give the same digest.
    EXPECT_EQ(digest(root), digest(sources()));
    const Sources s = sources();
    // Two characters fail the format check. The 64 lower-case letters used next pass it and fail
    // in the comparison instead, which gives the other message.
    EXPECT_EQ(refusal<PlaceableCatalogueError>(
                  [&] { PlaceableCatalogue::from_payloads(s.inventory, s.locale, s.application, "00"); }),
              "expected catalogue digest is invalid");
    EXPECT_EQ(refusal<PlaceableCatalogueError>(
                  [&] { PlaceableCatalogue::from_payloads(s.inventory, s.locale, s.application, std::string(64, 'a')); }),
              "placeable catalogue digest mismatch");
}

TEST(PlaceableCatalogue, ClientMetadataPatches) {
    const PlaceableCatalogue c = build(sources());
    using T = MetadataTransition;
    const json::Value five(5);
    const struct {
        std::int64_t item;
        // Each transition has its own shape: placement takes bait_attractiveness and reserve,
        // dismantle takes reserve alone with the value -1, and refill takes bait_amount alone. An
        // additional known field, such as bait_amount in a placement, is refused.
        const char* metadata;
        T transition;
        // The active reserve that a placement must repeat: 5 against 4 is refused. For a
        // placement, null and 0 are invalid here, 0 even when the metadata also says 0. The
        // dismantle and refill cases pass null.
        json::Value reserve;
        const char* observed;
        // Null means the same message as observed. The two results differ in one row: a refill of
        // 10 is acceptable as an observation but not for durable storage, which would need
        // replay-safe persistence.
        const char* durable;
    } cases[] = {
        {2601, R"({"bait_attractiveness": 100, "reserve": 5})", T::placement, five, "accepted", "accepted"},
        {2601, R"({"bait_attractiveness": 101, "reserve": 5})", T::placement, five,
         "placeable metadata integer is out of range", nullptr},
        {2601, R"({"bait_attractiveness": 100, "reserve": 4})", T::placement, five,
         "placement metadata does not match the active reserve", nullptr},
        {2601, R"({"bait_attractiveness": true, "reserve": 5})", T::placement, five,
         "placeable metadata integer is invalid", nullptr},
        {2601, R"({"bait_attractiveness": 1, "reserve": 5})", T::placement, json::Value(), "active reserve is invalid",
         nullptr},
        {2601, R"({"bait_attractiveness": 1, "reserve": 0})", T::placement, json::Value(0), "active reserve is invalid",
         nullptr},
        {2601, R"({"bait_attractiveness": 1, "reserve": 5, "bait_amount": 1})", T::placement, five,
         "client metadata transition shape is invalid", nullptr},
        {2601, R"({"reserve": -1})", T::dismantle, json::Value(), "accepted", "accepted"},
        {2601, R"({"reserve": 0})", T::dismantle, json::Value(), "dismantle reserve sentinel is invalid", nullptr},
        {2601, R"({"bait_amount": 10})", T::refill, json::Value(),
         "accepted", "metadata transition lacks replay-safe durable persistence"},
        {2601, R"({"bait_amount": 51})", T::refill, json::Value(), "placeable metadata integer is out of range", nullptr},
        {2601, R"({"reserve": 5})", T::refill, json::Value(), "client metadata transition shape is invalid", nullptr},
        {2601, R"({"bad key": 1})", T::refill, json::Value(), "placeable metadata key is invalid", nullptr},
        {2601, "{}", T::refill, json::Value(), "placeable metadata is invalid", nullptr},
        {2601, "[]", T::refill, json::Value(), "placeable metadata is invalid", nullptr},
        {135, R"({"reserve": -1})", T::dismantle, json::Value(), "definition-level metadata profile is unavailable",
         nullptr},
        {2602, R"({"reserve": -1})", T::dismantle, json::Value(), "placeable definition is not catalogued", nullptr},
    };
    for (const auto& x : cases) {
        const json::Value metadata = json::parse(x.metadata);
        EXPECT_EQ(refusal<PlaceableCatalogueError>(
                      [&] { c.validate_observed_client_patch(x.item, metadata, x.transition, x.reserve); }),
                  x.observed)
            << x.metadata;
        // Authorization applies the observation rules as well, so a patch that fails them gives
        // the same message from both calls.
        EXPECT_EQ(refusal<PlaceableCatalogueError>(
                      [&] { c.authorize_durable_client_patch(x.item, metadata, x.transition, x.reserve); }),
                  x.durable ? x.durable : x.observed)
            << x.metadata;
    }
    json::Object seventeen;
    // Gives the keys k0 to k16. The refusal is the general one for invalid metadata, not the one
    // for a wrong transition shape, so the number of keys is checked before they are compared with
    // what a refill takes.
    for (int i = 0; i < 17; ++i) seventeen.insert_or_assign("k" + std::to_string(i), 1);
    EXPECT_EQ(refusal<PlaceableCatalogueError>(
                  [&] { c.validate_observed_client_patch(2601, seventeen, T::refill, json::Value()); }),
              "placeable metadata is invalid");
    // The cast produces a value that the function has to refuse by itself. The metadata would be a
    // valid refill, so nothing else can cause the refusal.
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] {
                  c.validate_observed_client_patch(2601, json::parse(R"({"bait_amount": 1})"), static_cast<T>(7),
                                                   json::Value());
              }),
              "metadata transition is invalid");
    // On success the call returns metadata equal to the patch it was given.
    EXPECT_EQ(c.validate_observed_client_patch(2601, json::parse(R"({"reserve": -1})"), T::dismantle, json::Value()),
              json::parse(R"({"reserve": -1})"));
    EXPECT_EQ(parse_metadata_transition("refill"), T::refill);
    // Names are matched with their case, and text that does not match gives nullopt instead of an
    // exception.
    EXPECT_EQ(parse_metadata_transition("Refill"), std::nullopt);
}

TEST(PlaceableCatalogue, ServiceProjections) {
    const PlaceableCatalogue c = build(sources());
    // A projection is not tied to a transition, so known fields can be combined freely. An empty
    // object passes here even for items without metadata rules, although it is refused as a client
    // patch.
    const struct {
        std::int64_t item;
        // Bounds belong to the field: reserve -1 and delay_start_ts -5 pass, but penalty_remaining
        // -1 does not. Integers must be written as such and fit 64 bits, so 5.0 is refused, and so
        // is 9223372036854775808, which is 2^63, one past the signed maximum.
        const char* metadata;
        const char* message;
    } cases[] = {
        {135, "{}", "accepted"},
        {2700, "{}", "accepted"},
        {2601, "{}", "accepted"},
        {2601, R"({"feeder_status": "idle", "penalty_remaining": 0, "bait_amount": 50, "reserve": -1,
                   "delay_start_ts": -5})", "accepted"},
        {2601, R"({"feeder_status": ""})", "placeable metadata text is invalid"},
        {2601, R"({"feeder_status": "a\nb"})", "placeable metadata text is invalid"},
        {2601, R"({"feeder_status": "a\u007f"})", "placeable metadata text is invalid"},
        {2601, R"({"feeder_status": 1})", "placeable metadata value type is invalid"},
        {2601, R"({"penalty_remaining": -1})", "placeable metadata integer is out of range"},
        {2601, R"({"bait_amount": 51})", "placeable metadata integer is out of range"},
        {2601, R"({"bait_amount": 5.0})", "placeable metadata integer is invalid"},
        {2601, R"({"start_bait_ts": 9223372036854775808})", "placeable metadata integer is invalid"},
        {2601, R"({"colour": 1})", "service metadata field is unknown"},
        {135, R"({"reserve": 1})", "definition-level metadata profile is unavailable"},
    };
    for (const auto& x : cases) {
        EXPECT_EQ(refusal<PlaceableCatalogueError>(
                      [&] { c.validate_service_projection(x.item, json::parse(x.metadata)); }),
                  x.message)
            << x.metadata;
    }
    // 513 characters are one too many; once pop_back() leaves 512, the same field is accepted, so
    // the limit is inclusive.
    std::string long_text(513, 'a');
    EXPECT_EQ(refusal<PlaceableCatalogueError>([&] {
                  c.validate_service_projection(2601, json::Object{{"feeder_status", long_text}});
              }),
              "placeable metadata text is invalid");
    long_text.pop_back();
    EXPECT_NO_THROW(c.validate_service_projection(2601, json::Object{{"feeder_status", long_text}}));
}

// Puts the trio on disk and pairs each path with the hash of that file's bytes. The members are
// public so that a case can redirect a path or replace a pin after construction.
struct SourceFiles {
    FileSet files;
    PlaceableCatalogueSources paths;

    SourceFiles() {
        const Sources s = sources();
        const std::string inventory = json::to_document_json(s.inventory);
        const std::string locale = json::to_document_json(s.locale);
        // The file pins cover bytes, while the catalogue digest covers parsed definitions. The
        // JSON writer chosen for a file therefore affects its own pin but not the last value in
        // paths.
        const std::string application = json::to_answer_json(s.application);
        // One pin is given in lower case and the other two in upper case, and the loader has to
        // accept both.
        paths = {files.write("inventory.json", inventory), brackmoor::ascii::to_lower(upper_sha(inventory)),
                 files.write("locale.json", locale),       upper_sha(locale),
                 files.write("application.json", application), upper_sha(application),
                 digest(s)};
    }
};

TEST(PlaceableCatalogue, PinnedSourceReads) {
    {
        SourceFiles f;
        EXPECT_EQ(load_placeable_catalogue(f.paths).size(), 3U);
        // Takes paths without pins. Its result equals the digest of the payloads in memory, so
        // writing and reading the files loses nothing that is hashed.
        EXPECT_EQ(calculate_placeable_catalogue_sha256_from_files(f.paths.inventory_path, f.paths.locale_path,
                                                                  f.paths.application_path),
                  f.paths.expected_catalogue_sha256);
    }
    using Edit = std::function<void(SourceFiles&)>;
    const struct {
        // Runs on a complete, valid set. A case aimed at a step after the hash check has to
        // replace the pin along with the file, or it would stop at a digest mismatch.
        Edit edit;
        const char* message;
    } cases[] = {
        {[](SourceFiles& f) { f.paths.inventory_sha256 = "abc"; }, "expected inventory source digest is invalid"},
        {[](SourceFiles& f) { f.paths.locale_sha256 = std::string(64, 'F'); }, "locale source digest mismatch"},
        {[](SourceFiles& f) {
             const auto link = f.files / "link.json";
             // The target is intact and its pin still matches, so the link itself is refused; it
             // is reported with the size message, as a directory is.
             std::filesystem::create_symlink(f.paths.application_path, link);
             f.paths.application_path = link;
         },
         "application source size is invalid"},
        {[](SourceFiles& f) { f.paths.locale_path = f.files.write("empty.json", ""); }, "locale source size is invalid"},
        {[](SourceFiles& f) {
             // 33,554,433 is 32 * 1,048,576 + 1, one byte over 32 MiB. The enlarged file no longer
             // matches its pin either, so the size message shows which check comes first.
             std::filesystem::resize_file(f.paths.inventory_path, 33'554'433);
         },
         "inventory source size is invalid"},
        {[](SourceFiles& f) { f.paths.inventory_path = f.files.root(); }, "inventory source size is invalid"},
        {[](SourceFiles& f) { f.paths.locale_path = f.files / "absent.json"; }, "locale source could not be read"},
        {[](SourceFiles& f) {
             f.paths.inventory_path = f.files.write("bad.json", "{\"a\": NaN}");
             // With a matching pin the bytes get as far as the parser, which refuses NaN.
             f.paths.inventory_sha256 = upper_sha("{\"a\": NaN}");
         },
         "inventory source is invalid"},
        {[](SourceFiles& f) {
             f.paths.locale_path = f.files.write("obj.json", "{}");
             // An empty object is valid JSON and its pin matches, so what remains to refuse is the
             // root: the locale has to be a list.
             f.paths.locale_sha256 = upper_sha("{}");
         },
         "locale source root is invalid"},
        {[](SourceFiles& f) { f.paths.expected_catalogue_sha256 = std::string(64, '0'); },
         "placeable catalogue digest mismatch"},
    };
    for (const auto& c : cases) {
        // New files for each case, because an edit may resize one or redirect its path, and the
        // next case has to start from an intact set.
        SourceFiles f;
        c.edit(f);
        EXPECT_EQ(refusal<PlaceableCatalogueError>([&] { load_placeable_catalogue(f.paths); }), c.message);
    }
}

}  // namespace
