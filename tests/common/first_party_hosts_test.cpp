/*
 * Checks a table of first-party hosts in three ways: the built-in defaults, a table read from a
 * file, and texts that must be refused. Most of the refused texts are made from one good JSON
 * document by a single edit, so a missed refusal points at the rule that edit breaks. Errors are
 * recognised by type and by their exact fixed message, which differs between an absent file and
 * bad content.
 */
#include "common/first_party_hosts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace brackmoor {
namespace {

// The refusal cases search this text for exact spellings, spaces included, so a change of layout
// here can leave them nothing to replace.
const char* const VALID = R"({
  "schemaVersion": 1,
  "firstPartyDomain": "hunt.example.test",
  "betaDomain": "beta-hunt.example.test",
  "hosts": {"api": "api.hunt.example.test", "gameServer": "gs.hunt.example.test",
            "engineApi": "engine.hunt.example.test", "avatar": "img.hunt.example.test",
            "static": "cdn.hunt.example.test", "photo": "photo.hunt.example.test",
            "web": "hunt.example.test", "news": "news.hunt.example.test",
            "signUp": "join.hunt.example.test"}
})";

// Changes only the first match. `from` must occur in the text: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(FirstPartyHostTable, DefaultsArePlaceholdersUnderTheReservedDomain) {
    const FirstPartyHosts& hosts = FirstPartyHosts::defaults();
    EXPECT_EQ(hosts.first_party_domain(), "brackmoor.test");
    // The cast needs the HostRole values to run from 0 to HOST_ROLE_COUNT - 1 without gaps.
    for (std::size_t i = 0; i < HOST_ROLE_COUNT; ++i) {
        const std::string& host = hosts.host(static_cast<HostRole>(i));
        EXPECT_TRUE(host.ends_with(".brackmoor.test")) << host;
        EXPECT_TRUE(hosts.contains(host));
    }
    EXPECT_TRUE(hosts.contains("brackmoor-beta.test"));
    EXPECT_TRUE(hosts.contains("x.brackmoor-beta.test"));
    // A domain matches on whole labels: sharing the ending "brackmoor.test" without a dot before
    // it is not enough, and neither is being its parent.
    EXPECT_FALSE(hosts.contains("notbrackmoor.test"));
    EXPECT_FALSE(hosts.contains("test"));
}

TEST(FirstPartyHostTable, OperatorFileReplacesTheTable) {
    brackmoor::testing::TempDir dir;
    {
        // The inner scope closes the stream, so the text is on disk before load_file opens it.
        std::ofstream out(dir / "hosts.json");
        out << VALID;
    }
    const FirstPartyHosts hosts = FirstPartyHosts::load_file(dir / "hosts.json");
    EXPECT_EQ(hosts.host(HostRole::api), "api.hunt.example.test");
    EXPECT_EQ(hosts.host(HostRole::web), "hunt.example.test");
    EXPECT_EQ(hosts.host(HostRole::sign_up), "join.hunt.example.test");
    EXPECT_TRUE(hosts.contains("x.beta-hunt.example.test"));
    // A loaded table takes the place of the defaults and does not add to them.
    EXPECT_FALSE(hosts.contains("api.brackmoor.test"));

    try {
        FirstPartyHosts::load_file(dir / "absent.json");
        ADD_FAILURE();
    } catch (const FirstPartyHostsError& error) {
        EXPECT_STREQ(error.what(), "first-party host table was not found");
    }
}

TEST(FirstPartyHostTable, RefusesInvalidTables) {
    const std::vector<std::string> invalid = {
        "",
        "[]",
        replaced(VALID, "\"schemaVersion\": 1", "\"schemaVersion\": 2"),
        replaced(VALID, "api.hunt.example.test", "api.elsewhere.test"),
        replaced(VALID, "api.hunt.example.test", "API.hunt.example.test"),
        replaced(VALID, "api.hunt.example.test", "api.hunt.example.test:443"),
        replaced(VALID, "api.hunt.example.test", "api.hunt.example.test."),
        replaced(VALID, "\"beta-hunt.example.test\"", "\"hunt.example.test\""),
        replaced(VALID, "\"signUp\": \"join.hunt.example.test\"", "\"signup\": \"join.hunt.example.test\""),
        replaced(VALID, "\"signUp\": \"join.hunt.example.test\"",
                 "\"signUp\": \"join.hunt.example.test\", \"extra\": \"x.hunt.example.test\""),
        replaced(VALID, "\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"schemaVersion\": 1,"),
        replaced(VALID, "\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"comment\": \"x\","),
        replaced(VALID, "\"api.hunt.example.test\"", "7"),
    };
    for (const std::string& text : invalid) {
        try {
            FirstPartyHosts::parse(text);
            ADD_FAILURE() << text;
        } catch (const FirstPartyHostsError& error) {
            // One sentence serves every broken rule, so the message does not tell which one
            // failed.
            EXPECT_STREQ(error.what(), "first-party host table is invalid");
        }
    }
}

}  // namespace
}  // namespace brackmoor
