#include "server/gameplay/trophy_media_routes.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "server/app/json_answers.hpp"
#include "server/app/route_table.hpp"
#include "server/community/jpeg_sanitizer.hpp"
#include "server/community/trophy_media_store.hpp"

namespace brackmoor::server::gameplay {

namespace {

constexpr std::string_view UPLOAD_PREFIX = "/trophy-media/v1/upload/";
constexpr std::string_view IMAGE_PREFIX = "/trophy-media/v1/image/";
constexpr std::size_t CAPABILITY_LENGTH = 43;

Response method_not_allowed(std::string_view allow) {
    Response response;
    response.status = 405;
    response.headers.emplace_back("Allow", std::string(allow));
    response.headers.emplace_back("Content-Type", std::string(JSON_TYPE));
    response.body = R"({"error":"method_not_allowed"})";
    return response;
}

bool is_capability(std::string_view text) {
    if (text.size() != CAPABILITY_LENGTH) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.emplace_back(value);
    }
    return values;
}

bool acceptable_upload_type(const HeaderList& headers) {
    const auto types = header_values(headers, "content-type");
    if (types.size() != 1) return false;
    const std::string media = ascii::to_lower(trimmed(types[0].substr(0, types[0].find(';'))));
    if (media != "image/jpeg" && media != "application/json" && media != "application/octet-stream") return false;
    const auto encodings = header_values(headers, "content-encoding");
    if (encodings.size() > 1) return false;
    if (encodings.empty()) return true;
    const std::string encoding = ascii::to_lower(trimmed(encodings[0]));
    return encoding.empty() || encoding == "identity";
}

Response upload(community::TrophyMediaStore& store, std::string_view capability, std::string_view variant,
                const HeaderList& headers, std::string_view body) {
    if (!acceptable_upload_type(headers)) return detail::error(415, "unsupported_media_type");
    std::optional<community::TrophyMediaRecord> record;
    try {
        record = store.store_upload_variant(capability, variant, body);
    } catch (const community::TrophyMediaCapabilityError&) {
        return detail::error(404, "not_found");
    } catch (const community::TrophyMediaValidationError&) {
        return detail::error(400, "invalid_upload");
    } catch (const community::TrophyMediaConflictError&) {
        return detail::error(409, "upload_conflict");
    } catch (const community::TrophyMediaQuotaError&) {
        return detail::error(507, "storage_quota_exceeded");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return detail::error(503, "temporarily_unavailable");
    }
    std::string name;
    std::int64_t size = 0;
    if (record) {
        const community::TrophyMediaVariant& published = variant == "original" ? record->original : record->thumbnail;
        name = "trophy-media/" + published.sha256 + ".jpg";
        size = published.byte_length;
    } else {
        name = "trophy-media/" + std::string(variant) + ".jpg";
        size = static_cast<std::int64_t>(body.size());
    }
    json::Object answer;
    answer.insert_or_assign("kind", json::Value("storage#object"));
    answer.insert_or_assign("contentType", json::Value("image/jpeg"));
    answer.insert_or_assign("name", json::Value(std::move(name)));
    answer.insert_or_assign("size", json::Value(std::to_string(size)));
    Response response;
    response.headers = {{"Content-Type", std::string(JSON_TYPE)},
                        {"Cache-Control", "no-store, max-age=0"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = json::to_answer_json(answer);
    return response;
}

Response image(community::TrophyMediaStore& store, std::string_view digest, const HeaderList& headers) {
    community::PublicTrophyMedia media;
    try {
        media = store.read_public_digest(digest);
    } catch (const community::TrophyMediaNotFoundError&) {
        return detail::error(404, "not_found");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return detail::error(503, "temporarily_unavailable");
    }
    Response response;
    response.headers = {{"Content-Type", "image/jpeg"},
                        {"Cache-Control", "public, max-age=31536000, immutable"},
                        {"ETag", media.etag},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cross-Origin-Resource-Policy", "cross-origin"}};
    const auto tags = header_values(headers, "if-none-match");
    if (tags.size() == 1 && trimmed(tags[0]) == media.etag) {
        response.status = 304;
    } else {
        response.body = std::move(media.data);
    }
    return response;
}

}  // namespace

Response trophy_media_request(community::TrophyMediaStore& store, const FirstPartyHosts& hosts,
                              std::string_view method, std::string_view host, std::string_view target,
                              std::string_view path, const HeaderList& headers, std::string_view body) {
    if (target.find_first_of("?#") != std::string_view::npos) return detail::error(400, "invalid_request");
    if (path.starts_with(UPLOAD_PREFIX)) {
        const std::string_view rest = path.substr(UPLOAD_PREFIX.size());
        const std::size_t slash = rest.find('/');
        const std::string_view capability = rest.substr(0, slash);
        const std::string_view variant = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (slash == std::string_view::npos || !is_capability(capability) ||
            (variant != "original" && variant != "thumbnail")) {
            return detail::error(404, "not_found");
        }
        if (host != hosts.host(HostRole::photo)) return detail::error(404, "not_found");
        if (method != "POST") return method_not_allowed("POST");
        return upload(store, capability, variant, headers, body);
    }
    if (path.starts_with(IMAGE_PREFIX)) {
        const std::string_view file = path.substr(IMAGE_PREFIX.size());
        if (file.size() != 68 || !file.ends_with(".jpg") ||
            !crypto::is_hex(file.substr(0, 64), 64, crypto::HexCase::lower)) {
            return detail::error(404, "not_found");
        }
        if (method != "GET") return method_not_allowed("GET");
        return image(store, file.substr(0, 64), headers);
    }
    return detail::error(404, "not_found");
}

}  // namespace brackmoor::server::gameplay
