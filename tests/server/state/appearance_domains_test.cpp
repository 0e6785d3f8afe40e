// The settings and profile domains with their overlays, and the local
// avatar routes they project.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/first_party_hosts.hpp"
#include "shared/avatar/avatar_routes.hpp"
#include "server/state/profile_domain.hpp"
#include "server/state/settings_domain.hpp"
#include "common/json_oracle.hpp"
#include "state_test_support.hpp"

namespace brackmoor::server::state {
namespace {

using json::Value;
using testing::J;
using testing::message_of;
using testing::Refusal;

// Expected URLs and routes below are built from the default host table, not from a literal host
// name, so a change of the table does not break them. The function returns a reference, so the
// table behind defaults() has to outlive the call.
const std::string& avatar_host() { return FirstPartyHosts::defaults().host(HostRole::avatar); }

// ---- Settings ---------------------------------------------------------------

TEST(SettingsDomain, NormaliserRefusesEachDefectInOrder) {
    // Some rows carry several defects at once, and the expected message shows which check runs
    // first. With schemaVersion true, avatar 0 and licenseAccepted 1 the version is reported; with
    // the version put right, the avatar is. The order is therefore shape, version, avatar,
    // licence. No type is converted: 1.0 and true do not pass for version 1, nor do 1 and 0 for a
    // boolean.
    const Refusal cases[] = {
        {R"([])", "settings state has an unsupported shape"},
        {R"({"schemaVersion":1,"licenseAccepted":false})", "settings state has an unsupported shape"},
        {R"({"schemaVersion":1,"avatar":null,"licenseAccepted":false,"x":1})", "settings state has an unsupported shape"},
        {R"({"schemaVersion":true,"avatar":0,"licenseAccepted":1})", "settings state has an unsupported schema version"},
        {R"({"schemaVersion":1.0,"avatar":null,"licenseAccepted":false})", "settings state has an unsupported schema version"},
        {R"({"schemaVersion":1,"avatar":0,"licenseAccepted":1})", "settings avatar is invalid"},
        {R"({"schemaVersion":1,"avatar":2147483648,"licenseAccepted":false})", "settings avatar is invalid"},
        {R"({"schemaVersion":1,"avatar":true,"licenseAccepted":false})", "settings avatar is invalid"},
        {R"({"schemaVersion":1,"avatar":null,"licenseAccepted":1})", "settings licenseAccepted is invalid"},
        {R"({"schemaVersion":1,"avatar":null,"licenseAccepted":0})", "settings licenseAccepted is invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidValueError>([&] { normalize_settings_domain(J(c.input)); }), c.message) << c.input;
    }
    // The two avatars are the ends of the accepted range, next to the refused 0 and 2147483648
    // above. The first text has its keys out of order and still equals its normalised form, so
    // this comparison does not see key order.
    for (const char* ok : {R"({"licenseAccepted":true,"avatar":1,"schemaVersion":1})",
                           R"({"schemaVersion":1,"avatar":2147483647,"licenseAccepted":false})"}) {
        EXPECT_EQ(normalize_settings_domain(J(ok)), J(ok));
    }
    const Value empty = empty_settings_domain();
    EXPECT_EQ(empty, J(R"({"schemaVersion":1,"avatar":null,"licenseAccepted":false})"));
    // Key order has to be checked by position, because comparing two values does not show it.
    EXPECT_EQ(empty.as_object().members()[0].first, "schemaVersion");
    // The input names licenseAccepted first and finds it third in the result: normalisation
    // rebuilds the object in its fixed order and does not hand back the order it was given.
    EXPECT_EQ(normalize_settings_domain(J(R"({"licenseAccepted":true,"avatar":null,"schemaVersion":1})"))
                  .as_object().members()[2].first,
              "licenseAccepted");
}

// The writer returns a new domain and checks both of its arguments, while the overlay changes the
// payload in place. The accepted domain made by the first serves as the snapshot for the second.
TEST(SettingsDomain, LicenseWriterAndOverlay) {
    const Value accepted = settings_domain_with_license(empty_settings_domain(), true);
    EXPECT_EQ(accepted, J(R"({"schemaVersion":1,"avatar":null,"licenseAccepted":true})"));
    // The flag must be a JSON boolean. The number 1 is refused with the same sentence that the
    // normaliser uses.
    EXPECT_EQ(message_of<InvalidValueError>([&] { settings_domain_with_license(empty_settings_domain(), Value(1)); }),
              "settings licenseAccepted is invalid");
    EXPECT_EQ(message_of<InvalidValueError>([&] { settings_domain_with_license(J("{}"), true); }),
              "settings state has an unsupported shape");

    // Not accepted: nothing changes, whatever the payload is.
    Value bare = J(R"({"user":"x"})");
    // The payload lacks the licenseAccepted key, which is an error once the licence is accepted
    // (third row of the refusals below). Here the overlay has nothing to write, so the missing key
    // does not matter.
    apply_settings_to_me(bare, empty_settings_domain());
    EXPECT_EQ(bare, J(R"({"user":"x"})"));
    Value me = J(R"({"user":"x","licenseAccepted":0})");
    // The stored flag is a boolean, but the payload field is a number: 0 turns into 1, not into
    // true.
    apply_settings_to_me(me, accepted);
    EXPECT_EQ(me, J(R"({"user":"x","licenseAccepted":1})"));
    apply_settings_to_me(me, accepted);  // twice equals once
    EXPECT_EQ(me, J(R"({"user":"x","licenseAccepted":1})"));

    // The first two rows have a good payload and a bad snapshot, the last two the reverse. The
    // good snapshots carry no schemaVersion and still get as far as the payload check, so the
    // overlay does not ask for a complete domain.
    const struct {
        const char* payload;
        const char* snapshot;
        const char* message;
    } refusals[] = {
        {R"({"licenseAccepted":0})", "[]", "settings snapshot is not an object"},
        {R"({"licenseAccepted":0})", R"({"licenseAccepted":true})", "settings snapshot is missing required keys"},
        {R"({"user":"x"})", R"({"avatar":null,"licenseAccepted":true})", "Me/me licenseAccepted field is unavailable"},
        {R"([])", R"({"avatar":null,"licenseAccepted":true})", "Me/me licenseAccepted field is unavailable"},
    };
    for (const auto& c : refusals) {
        Value payload = J(c.payload);
        EXPECT_EQ(message_of<SettingsOverlayError>([&] { apply_settings_to_me(payload, J(c.snapshot)); }), c.message);
    }
}

// ---- Local avatar routes ----------------------------------------------------

TEST(LocalAvatarRoutes, FiftyFiveIdsAndTheDefaultForEverythingElse) {
    // The size, both ends and two probes pin the table. 1000024 must be listed once; 1000018 must
    // stay absent, since the tests below use it as an id without a picture of its own.
    EXPECT_EQ(AVAILABLE_AVATAR_IDS.size(), 55U);
    const std::vector<std::int64_t> ids(AVAILABLE_AVATAR_IDS.begin(), AVAILABLE_AVATAR_IDS.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1000024), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1000018), 0);
    EXPECT_EQ(ids.front(), 1000000);
    EXPECT_EQ(ids.back(), 1002017);

