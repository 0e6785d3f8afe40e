/*
 * Tests the reader for web payload packs: ZIP files holding a canonical JSON index and bodies
 * stored under the SHA-256 of their content. Most cases take the sample pack in memory, change one
 * thing, write it to a temporary directory and compare the text of the resulting WebPayloadError.
 * Faults in the archive, the index or the list of members must stop the pack from opening. A
 * damaged body is found only when that body is read, and the rest of the pack stays usable. The
 * last test checks the naming and encoding rules on their own.
 */
#include "launcher/shell/web_payload.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "launcher/shell/mirror_runtime/routes.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/web_pack_writer.hpp"

namespace {

using brackmoor::testing::sample_routes;
using brackmoor::testing::sample_web_pack;
using brackmoor::testing::TempDir;
using brackmoor::testing::upper_sha;
using brackmoor::testing::WebPackContent;
using brackmoor::testing::write_file;
using brackmoor::testing::zip_bytes;
using brackmoor::testing::ZipEntry;
namespace wp = brackmoor::launcher::web_payload;
namespace json = brackmoor::json;

std::string message_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<wp::WebPayloadError>(action, "<no error>");
}

// Replaces the first occurrence of `what` in the bytes (the CRC stays stale).
std::string patched(std::string bytes, std::string_view what, std::string_view with) {
    // A missing pattern fails the test; otherwise the case would go on with unchanged bytes. On a
    // finished ZIP the replacement must have the same length, or the offsets stored in the archive
    // would no longer fit. On a single member's data, before the ZIP is built, it may differ.
    auto at = bytes.find(what);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, what.size(), with);
    return bytes;
}

TEST(WebPack, ValidPackReadsBackEveryResourceByteForByte) {
    TempDir dir;
    WebPackContent content = sample_web_pack();
    const std::string bytes = content.bytes();
    write_file(dir / "ui.zip", bytes);

    wp::WebPayloadPack pack(dir / "ui.zip", upper_sha(bytes), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(pack.verified_sha256(), upper_sha(bytes));
    EXPECT_EQ(pack.pack_length(), bytes.size());

    auto routes = sample_routes();
    ASSERT_EQ(pack.routes().size(), routes.size());
    ASSERT_EQ(pack.local_routes().size(), routes.size());
    for (const auto& route : routes) {
        auto body = pack.read_route(route.url);
        ASSERT_TRUE(body) << route.url;
        EXPECT_EQ(body->data, route.body);
        EXPECT_EQ(body->entry.content_type, route.content_type);
        auto local = pack.read_local_route(brackmoor::launcher::mirror_runtime::local_route_for_source_url(route.url));
        ASSERT_TRUE(local);
        EXPECT_EQ(local->data, route.body);
    }
    // Lookups are exact: another spelling of a URL is simply absent.
    EXPECT_FALSE(pack.read_route("https://WWW.example.test/"));
    EXPECT_FALSE(pack.read_route("https://www.example.test/%6Eews?page=2&lang=en"));

    // The query is put into canonical form before the lookup: t=2&s=a%20b becomes s=a+b&t=2. Order
    // and escaping therefore do not matter, but a missing parameter does.
    EXPECT_EQ(pack.read_settings("t=2&s=a%20b")->data, "<html>settings s=a b, t=2</html>");
    EXPECT_FALSE(pack.read_settings("t=2"));
    EXPECT_EQ(pack.read_tile("10/0/0.jpg")->data, "jpeg bytes of 10/0/0.jpg");
    EXPECT_FALSE(pack.read_tile("02/0/0.jpg"));
    for (std::string_view name : wp::SPECIAL_NAMES) {
        EXPECT_EQ(pack.read_special(name)->data, "special " + std::string(name));
    }
    EXPECT_FALSE(pack.read_special("unknown"));
    EXPECT_EQ(pack.read_backgrounds().data, brackmoor::testing::SAMPLE_BACKGROUNDS);
    EXPECT_EQ(pack.shell_manifest_bytes(), "{\"schema\":\"manifest\"}\n");
    EXPECT_EQ(pack.include_source_urls(),
              (std::vector<std::string>{"https://www.example.test/", "https://assets.example.test/app/main.js"}));

    // An entry naming the same object under another type still reads; one
    // whose length differs names no object.
    wp::WebPayloadEntry entry = pack.routes().at("https://www.example.test/");
    entry.content_type = "text/plain";
    EXPECT_EQ(pack.read_entry(entry).data, "<!doctype html><title>home</title>\n");
    // The digest is still right, but an object is identified by digest and length together.
    entry.length += 1;
    EXPECT_EQ(message_of([&] { pack.read_entry(entry); }), "web payload resource references an unknown object");

    pack.close();
    pack.close();
    EXPECT_EQ(message_of([&] { pack.read_route("https://www.example.test/"); }), "web payload pack is closed");
    // The route table is kept in memory and outlives close(); only reading bodies needs the open
    // pack.
    EXPECT_EQ(pack.routes().size(), routes.size());
}

TEST(WebPack, PackWithoutPinsHasNoVerifiedDigestAndServesConcurrentReaders) {
    TempDir dir;
    write_file(dir / "ui.zip", sample_web_pack().bytes());
    wp::WebPayloadPack pack(dir / "ui.zip");
    EXPECT_FALSE(pack.verified_sha256());
    // Declared after the pack and the directory so that it is destroyed first: each jthread joins
    // in its destructor, before the pack its lambda refers to goes away.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                for (const auto& route : sample_routes()) EXPECT_EQ(pack.read_route(route.url)->data, route.body);
            }
        });
    }
}

