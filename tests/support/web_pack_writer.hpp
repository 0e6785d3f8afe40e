// A small web pack writer for tests: builds the ZIP bytes by hand so a test
// can make exactly the broken pack it needs (a compressed or duplicate
// member, a comment, a stale CRC-32), and a synthetic valid pack content
// whose index a test may change before writing.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "launcher/shell/web_payload.hpp"

namespace brackmoor::testing {

struct ZipEntry {
    std::string name;
    // The uncompressed content, also when deflate is set; compression happens while the archive is
    // written.
    std::string data;
    bool deflate = false;  // method 8 with a real raw-deflate stream
};

namespace zip_detail {

// Writes the low 16 bits, low byte first, as ZIP requires. Higher bits are dropped: 0x12345
// becomes the bytes 45 23.
inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the signature 0x04034b50 comes out as 50 4b 03 04, which begins with "PK".
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::string raw_deflate(std::string_view data) {
    z_stream z{};
    // Negative window bits make zlib leave out its own header and checksum. ZIP method 8 holds
    // such a raw stream, and the archive carries its own CRC-32.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Sized for the worst case, so a single deflate call with Z_FINISH can take all the input and
    // finish the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    // The length has to be read before deflateEnd releases the stream state. The result code is
    // checked only after that, so a failure does not leak the state.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace zip_detail

// ZIP bytes with the deterministic member header; members in the given order.
inline std::string zip_bytes(const std::vector<ZipEntry>& entries, std::string_view comment = {}) {
    using zip_detail::put16;
    using zip_detail::put32;
    // Local headers and bodies go straight into out, while the central directory grows beside it
    // and is appended once all the offsets are known.
    std::string out;
    std::string central;
    for (const ZipEntry& entry : entries) {
        launcher::web_payload::ZipMemberInfo info;
        info.name = entry.name;
        // An entry that is not deflated takes the default method of ZipMemberInfo, and its data is
        // written unchanged.
        const std::uint16_t method = entry.deflate ? 8 : info.compression_method;
        const std::string stored = entry.deflate ? zip_detail::raw_deflate(entry.data) : entry.data;
        // ZIP defines the checksum over the uncompressed data, so it is taken from entry.data and
        // not from the stored bytes.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // Taken before the local header is written, because the central directory must point at
        // that header. A first member with a 5-byte name and 3 stored bytes takes 30 + 5 + 3
        // bytes, so the second starts at 38.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // These 26 bytes are the same in the local and the central header. Writing both through
        // one lambda keeps them in agreement; the stored size goes before the uncompressed one.
        auto common = [&](std::string& h) {
            put16(h, 20);  // version needed
            put16(h, 0);   // flags
            put16(h, method);
            put16(h, info.dos_time);
            put16(h, info.dos_date);
            put32(h, crc);
            put32(h, static_cast<std::uint32_t>(stored.size()));
            put32(h, static_cast<std::uint32_t>(entry.data.size()));
            put16(h, static_cast<std::uint32_t>(entry.name.size()));
            put16(h, 0);  // extra field
        };
        put32(out, 0x04034b50);
        common(out);
        out += entry.name;
        out += stored;

        put32(central, 0x02014b50);
        // The high byte names the creating system and the low byte the ZIP version. A
        // create_system of 3, for example, would give 0x0314.
        put16(central, (static_cast<std::uint32_t>(info.create_system) << 8) | 20);
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, info.internal_attributes);
        put32(central, info.external_attributes);
        put32(central, offset);
        central += entry.name;
    }
    // Must be read before the directory is appended, since the end record gives the position where
    // it starts.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive. The fields have 16 bits
    // and no ZIP64 records are written, so there must be fewer than 65536 entries.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

// Replaces an existing file. A failed open is also reported, because writing to a stream that did
// not open leaves it in the failed state.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("write failed");
}

// The content of a pack: its index value and its bodies by upper-case digest.
struct WebPackContent {
    // Independent of the bodies below: adding an object does not change it until sync_objects
    // runs, so a test can make the two disagree.
    json::Value index;
    std::map<std::string, std::string> objects;

    // A resource record for a body, adding the body as an object.
    json::Object record(std::string_view body, std::string_view content_type) {
        std::string digest = crypto::sha256_hex(body, crypto::HexCase::upper);
        // Equal bodies share one object, as a second emplace under the same digest does nothing.
        // An empty body is stored like any other, with length 0.
        objects.emplace(digest, std::string(body));
        return json::Object{{"contentType", std::string(content_type)},
                            {"length", static_cast<std::int64_t>(body.size())},
                            {"sha256", digest}};
    }

    // Rewrites the index's objects list from the bodies.
    void sync_objects() {
        // The map is ordered by digest, so the list comes out ascending and without duplicates.
        // Other index members, including records with older digests, are left alone.
        json::Array list;
        for (const auto& [digest, body] : objects) {
            list.push_back(json::Object{{"length", static_cast<std::int64_t>(body.size())}, {"sha256", digest}});
        }
        index.at("objects") = std::move(list);
    }