    const std::string fallback = default_avatar_route();
    EXPECT_TRUE(fallback.ends_with("/1000002.png"));
    EXPECT_EQ(local_avatar_route(), fallback);
    // An id counts only as an integer that is in the table. The text "1001004" and the double
    // 1001004.0 name a listed number but have the wrong type, so they get the default picture like
    // 0 or null. Nothing is thrown for them.
    for (const Value& other : {Value(1000018), Value(0), Value(true), Value("1001004"), Value(1001004.0), Value()}) {
        EXPECT_EQ(local_avatar_route(other), fallback);
        EXPECT_EQ(avatar_source_url(other), "https://" + avatar_host() + "/256/1000002.png");
    }

    const std::string url = avatar_source_url(Value(1001004));
    EXPECT_EQ(url, "https://" + avatar_host() + "/256/1001004.png");
    const std::string route = local_avatar_route(Value(1001004));
    EXPECT_TRUE(route.ends_with("/1001004.png"));
    // The digest segment is python3's hashlib.sha256 of the stock URL.
    const auto python = brackmoor::testing::run_python(
        "import hashlib,sys\nprint(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\n", url);
    // The script prints one line, the hash. Without this stop, an empty answer would make
    // python[0] below read past the end of the result.
    ASSERT_EQ(python.size(), 1U);
    // This spells out the whole route: prefix, scheme, host, digest and file name. The digest
    // covers the full source URL, host included, so another host gives another digest as well as
    // another path.
    EXPECT_EQ(route, "/_mirror/https/" + avatar_host() + "/" + python[0] + "/1001004.png");
}

// A route is recognised only if it is exactly what local_avatar_route would produce for a listed
// id. The loop confirms that for the whole table; after it, one good route is damaged in one way
// at a time.
TEST(LocalAvatarRoutes, RecognitionRefusesEveryDefect) {
    for (std::int64_t id : AVAILABLE_AVATAR_IDS) EXPECT_TRUE(is_local_avatar_route(Value(local_avatar_route(Value(id))))) << id;

    const std::string route = local_avatar_route(Value(1001004));
    const std::string host = avatar_host();
    // The route ends in the 64 digest characters, a slash and "1001004.png", which is 11
    // characters long. The digest therefore starts 64 + 1 + 11 = 76 characters before the end.
    const std::string digest = route.substr(route.size() - 64 - 1 - 11, 64);
    auto with_digest = [&](const std::string& d) { return "/_mirror/https/" + host + "/" + d + "/1001004.png"; };
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest made of decimal digits alone would have no upper-case form of its own, and the
    // first refusal below would then be given a valid route. This stops the test in that case.
    ASSERT_NE(upper, digest);
    // This digest is well formed but belongs to other text, so it gets past a check that looks
    // only at length and alphabet.
    const std::string other_digest = crypto::sha256_hex("x", crypto::HexCase::lower);
    // One dot of the host becomes a letter. A pattern match that left the dot unescaped would take
    // it for any character and accept the result. The host must contain a dot, or the index would
    // be out of range.
    std::string dotless = host;
    dotless[dotless.find('.')] = 'x';
    // The route for 1000018 carries the correct digest of its own URL and is refused only because
    // the id is not listed. 01001004 has the right number with a leading zero. The newline row
    // catches a match whose end anchor tolerates a final line break.
    const std::vector<Value> refused = {
        Value(with_digest(upper)),
        Value(with_digest(other_digest)),
        Value("/_mirror/https/" + host + "/" + digest + "/01001004.png"),
        Value("/_mirror/https/" + host + "/" + crypto::sha256_hex("https://" + host + "/256/1000018.png", crypto::HexCase::lower) +
              "/1000018.png"),
        Value("/_mirror/https/other.brackmoor.test/" + digest + "/1001004.png"),
        Value("/_mirror/https/" + dotless + "/" + digest + "/1001004.png"),
        Value("/_mirror/http/" + host + "/" + digest + "/1001004.png"),
        Value(route + "\n"),
        Value(route + "x"),
        Value(route.substr(0, route.size() - 4)),
        Value("x" + route),
        Value(digest),
        Value(""),
        Value(1001004),
        Value(true),
        Value(),
    };
    for (const Value& v : refused) EXPECT_FALSE(is_local_avatar_route(v)) << (v.is_string() ? v.as_string() : "non-text");
}

// Routes and their recognition take the host table as an optional argument. With a table of
// made-up hosts, both the path and the digest must follow it, and neither table may accept the
// routes of the other.
TEST(LocalAvatarRoutes, RoutesFollowTheHostTableInForce) {
    std::array<std::string, HOST_ROLE_COUNT> hosts;
    // Numbering the hosts by position makes the role visible in the result: h3 in the route below
    // means that the avatar role has index 3.
    for (std::size_t i = 0; i < HOST_ROLE_COUNT; ++i) hosts[i] = "h" + std::to_string(i) + ".example.org";
    const FirstPartyHosts table("example.org", "beta.example.net", hosts);
    const std::string route = local_avatar_route(Value(1001004), table);
    EXPECT_TRUE(route.starts_with("/_mirror/https/h3.example.org/")) << route;
    // The 12 is the slash plus the 11 characters of the file name, the same cut as in the test
    // above.
    EXPECT_EQ(route.substr(route.size() - 64 - 12, 64),
              crypto::sha256_hex("https://h3.example.org/256/1001004.png", crypto::HexCase::lower));
    EXPECT_TRUE(is_local_avatar_route(Value(route), table));
    EXPECT_FALSE(is_local_avatar_route(Value(route)));
    // The reverse direction: a route of the default hosts means nothing to the other table.
    EXPECT_FALSE(is_local_avatar_route(Value(local_avatar_route(Value(1001004))), table));
    // Id 7 is not listed, so the fallback must also be built from the table passed in.
    EXPECT_EQ(default_avatar_route(table), local_avatar_route(Value(7), table));
}

// ---- Profile ----------------------------------------------------------------

TEST(ProfileDomain, TupleAndDomainRefusalsInOrder) {
    // The fragment leaves out the braces and the gender, so it can be placed in a bare tuple or in
    // a whole domain.
    const std::string ok = R"("avatar":1,"avatar_id":2,"face":3,"fullbody_avatar":4)";
    // Gender is checked before the numbers: avatar -1 together with gender 2 reports the gender.
    // After that come avatar, avatar_id, face and fullbody_avatar, as the rows with two bad
    // numbers show.
    const Refusal tuples[] = {
        {R"({"avatar":1,"avatar_id":2,"face":3,"fullbody_avatar":4,"gender":2,"x":0})", "profile appearance has an unsupported shape"},
        {R"({"avatar":1,"avatar_id":2,"fullbody_avatar":4,"gender":2})", "profile appearance has an unsupported shape"},
        {R"({"avatar":-1,"avatar_id":2,"face":3,"fullbody_avatar":4,"gender":2})", "profile appearance gender is invalid"},
        {R"({"avatar":1,"avatar_id":2,"face":3,"fullbody_avatar":4,"gender":true})", "profile appearance gender is invalid"},
        {R"({"avatar":-1,"avatar_id":-1,"face":3,"fullbody_avatar":4,"gender":1})", "profile avatar is invalid"},
        {R"({"avatar":1,"avatar_id":2147483648,"face":-1,"fullbody_avatar":4,"gender":1})", "profile avatar id is invalid"},
        {R"({"avatar":1,"avatar_id":2,"face":3.0,"fullbody_avatar":4,"gender":1})", "profile face is invalid"},
        {R"({"avatar":1,"avatar_id":2,"face":3,"fullbody_avatar":false,"gender":0})", "profile fullbody avatar is invalid"},
    };
    for (const auto& c : tuples) {
        EXPECT_EQ(message_of<ProfileDomainError>([&] { normalize_appearance(J(c.input)); }), c.message) << c.input;
    }
    const Value tuple = J("{" + ok + R"(,"gender":0})");
    EXPECT_EQ(normalize_appearance(J(R"({"gender":0,"fullbody_avatar":4,"face":3,"avatar_id":2,"avatar":1})")).as_object().members()[0].first,
              "avatar");
    // Zero is a valid avatar_id, face and fullbody_avatar, and 2147483647 is still a valid avatar.
    EXPECT_EQ(normalize_appearance(J(R"({"avatar":2147483647,"avatar_id":0,"face":0,"fullbody_avatar":0,"gender":1})")),
              J(R"({"avatar":2147483647,"avatar_id":0,"face":0,"fullbody_avatar":0,"gender":1})"));

    // An empty object is not the same as null. Null means that no appearance is stored; {} is
    // taken as a tuple and refused with the tuple's own message.
    const Refusal domains[] = {
        {R"({"schemaVersion":1})", "profile state has an unsupported shape"},
        {R"({"schemaVersion":2,"appearance":null})", "profile state has an unsupported schema version"},
        {R"({"schemaVersion":1,"appearance":{}})", "profile appearance has an unsupported shape"},
    };
    for (const auto& c : domains) {
        EXPECT_EQ(message_of<ProfileDomainError>([&] { normalize_profile_domain(J(c.input)); }), c.message) << c.input;
    }
    EXPECT_EQ(empty_profile_domain(), J(R"({"schemaVersion":1,"appearance":null})"));
    EXPECT_EQ(normalize_profile_domain(J(R"({"schemaVersion":1,"appearance":{)" + ok + R"(,"gender":0}})")).at("appearance"), tuple);
}

// Resolution turns one id into a full tuple. 1001004 and 1000002 bring their own five fields; for
// another id, face, fullbody_avatar and gender come from the base. The base here differs from the
// expected values in each field, so a wrong source would show.
TEST(ProfileDomain, ResolutionOverTheBase) {
    const Value catalogued = J(R"({"avatar":1001004,"avatar_id":1001004,"face":1000004,"fullbody_avatar":26544337,"gender":1})");
    const Value base = J(R"({"avatar":5,"avatar_id":5,"face":7,"fullbody_avatar":8,"gender":0})");
    EXPECT_EQ(resolve_avatar_appearance(Value(1001004)), catalogued);
    EXPECT_EQ(resolve_avatar_appearance(Value(1001004), base), catalogued);
    EXPECT_EQ(resolve_avatar_appearance(Value(1001004), J("{}")), catalogued);  // the base is ignored
    // 1000024 sets avatar and avatar_id, and the base fills in 7, 8 and 0.
    EXPECT_EQ(resolve_avatar_appearance(Value(1000024), base),
              J(R"({"avatar":1000024,"avatar_id":1000024,"face":7,"fullbody_avatar":8,"gender":0})"));
    // Without a base the same three fields come from a fixed default.
    EXPECT_EQ(resolve_avatar_appearance(Value(1000024)),
              J(R"({"avatar":1000024,"avatar_id":1000024,"face":1000002,"fullbody_avatar":39089395,"gender":1})"));
    EXPECT_EQ(resolve_avatar_appearance(Value(1000002), base), appearance_value(PINNED_DEFAULT_APPEARANCE));
    // local_avatar_route answers such values with the default picture; resolution throws, because
    // its result is meant to be stored.
    for (const Value& bad : {Value(-1), Value(2147483648LL), Value(true), Value("5"), Value(5.0)}) {
        EXPECT_EQ(message_of<ProfileDomainError>([&] { resolve_avatar_appearance(bad); }), "profile avatar id is invalid");
    }
    // Id 5 needs the base, so here the malformed base is noticed, unlike the empty one given for
    // 1001004 above.
    EXPECT_EQ(message_of<ProfileDomainError>([&] { resolve_avatar_appearance(Value(5), J(R"({"avatar":1})")); }),
              "profile appearance has an unsupported shape");
}

// The three overlays share one snapshot but treat it differently. Connect receives the numeric
// fields, Me/me the gender and a picture route, Me/poll the route alone. With nothing stored,
// connect is left as it is, while the other two still have their avatar replaced by the default
// route.
TEST(ProfileDomain, OverlaysOfConnectMeAndPoll) {
    const Value fresh = empty_profile_domain();
    const Value stored = J(R"({"schemaVersion":1,"appearance":{"avatar":1001004,"avatar_id":1001004,"face":1000004,"fullbody_avatar":26544337,"gender":0}})");
    const Value unknown = J(R"({"schemaVersion":1,"appearance":{"avatar":5,"avatar_id":5,"face":1,"fullbody_avatar":2,"gender":1}})");
    const std::string route = local_avatar_route(Value(1001004));

    // Connect.
    Value no_account = J(R"({"x":1})");
    apply_profile_to_connect(no_account, fresh);
    EXPECT_EQ(no_account, J(R"({"x":1})"));
    // The same payload passed a line earlier: the account is needed only when there is an
    // appearance to write into it.
    EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_connect(no_account, stored); }), "connect account is unavailable");
    Value connect = J(R"({"account":{"name":"n","avatar":1000002,"gender":1}})");
    apply_profile_to_connect(connect, stored);
    // Existing fields are overwritten, missing ones are added, and the name is kept.
    EXPECT_EQ(connect, J(R"({"account":{"name":"n","avatar":1001004,"gender":0,"avatar_id":1001004,"face":1000004,"fullbody_avatar":26544337}})"));

    // Me/me.
    Value me = J(R"({"gender":1,"avatar":"https://x/1.png"})");
    apply_profile_to_me(me, fresh);
    EXPECT_EQ(me, J(R"({"gender":1,"avatar":")" + default_avatar_route() + R"("})"));
    apply_profile_to_me(me, stored);
    EXPECT_EQ(me, J(R"({"gender":0,"avatar":")" + route + R"("})"));
    apply_profile_to_me(me, stored);  // a pure function of payload and snapshot
    EXPECT_EQ(me, J(R"({"gender":0,"avatar":")" + route + R"("})"));
    // Id 5 has no picture, so the route falls back to the default, yet the stored gender is still
    // applied.
    apply_profile_to_me(me, unknown);
    EXPECT_EQ(me, J(R"({"gender":1,"avatar":")" + default_avatar_route() + R"("})"));
    Value genderless = J(R"({"avatar":"a"})");
    // The gender key must exist even though an empty profile would not write it.
    EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_me(genderless, fresh); }), "Me/me appearance is unavailable");

    // Me/poll.
    Value poll = J(R"({"avatar":null,"counter":3})");
    // A null avatar is acceptable, since the key is there. The payload without the key is refused
    // further down.
    apply_profile_to_poll(poll, stored);
    EXPECT_EQ(poll, J(R"({"avatar":")" + route + R"(","counter":3})"));
    apply_profile_to_poll(poll, unknown);
    EXPECT_EQ(poll.at("avatar").as_string(), default_avatar_route());
    Value avatarless = J(R"({"counter":3})");
    EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_poll(avatarless, fresh); }), "Me/poll avatar is unavailable");

    // Snapshot defects, before any payload check.
    const Refusal snapshots[] = {
        {"null", "profile snapshot is not an object"},
        {R"({"schemaVersion":1})", "profile snapshot has no appearance field"},
        {R"({"appearance":{"avatar":1}})", "profile appearance is malformed"},
        {R"({"appearance":[]})", "profile appearance is malformed"},
    };
    for (const auto& c : snapshots) {
        // The empty payload would itself be refused by the three overlays. Getting the snapshot's
        // message instead proves that the snapshot is looked at first.
        Value empty_payload = J("{}");
        EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_connect(empty_payload, J(c.input)); }), c.message);
        EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_me(empty_payload, J(c.input)); }), c.message);
        EXPECT_EQ(message_of<ProfileOverlayError>([&] { apply_profile_to_poll(empty_payload, J(c.input)); }), c.message);
    }
}

}  // namespace
}  // namespace brackmoor::server::state
