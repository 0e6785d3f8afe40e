/*
 * Checks how photo events from the game become upload addresses. The first two tests feed JSON
 * text to the parsers and turn each result, or the text of the thrown protocol error, into a
 * string that a table can compare. The fixture tests run the photograph step on a list of events
 * with a real store in a temporary directory, a scripted harvest lookup and a document epoch. They
 * cut the capability out of the returned URL and hand it back to the store, so that issuing and
 * accepting are tested as a pair.
 */
#include "server/community/trophy_photo_protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "server/community/trophy_media_store.hpp"
#include "store_fixtures.hpp"

namespace {

namespace t = brackmoor::testing;
namespace json = brackmoor::json;
using namespace brackmoor::server::community;

// The cases below edit this text by exact fragment, so a change to its spacing or field order also
// means changing their search strings. Individual 3 is also a key in the fixture's kills map,
// which is how this event reaches kill 9,001.
const char* const TROPHY_SHOT =
    R"({"hash":-5,"event":4,"thumbnail":true,"individual":3,"photo_type":2,"share_on_facebook":false})";

// Both arguments are pasted in as raw JSON, not quoted or checked. That lets a case put an object
// where the item list belongs, or switch the thumbnail flag, without a second copy of the event.
std::string camera_event(const std::string& items = R"([{"x":1,"y":2,"z":3,"id":40,"dead":0,"state":1,"spotted":1}])",
                         const std::string& thumbnail = "true") {
    return R"({"fov":60,"hash":77,"time":900,"event":4,"items":)" + items +
           R"(,"view_x":1,"view_y":2,"view_z":3,"weather":0,"player_x":-10,"player_y":20,"player_z":30,"thumbnail":)" +
           thumbnail + R"(,"photo_type":1})";
}

// Changes the first match only. A missing fragment throws, because returning the text unchanged
// would leave a case quietly testing the valid event.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// Keeps three results apart: "none" for an event the parser passes over, "type N" for an accepted
// one, and the error text for a photo event it refuses. Any other exception type escapes and fails
// the test.
std::string parse_outcome(const std::string& event_json) {
    try {
        const auto request = parse_trophy_photo_event(json::parse(event_json));
        if (!request) return "none";
        return "type " + std::to_string(request->photo_type());
    } catch (const TrophyPhotoProtocolError& e) {
        return e.what();
    }
}

TEST(TrophyPhotoProtocol, ParsesExactlyThePhotoEvents) {
    auto item_list = [](int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) {
            // The comma goes before every item but the first, so a count of 1 has no comma and the
            // list stays valid JSON.
            list += std::string(i ? "," : "") + R"({"x":1,"y":2,"z":3,"id":40,"dead":0,"state":1,"spotted":1})";
        }
        return list + "]";
    };
    // The two lists sit on either side of the limit: 4,096 items parse, and one more is refused.
    const std::string max_items = item_list(4'096);
    const std::string many_items = item_list(4'097);

    struct Case {
        std::string event;
        std::string expected;
    };
    // The table fixes the line between passing over and refusing. A non-object, another event
    // number, the string "4", photo type 14 or a missing type gives "none", while 4.0 as the event
    // or 2.0 or true as the type is an error. After that the key set must match exactly, with no
    // extra or absent field. Numbers are tried one step outside the signed 32-bit range:
    // 2147483648 for the hash and -2147483649 for the individual. An individual of -1 is accepted.
    const std::vector<Case> cases = {
        {TROPHY_SHOT, "type 2"},
        {camera_event(), "type 1"},
        {camera_event("[]"), "type 1"},
        {camera_event(max_items), "type 1"},
        {"[4]", "none"},
        {R"({"event":3,"photo_type":2})", "none"},
        {R"({"event":"4","photo_type":2})", "none"},
        {replaced(TROPHY_SHOT, R"("photo_type":2)", R"("photo_type":14)"), "none"},
        {replaced(TROPHY_SHOT, R"("photo_type":2,)", ""), "none"},
        {replaced(TROPHY_SHOT, R"("event":4)", R"("event":4.0)"), "trophy photo event discriminator is invalid"},
        {replaced(camera_event(), R"("photo_type":1)", R"("photo_type":true)"), "trophy photo type is invalid"},
        {replaced(TROPHY_SHOT, R"("photo_type":2)", R"("photo_type":2.0)"), "trophy photo type is invalid"},
        {replaced(TROPHY_SHOT, R"("hash":-5,)", R"("hash":-5,"extra":1,)"), "trophy photo event has an unsupported shape"},
        {replaced(TROPHY_SHOT, R"(,"share_on_facebook":false)", ""), "trophy photo event has an unsupported shape"},
        {replaced(camera_event(), R"("fov":60,)", ""), "profile camera photo event has an unsupported shape"},
        {replaced(TROPHY_SHOT, R"("hash":-5)", R"("hash":2147483648)"), "trophy photo hash is invalid"},
        {replaced(TROPHY_SHOT, R"("hash":-5)", R"("hash":true)"), "trophy photo hash is invalid"},
        {replaced(TROPHY_SHOT, R"("thumbnail":true)", R"("thumbnail":1)"), "trophy photo flags are invalid"},
        {replaced(TROPHY_SHOT, R"("share_on_facebook":false)", R"("share_on_facebook":0)"), "trophy photo flags are invalid"},
        {replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":-1)"), "type 2"},
        {replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":3.5)"), "trophy photo individual is invalid"},
        {replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":-2147483649)"), "trophy photo individual is invalid"},
        {replaced(camera_event(), R"("fov":60)", R"("fov":60.5)"), "profile camera photo context is invalid"},
        {replaced(camera_event(), R"("weather":0)", R"("weather":null)"), "profile camera photo context is invalid"},
        {camera_event(many_items), "profile camera photo items are invalid"},
        {camera_event("{}"), "profile camera photo items are invalid"},
        {camera_event(R"([{"x":1,"y":2,"z":3,"id":40,"dead":true,"state":1,"spotted":1}])"), "profile camera photo item is invalid"},
        {camera_event(R"([{"x":1,"y":2,"z":3,"id":40,"dead":0,"state":1}])"), "profile camera photo item is invalid"},
        {camera_event(R"([7])"), "profile camera photo item is invalid"},
    };
    // The cut keeps a failure readable, since the event with 4,096 items runs to more than 200,000
    // characters.
    for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.event), c.expected) << c.event.substr(0, 120);

    const auto shot = parse_trophy_photo_event(json::parse(TROPHY_SHOT));
    ASSERT_TRUE(shot);
    // The arguments are hash, photo type, individual, share flag and thumbnail flag. The last two
    // are neighbouring booleans, and the fixture gives them different values so that swapping them
    // fails here.
    EXPECT_EQ(*shot, TrophyPhotoRequest(-5, 2, 3, false, true));
    EXPECT_TRUE(shot->is_trophy_shot());
    EXPECT_FALSE(shot->is_profile_camera());
    const auto camera = parse_trophy_photo_event(json::parse(camera_event("[]", "false")));
    ASSERT_TRUE(camera);
    // A camera event carries neither an individual nor a share flag, so the request holds no
    // individual and a share flag of false.
    EXPECT_EQ(*camera, TrophyPhotoRequest(77, 1, std::nullopt, false, false));
    EXPECT_FALSE(camera->individual());
}