    // index.json (canonical) first, then one stored member per object.
    std::vector<ZipEntry> members() const {
        // Uses the index as it stands and does not call sync_objects, so an objects list changed
        // by a test reaches the archive unrepaired.
        std::vector<ZipEntry> out;
        out.push_back({std::string(launcher::web_payload::INDEX_MEMBER_NAME),
                       launcher::web_payload::canonical_index_bytes(index)});
        for (const auto& [digest, body] : objects) {
            out.push_back({launcher::web_payload::object_member_name(digest), body});
        }
        return out;
    }

    std::string bytes() const { return zip_bytes(members()); }
};

// Source URLs of the sample pack's routes, with their bodies and types.
struct SampleRoute {
    std::string url;
    std::string body;
    std::string content_type;
};

// The routes cover a port, an escaped path, a query string, plain http and an empty body. They are
// not in URL order here; sample_web_pack sorts them.
inline std::vector<SampleRoute> sample_routes() {
    return {
        {"https://assets.example.test/app/main.js", "console.log('hunt');\n", "application/javascript; charset=utf-8"},
        {"https://assets.example.test:8443/a%20b/", "<!doctype html><title>dir</title>\n", "text/html; charset=utf-8"},
        {"https://www.example.test/", "<!doctype html><title>home</title>\n", "text/html; charset=utf-8"},
        {"https://www.example.test/news?page=2&lang=en", "{\"items\":[]}\n", "application/json; charset=utf-8"},
        {"http://cdn.example.test/img/empty.png", "", "image/png"},
    };
}

// The sample's profile backgrounds: none chosen by the document but "None".
inline constexpr std::string_view SAMPLE_BACKGROUNDS =
    R"({"backgrounds":[{"id":-1,"name":"Most recent","url":"","active":false},)"
    R"({"id":0,"name":"None","url":"","active":true},)"
    R"({"id":3,"name":"Fenmarch dawn","url":"https://www.example.test/img/fenmarch-dawn.jpg","active":false}]})";

// A complete valid pack: routes, one settings page, two tiles, the
// backgrounds document, the five specials and the shell inputs.
inline WebPackContent sample_web_pack() {
    WebPackContent pack;
    // The value must hold an object before as_object is called. The reference stays usable during
    // the build because record only touches the bodies.
    pack.index = json::Object{};
    json::Object& index = pack.index.as_object();

    auto routes = sample_routes();
    // Sorted by bytes: ':' comes before 's', so the http URL is first, and '/' comes before ':',
    // so the assets host without a port precedes the one with port 8443.
    std::sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
    json::Array route_list;
    for (const auto& route : routes) {
        json::Object record = pack.record(route.body, route.content_type);
        record.insert_or_assign("url", route.url);
        route_list.push_back(std::move(record));
    }

    json::Object settings = pack.record("<html>settings s=a b, t=2</html>", "text/html; charset=utf-8");
    settings.insert_or_assign("queryKey", "s=a+b&t=2");

    json::Array tiles;
    // String order, not numeric order: "10/0/0.jpg" sorts before "2/0/0.jpg" because '1' is less
    // than '2'.
    for (const char* path : {"10/0/0.jpg", "2/0/0.jpg"}) {
        json::Object tile = pack.record(std::string("jpeg bytes of ") + path, "image/jpeg");
        tile.insert_or_assign("path", path);
        tiles.push_back(std::move(tile));
    }

    json::Object backgrounds = pack.record(std::string(SAMPLE_BACKGROUNDS), "application/json");
    backgrounds.insert_or_assign("path", std::string(launcher::web_payload::BACKGROUNDS_PATH));

    json::Object specials;
    for (std::string_view name : launcher::web_payload::SPECIAL_NAMES) {
        specials.insert_or_assign(name, pack.record("special " + std::string(name), "application/javascript"));
    }

    json::Object shell;
    shell.insert_or_assign("rewriteManifest", pack.record("{\"schema\":\"manifest\"}\n", "application/json"));
    shell.insert_or_assign("includeSourceUrls", json::Array{routes[3].url, routes[1].url});

    index.insert_or_assign("schema", std::string(launcher::web_payload::PACK_SCHEMA));
    index.insert_or_assign("schemaVersion", launcher::web_payload::PACK_SCHEMA_VERSION);
    // An empty placeholder that sync_objects replaces below, once every body has been recorded.
    index.insert_or_assign("objects", json::Array{});
    index.insert_or_assign("routes", std::move(route_list));
    index.insert_or_assign("settings", json::Array{std::move(settings)});
    index.insert_or_assign("backgrounds", std::move(backgrounds));
    index.insert_or_assign("tiles", std::move(tiles));
    index.insert_or_assign("specials", std::move(specials));
    index.insert_or_assign("shell", std::move(shell));
    pack.sync_objects();
    return pack;
}

}  // namespace brackmoor::testing