// `build` gets a fresh sample and may edit its index or its finished members. `message` must match
// exactly, so a pack refused for some other reason fails the case.
struct OpenCase {
    const char* name;
    std::function<std::string(WebPackContent&)> build;  // the pack file's bytes
    const char* message;
};

json::Array& array_of(WebPackContent& c, const char* key) { return c.index.at(key).as_array(); }

// Appends at the end, so the index stays member 0.
std::vector<ZipEntry> with_extra(const WebPackContent& c, ZipEntry extra) {
    auto members = c.members();
    members.push_back(std::move(extra));
    return members;
}

TEST(WebPack, RefusesEveryBrokenPackWithItsSentence) {
    const std::string stray = "not listed";
    const std::vector<OpenCase> cases = {
        {"changed byte in the index (stale CRC)",
         [](WebPackContent& c) { return patched(c.bytes(), "\"schemaVersion\":1", "\"schemaVersion\":2"); },
         "web payload index is unreadable"},
        {"index with a space",
         [](WebPackContent& c) {
             auto m = c.members();
             m[0].data = patched(m[0].data, "\"schemaVersion\":1", "\"schemaVersion\": 1");
             return zip_bytes(m);
         },
         "web payload index is not canonical"},
        {"index without its final line feed",
         [](WebPackContent& c) {
             auto m = c.members();
             m[0].data.pop_back();
             return zip_bytes(m);
         },
         "web payload index is not canonical"},
        {"index keys out of order",
         [](WebPackContent& c) {
             // Moves schemaVersion to the front: it is cut out, substr(1) drops the old opening
             // brace, and the new text supplies another. The parsed value stays the same; only the
             // key order is wrong.
             auto m = c.members();
             m[0].data = "{\"schemaVersion\":1," + patched(m[0].data, "\"schemaVersion\":1,", "").substr(1);
             return zip_bytes(m);
         },
         "web payload index is not canonical"},
        {"upper-case hex in an escape",
         [](WebPackContent& c) {
             c.index.at("specials").at("catalogue").at("contentType") = "text/plain; title=\x7f";
             auto m = c.members();
             m[0].data = patched(m[0].data, "\\u007f", "\\u007F");
             return zip_bytes(m);
         },
         "web payload index is not canonical"},
        {"index with a repeated key",
         [](WebPackContent& c) {
             auto m = c.members();
             m[0].data = patched(m[0].data, "{\"backgrounds\"", "{\"schema\":\"x\",\"backgrounds\"");
             return zip_bytes(m);
         },
         "web payload index is invalid"},
        {"compressed member",
         [](WebPackContent& c) {
             auto m = c.members();
             m[1].deflate = true;
             return zip_bytes(m);
         },
         "web payload pack member is invalid"},
        {"duplicate member",
         [](WebPackContent& c) {
             auto m = c.members();
             return zip_bytes(with_extra(c, m[1]));
         },
         "web payload pack has a duplicate member"},
        {"Index.json beside index.json",
         [](WebPackContent& c) { return zip_bytes(with_extra(c, {"Index.json", "{}"})); },
         "web payload pack has a duplicate member"},
        {"extra object member",
         [&](WebPackContent& c) {
             // The name is correct for the content, yet the member is refused because the index
             // does not list it.
             return zip_bytes(with_extra(c, {wp::object_member_name(upper_sha(stray)), stray}));
         },
         "web payload pack inventory is not exact"},
        {"member outside objects/sha256/",
         [](WebPackContent& c) { return zip_bytes(with_extra(c, {"objects/other/a.body", "x"})); },
         "web payload pack member path is invalid"},
        {"member with a dot-dot segment",
         [](WebPackContent& c) { return zip_bytes(with_extra(c, {"objects/../index.json", "x"})); },
         "web payload member path is invalid"},
        {"listed object without its member",
         [](WebPackContent& c) {
             auto m = c.members();
             m.pop_back();
             return zip_bytes(m);
         },
         "web payload object file is inconsistent"},
        {"archive comment",
         [](WebPackContent& c) { return zip_bytes(c.members(), "comment"); },
         "web payload pack comment is not allowed"},
        {"index alone",
         [](WebPackContent& c) { return zip_bytes({c.members()[0]}); },
         "web payload pack inventory is invalid"},
        {"no index",
         [](WebPackContent& c) {
             auto m = c.members();
             m.erase(m.begin());
             return zip_bytes(m);
         },
         "web payload index is unavailable"},
        {"schemaVersion 1.0",
         [](WebPackContent& c) {
             // A floating-point 1.0 must not pass as the integer 1.
             c.index.at("schemaVersion") = 1.0;
             return c.bytes();
         },
         "web payload index schema is invalid"},
        {"repeated route URL",
         [](WebPackContent& c) {
             // Copying entry 1 in front of itself turns a, b, c into a, b, b, c. The list is still
             // in order, so this checks that each URL must be strictly greater than the one
             // before.
             auto& routes = array_of(c, "routes");
             routes.insert(routes.begin() + 1, routes[1]);
             return c.bytes();
         },
         "web payload route inventory is not canonical"},
        {"route URL not canonical",
         [](WebPackContent& c) {
             array_of(c, "routes")[0].at("url") = "http://cdn.example.test/img/%65mpty.png";
             return c.bytes();
         },
         "web payload route URL is invalid"},
        {"empty route list",
         [](WebPackContent& c) {
             array_of(c, "routes").clear();
             return c.bytes();
         },
         "web payload route inventory is invalid"},
        {"resource naming no object",
         [](WebPackContent& c) {
             // The digest still belongs to an object, but no object has that digest with this
             // length.
             array_of(c, "routes")[0].at("length") = 7;
             return c.bytes();
         },
         "web payload resource references an unknown object"},
        {"record with an extra key",
         [](WebPackContent& c) {
             array_of(c, "routes")[0].as_object().insert_or_assign("extra", 1);
             return c.bytes();
         },
         "web payload resource record is invalid"},
        {"boolean length",
         [](WebPackContent& c) {
             array_of(c, "routes")[0].at("length") = false;
             return c.bytes();
         },
         "web payload object length is invalid"},
        {"tiles in numeric order",
         [](WebPackContent& c) {
             // Tiles are ordered as text, where "10" comes before "2" because '1' is less than
             // '2'. The swap gives the order by number, which is refused.
             auto& tiles = array_of(c, "tiles");
             std::swap(tiles[0], tiles[1]);
             return c.bytes();
         },
         "web payload tile inventory is not canonical"},
        {"settings key not canonical",
         [](WebPackContent& c) {
             array_of(c, "settings")[0].at("queryKey") = "t=2&s=a+b";
             return c.bytes();
         },
         "web payload settings inventory is not canonical"},
        {"include that is not a route",
         [](WebPackContent& c) {
             c.index.at("shell").at("includeSourceUrls").as_array().push_back("https://other.example.test/");
             return c.bytes();
         },
         "web payload shell include list is invalid"},
        {"objects out of order",
         [](WebPackContent& c) {
             auto& objects = array_of(c, "objects");
             std::swap(objects[0], objects[1]);
             return c.bytes();
         },
         "web payload object inventory is not canonical"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Built anew for each case, since `build` changes the content it is given.
        WebPackContent content = sample_web_pack();
        write_file(dir / "ui.zip", c.build(content));
        EXPECT_EQ(message_of([&] { wp::WebPayloadPack pack(dir / "ui.zip"); }), c.message) << c.name;
    }
}

TEST(WebPack, RefusesPinsAndFilesThatAreNotTheExpectedPack) {
    TempDir dir;
    const std::string bytes = sample_web_pack().bytes();
    write_file(dir / "ui.zip", bytes);
    std::string wrong = upper_sha(bytes);
    // Swaps the first digit for another hex digit, so the pin stays well formed and the refusal
    // must come from the digest comparison.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const auto length = static_cast<std::int64_t>(bytes.size());

    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "ui.zip", std::string_view("abc")); }),
              "web payload pack pin is invalid");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "ui.zip", std::nullopt, 0); }),
              "web payload pack length pin is invalid");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "ui.zip", std::nullopt, length + 1); }),
              "web payload pack length does not match");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "ui.zip", std::string_view(wrong)); }),
              "web payload pack digest does not match");
    // A lower-case pin is the same pin.
    std::string lower = brackmoor::crypto::sha256_hex(bytes, brackmoor::crypto::HexCase::lower);
    EXPECT_EQ(wp::WebPayloadPack(dir / "ui.zip", std::string_view(lower)).verified_sha256(), upper_sha(bytes));

    std::filesystem::create_symlink(dir / "ui.zip", dir / "link.zip");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "link.zip"); }), "web payload pack is invalid");
    // The second name raises the link count of ui.zip itself, so the original path is now refused
    // too. Any check that needs ui.zip to open has to come before this line.
    std::filesystem::create_hard_link(dir / "ui.zip", dir / "hard.zip");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "ui.zip"); }), "web payload pack is invalid");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "missing.zip"); }), "web payload pack is invalid");

    // Over the pack bound (a sparse file, nothing is written).
    write_file(dir / "big.zip", bytes);
    ASSERT_EQ(::truncate((dir / "big.zip").c_str(), static_cast<off_t>(wp::MAX_PACK_BYTES + 1)), 0);
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "big.zip"); }), "web payload pack is invalid");
    write_file(dir / "empty.zip", "");
    EXPECT_EQ(message_of([&] { wp::WebPayloadPack(dir / "empty.zip"); }), "web payload pack is invalid");
}