TEST(TrophyPhotoProtocol, UploadCompletionAndUpdateEleven) {
    struct Case {
        std::string event;
        std::string expected;
    };
    // Writes an accepted completion as "hash/type", so one comparison covers both fields.
    auto completion = [](const std::string& text) -> std::string {
        try {
            const auto c = parse_photo_upload_completion(json::parse(text));
            return c ? std::to_string(c->photo_hash) + "/" + std::to_string(c->photo_type) : "none";
        } catch (const TrophyPhotoProtocolError& e) {
            return e.what();
        }
    };
    // Type 14 is accepted here, although the photo event parser passes over it. The value
    // 4294967296 is 2 to the power 32, which would turn into 0 if it were cut to 32 bits before
    // the range check.
    const std::vector<Case> cases = {
        {R"({"hash":-5,"event":32,"photo_type":14})", "-5/14"},
        {R"({"hash":-5,"event":4,"photo_type":2})", "none"},
        {R"("event")", "none"},
        {R"({"hash":-5,"event":32,"photo_type":2,"x":0})", "photo upload completion has an unsupported shape"},
        {R"({"hash":-5,"event":32.0,"photo_type":2})", "photo upload completion discriminator is invalid"},
        {R"({"hash":false,"event":32,"photo_type":2})", "photo upload completion is invalid"},
        {R"({"hash":1,"event":32,"photo_type":4294967296})", "photo upload completion is invalid"},
    };
    for (const Case& c : cases) EXPECT_EQ(completion(c.event), c.expected) << c.event;

    const TrophyPhotoRequest request(-5, 2, 3, false, true);
    // Comparing the whole text also fixes the key order and the constant update number 11.
    EXPECT_EQ(json::to_answer_json(upload_update(request, "https://p.test/o", "https://p.test/t")),
              R"({"update":11,"hash":-5,"photo_type":2,"url":"https://p.test/o","thumb_url":"https://p.test/t"})");
    // Without a thumbnail URL the key is left out altogether, not sent as null.
    EXPECT_EQ(json::to_answer_json(upload_update(request, "https://p.test/o", std::nullopt)),
              R"({"update":11,"hash":-5,"photo_type":2,"url":"https://p.test/o"})");
    // Returns "ok" when nothing is thrown, so a refusal that stops happening shows up as a plain
    // mismatch.
    auto refusal = [&](auto action) -> std::string {
        try {
            action();
        } catch (const TrophyPhotoProtocolError& e) {
            return e.what();
        }
        return "ok";
    };
    EXPECT_EQ(refusal([&] { upload_update(request, "", std::nullopt); }), "trophy photo image URL is invalid");
    // An absent thumbnail is allowed, as shown above, but one that is present and empty is
    // refused.
    EXPECT_EQ(refusal([&] { upload_update(request, "u", ""); }), "trophy photo thumbnail URL is invalid");
    // The constructor enforces its own rules, so a request built without the parser obeys them
    // too. Each of these calls breaks one: an unknown type 3, a type 2 without an individual, a
    // type 1 with the share flag set, and a hash one above the signed 32-bit maximum.
    EXPECT_EQ(refusal([] { TrophyPhotoRequest(1, 3, std::nullopt, false, true); }), "trophy photo request is invalid");
    EXPECT_EQ(refusal([] { TrophyPhotoRequest(1, 2, std::nullopt, false, true); }), "trophy photo request is invalid");
    EXPECT_EQ(refusal([] { TrophyPhotoRequest(1, 1, std::nullopt, true, true); }), "trophy photo request is invalid");
    EXPECT_EQ(refusal([] { TrophyPhotoRequest(2'147'483'648, 1, std::nullopt, false, true); }),
              "trophy photo request is invalid");
}

// ---- The photograph step ---------------------------------------------------

class TrophyPhotoStep : public ::testing::Test {
protected:
    // Builds the event list of one heartbeat. The order of the texts is kept, and it matters
    // because the step answers the first usable photograph.
    json::Array events(std::initializer_list<std::string> texts) {
        json::Array list;
        for (const auto& text : texts) list.push_back(json::parse(text));
        return list;
    }
    // A null store here means the fixture's own store, so a test that wants no store at all has to
    // call photo_upload_step directly. The same goes for a missing account, which this helper
    // always fills in.
    PhotoUploadStepResult step(const json::Array& list, TrophyMediaStore* with_store = nullptr,
                               std::optional<std::string> session = t::SESSION) {
        return photo_upload_step(list, t::ACCOUNT_A, session, with_store ? with_store : &store, lookup, "photos.brackmoor.test",
                                 epoch);
    }
    // Returns what lies between the fixed prefix and the suffix. For prefix + "abc" + "/original"
    // the length is the whole size less the prefix and 9, leaving "abc". The checks are non-fatal,
    // so the failure message shows the full URL and the test carries on.
    static std::string capability_of(const json::Value& update, const char* key, const char* suffix) {
        const std::string url = update.at(key).as_string();
        const std::string prefix = "https://photos.brackmoor.test/trophy-media/v1/upload/";
        EXPECT_TRUE(url.starts_with(prefix)) << url;
        EXPECT_TRUE(url.ends_with(suffix)) << url;
        return url.substr(prefix.size(), url.size() - prefix.size() - std::string(suffix).size());
    }

    // Must stay declared before the store: members are built in this order and destroyed in
    // reverse, so the directory exists for the store's whole life.
    t::TempDir dir;
    TrophyMediaStore store{dir / "media"};
    // Read again on every call to step, so a test stands in for a new document by assigning
    // another value, or for one without an epoch by resetting it.
    std::optional<std::string> epoch = std::string("0123456789abcdef0123456789abcdef");
    // Maps an individual to its kill id. The negative key is the special individual, which the
    // lookup serves only when special ones are allowed.
    std::map<std::int64_t, std::int64_t> kills{{3, 9'001}, {-1, 9'002}};
    HarvestKillIdLookup lookup = [this](std::string_view session, std::int64_t individual,
                                        bool allow_special) -> std::optional<std::int64_t> {
        // Makes the lookup strict about its caller: the step has to pass the session on unchanged
        // and allow special individuals, or every Trophy Shot case fails.
        if (session != t::SESSION || !allow_special) throw std::invalid_argument("harvest lookup is invalid");
        // Individual 66 stands for a stored kill id that cannot be used. It throws, whereas an
        // unknown individual returns nothing, and the step gives these two different notes.
        if (individual == 66) throw std::invalid_argument("stored kill id is invalid");
        auto it = kills.find(individual);
        if (it == kills.end()) return std::nullopt;
        return it->second;
    };
};

TEST_F(TrophyPhotoStep, UrlCapabilityOpensTheStore) {
    const t::Photo p = t::photo();
    // A Trophy Shot, then a camera photograph in the same heartbeat: one update, the first.
    const auto shot = step(events({R"({"event":7})", TROPHY_SHOT, camera_event()}));
    ASSERT_TRUE(shot.update);
    // Neither the unrelated event 7 nor the photograph left unanswered counts as a problem, so no
    // note is written.
    EXPECT_TRUE(shot.notes.empty());
    EXPECT_EQ(shot.update->at("hash").as_int64(), -5);
    const std::string capability = capability_of(*shot.update, "url", "/original");
    // Both addresses carry the same capability and differ only in the last path part.
    EXPECT_EQ(capability_of(*shot.update, "thumb_url", "/thumbnail"), capability);
    EXPECT_EQ(store.store_upload(capability, p.original, p.thumbnail).kill_id, 9'001);
    EXPECT_TRUE(store.find_record(t::ACCOUNT_A, 9'001));
    // A repeat gives the same URLs.
    EXPECT_EQ(json::to_answer_json(*step(events({TROPHY_SHOT})).update), json::to_answer_json(*shot.update));

    // With the order reversed the camera photograph wins, which shows that position decides and
    // not the photo type.
    const auto camera = step(events({camera_event(), TROPHY_SHOT}));
    ASSERT_TRUE(camera.update);
    EXPECT_EQ(camera.update->at("photo_type").as_int64(), 1);
    const std::string camera_capability = capability_of(*camera.update, "url", "/original");
    const auto record = store.store_upload(camera_capability, p.original, p.thumbnail);
    // A camera photograph has no kill to belong to. Its media id is derived from the game session
    // and the photo hash, 77 in the fixture.
    EXPECT_EQ(record.kill_id, profile_camera_media_id(t::SESSION, 77));
    EXPECT_TRUE(store.find_record(t::ACCOUNT_A, record.kill_id));
}

// Deleting an account's gameplay state starts its kill ids again; the new
// document's epoch differs, so an address issued for the old kill 9,001
// does not open the new kill 9,001's pair.
TEST_F(TrophyPhotoStep, AnAddressDoesNotOutliveItsDocument) {
    const t::Photo p = t::photo();
    const auto before = step(events({TROPHY_SHOT}));
    ASSERT_TRUE(before.update);
    const std::string old_capability = capability_of(*before.update, "url", "/original");
    const auto old_camera = step(events({camera_event()}));
    ASSERT_TRUE(old_camera.update);

    // The epoch changes together with the deletion, as it would with a new document. The lookup
    // still answers 9,001, so only the epoch separates the old address from the new one.
    ASSERT_TRUE(store.delete_account(t::ACCOUNT_A));
    epoch = std::string("fedcba9876543210fedcba9876543210");
    const auto after = step(events({TROPHY_SHOT}));
    ASSERT_TRUE(after.update);
    const std::string capability = capability_of(*after.update, "url", "/original");
    EXPECT_NE(capability, old_capability);
    EXPECT_THROW(store.store_upload_variant(old_capability, "original", p.original), TrophyMediaCapabilityError);
    // The refused upload must leave nothing behind under the reused kill id.
    EXPECT_FALSE(store.find_record(t::ACCOUNT_A, 9'001));
    EXPECT_EQ(store.store_upload(capability, p.original, p.thumbnail).kill_id, 9'001);
    // Session and hash are the same in both camera events, so the difference comes from the epoch
    // alone.
    EXPECT_NE(capability_of(*step(events({camera_event()})).update, "url", "/original"),
              capability_of(*old_camera.update, "url", "/original"));

    // A document written before epochs: its addresses are stable too.
    epoch.reset();
    // Uses individual -1, and so kill 9,002, because kill 9,001 already has a stored pair at this
    // point.
    const auto legacy = step(events({replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":-1)")}));
    ASSERT_TRUE(legacy.update);
    EXPECT_EQ(json::to_answer_json(*step(events({replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":-1)")})).update),
              json::to_answer_json(*legacy.update));
    EXPECT_EQ(store.store_upload(capability_of(*legacy.update, "url", "/original"), p.original, p.thumbnail).kill_id, 9'002);
}

TEST_F(TrophyPhotoStep, NotesEachReasonAndAnswersWithoutTheUpdate) {
    TrophyMediaStoreOptions one_pending;
    one_pending.limits.max_pending_capabilities_per_account = 1;
    TrophyMediaStore small(dir / "small", one_pending);
    // Takes the account's only pending place. Kill 1 differs from the 9,001 used later, so that
    // request needs a second place and is refused instead of repeating an address already issued.
    small.issue_upload_capability(t::ACCOUNT_A, 1);

    struct Case {
        const char* name;
        // The call is stored and not run until the loop reaches it, so a failure is reported under
        // its own case name.
        std::function<PhotoUploadStepResult()> run;
        bool update;
        std::vector<std::string> notes;
    };
    // A string where a boolean belongs makes the parser throw. The step notes that and goes on to
    // the next event, so the valid shot behind it still gets an update.
    const std::string invalid_shot = replaced(TROPHY_SHOT, R"("thumbnail":true)", R"("thumbnail":"yes")");
    // A missing session, store or account, or a list without a photo event, gives no update and no
    // note: there is nothing to report. A photograph that is recognised but cannot be served gives
    // one note naming the reason. The thumbnail case parses correctly and is turned down only by
    // the step.
    const std::vector<Case> cases = {
        {"invalid event, then a valid one", [&] { return step(events({invalid_shot, TROPHY_SHOT})); }, true,
         {"trophy_media.event_invalid"}},
        {"no thumbnail", [&] { return step(events({replaced(TROPHY_SHOT, R"("thumbnail":true)", R"("thumbnail":false)")})); },
         false, {"trophy_media.thumbnail_missing"}},
        {"harvest lookup refuses", [&] { return step(events({replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":66)")})); },
         false, {"trophy_media.harvest_invalid"}},
        {"no harvest", [&] { return step(events({replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":4)")})); },
         false, {"trophy_media.harvest_missing"}},
        {"special individual", [&] { return step(events({replaced(TROPHY_SHOT, R"("individual":3)", R"("individual":-1)")})); },
         true, {}},
        {"store refuses", [&] { return step(events({TROPHY_SHOT}), &small); }, false, {"trophy_media.capability"}},
        {"camera session in upper case",
         [&] { return step(events({camera_event()}), nullptr, std::string(40, 'A')); }, false, {"trophy_media.boundary"}},
        {"no game session", [&] { return step(events({TROPHY_SHOT}), nullptr, std::nullopt); }, false, {}},
        {"no store", [&] { return photo_upload_step(events({TROPHY_SHOT}), t::ACCOUNT_A, t::SESSION, nullptr, lookup, "photos.brackmoor.test", epoch); },
         false, {}},
        {"no account", [&] { return photo_upload_step(events({TROPHY_SHOT}), std::nullopt, t::SESSION, &store, lookup, "photos.brackmoor.test", epoch); },
         false, {}},
        {"no photo event", [&] { return step(events({R"({"event":4,"photo_type":14})"})); }, false, {}},
    };
    for (const Case& c : cases) {
        const PhotoUploadStepResult result = c.run();
        EXPECT_EQ(result.update.has_value(), c.update) << c.name;
        // Compares the complete list, so an unexpected extra note fails as surely as a missing
        // one.
        EXPECT_EQ(result.notes, c.notes) << c.name;
    }
}

}  // namespace