TEST(WebPack, AFifoSwappedInForThePackIsRefusedWithoutHanging) {
    TempDir dir;
    const std::string bytes = sample_web_pack().bytes();
    write_file(dir / "ui.zip", bytes);
    // Has to exist before the swapping thread starts, because an exchange needs both names to be
    // present.
    ASSERT_EQ(::mkfifo((dir / "other").c_str(), 0600), 0);
    // A safety net, not a timed expectation: an open that hangs on the FIFO
    // ends the test process instead of the whole run.
    ::alarm(60);
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps the two names in one atomic step, so ui.zip is at each moment either
    // the pack or the FIFO and never missing. A plain rename would let some attempts fail merely
    // because the name was gone.
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, (dir / "ui.zip").c_str(), AT_FDCWD, (dir / "other").c_str(), RENAME_EXCHANGE);
    });
    std::set<std::string> outcomes;
    // The swap must land between two steps of the same opening to matter, so many attempts are
    // needed to give it the chance.
    for (int i = 0; i < 3000; ++i) {
        outcomes.insert(message_of([&] { wp::WebPayloadPack pack(dir / "ui.zip"); }));
    }
    done = true;
    swapper.join();
    ::alarm(0);
    // These are the outcomes allowed in a race: the pack opened, it was refused as not a proper
    // file, or a change was noticed. Whatever remains is an error; begin() is evaluated only when
    // the check has failed, so it is not dereferenced on an empty set.
    outcomes.erase("<no error>");
    outcomes.erase("web payload pack is invalid");
    outcomes.erase("web payload pack changed during review");
    EXPECT_TRUE(outcomes.empty()) << *outcomes.begin();
}

TEST(WebPack, BrokenBodyFailsOnlyItsOwnReads) {
    TempDir dir;
    WebPackContent content = sample_web_pack();
    // Must equal the sample's body exactly, because it serves both as the search text and as the
    // source of the member's name.
    const std::string home = "<!doctype html><title>home</title>\n";
    const std::string main_js = "console.log('hunt');\n";
    struct BodyCase {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        // The file's byte changes, its CRC-32 does not.
        {"changed byte in the file", patched(content.bytes(), home, "<!doctype html><title>HOME</title>\n"),
         "web payload object is unreadable"},
        // A writer that records the changed bytes' CRC-32 under the old name.
        {"changed body under its old name",
         [&] {
             auto m = content.members();
             for (auto& member : m) {
                 // Turns "<!doctype" into "<!Doctype". The archive is then rebuilt with a CRC that
                 // fits the new bytes, so only the SHA-256 in the member's name can reveal the
                 // change.
                 if (member.name == wp::object_member_name(upper_sha(home))) member.data[2] = 'D';
             }
             return zip_bytes(m);
         }(),
         "web payload object digest does not match"},
        // The local header names another member than the central entry.
        {"local header disagrees",
         [&] {
             std::string bytes = content.bytes();
             std::string name = wp::object_member_name(upper_sha(home));
             std::string other = name;
             // "objects/sha256/" has 15 characters, so index 15 is the first hex digit of the
             // digest. The changed name keeps its length, and with it the offsets of the archive.
             other[15] = other[15] == 'a' ? 'b' : 'a';
             auto at = bytes.find(name);  // the local header comes first
             bytes.replace(at, name.size(), other);
             return bytes;
         }(),
         "web payload object is unreadable"},
    };
    for (const auto& c : cases) {
        write_file(dir / "ui.zip", c.bytes);
        // No pins are given, because a pinned digest would refuse the whole file. Opening must
        // succeed here, since bodies are checked only when read.
        wp::WebPayloadPack pack(dir / "ui.zip");
        EXPECT_EQ(message_of([&] { pack.read_route("https://www.example.test/"); }), c.message) << c.name;
        EXPECT_EQ(pack.read_route("https://assets.example.test/app/main.js")->data, main_js) << c.name;
    }
}

TEST(WebPack, FormatFunctions) {
    // Values are decoded, sorted by key and encoded again. A semicolon does not separate pairs, so
    // "1;t=2" is one value and becomes 1%3Bt%3D2. A lone %C3 is not valid UTF-8 and turns into the
    // replacement character, %EF%BF%BD; %zz is no escape, so its percent sign is kept as %25. A
    // missing equals sign, an empty pair, the key S or a repeated key gives nullopt. The last two
    // rows mark the limit: 2 + 2046 = 2048 characters pass, 2049 do not.
    const std::vector<std::pair<std::string, std::optional<std::string>>> queries = {
        {"t=2&s=a%20b", "s=a+b&t=2"},
        {"s=a+b&t=2", "s=a+b&t=2"},
        {"s=%7e", "s=~"},
        {"s=1;t=2", "s=1%3Bt%3D2"},
        {"s=", "s="},
        {"s=%C3%A9", "s=%C3%A9"},
        {"s=%C3", "s=%EF%BF%BD"},
        {"s=%zz", "s=%25zz"},
        {"s", std::nullopt},
        {"s=1&&t=2", std::nullopt},
        {"S=1", std::nullopt},
        {"s=1&s=2", std::nullopt},
        {"", std::nullopt},
        {"s=" + std::string(2046, 'a'), "s=" + std::string(2046, 'a')},
        {"s=" + std::string(2047, 'a'), std::nullopt},
    };
    for (const auto& [query, expected] : queries) {
        EXPECT_EQ(wp::canonical_settings_query(query), expected) << query.substr(0, 40);
    }

    // Digests are passed in upper case and appear in member names in lower case; passing a
    // lower-case one is an error.
    const std::string digest(64, 'A');
    EXPECT_EQ(wp::object_member_name(digest), "objects/sha256/" + std::string(64, 'a') + ".body");
    EXPECT_EQ(message_of([] { wp::object_member_name(std::string(64, 'a')); }), "web payload object digest is invalid");

    auto info = wp::deterministic_zip_info("objects/sha256/x.body");
    // The upper 16 bits, 0x8124, are the Unix mode 0100444: a regular file that everyone may read
    // and nobody may write.
    EXPECT_EQ(info.external_attributes, 0x81240000u);
    // Day 1 in the low five bits, month 1 above them and year field 0, so the stamp does not
    // depend on when a pack is written.
    EXPECT_EQ(info.dos_date, 0x21);
    // Covers an empty path, a slash at either end, an empty segment, a dot segment, a colon and a
    // backslash.
    for (const char* bad : {"", "/a", "a/", "a//b", "a/./b", "a:b", "a\\b"}) {
        EXPECT_EQ(message_of([&] { wp::deterministic_zip_info(bad); }), "web payload member path is invalid") << bad;
    }
    EXPECT_EQ(message_of([] { wp::deterministic_zip_info(std::string(161, 'a')); }),
              "web payload member path is invalid");

    json::Value value = json::Object{{"b", "\x7f\xc3\xa9\n/"}, {"a", json::Array{1, true, nullptr}}};
    EXPECT_EQ(wp::canonical_index_bytes(value), "{\"a\":[1,true,null],\"b\":\"\\u007f\\u00e9\\n/\"}\n");
    // JSON has no way to write infinity, so the value is refused instead of being written in some
    // other form.
    EXPECT_EQ(message_of([] { wp::canonical_index_bytes(json::Value(std::numeric_limits<double>::infinity())); }),
              "web payload index is invalid");
}

}  // namespace
