/*
 * Answers a launcher's form post with a checked JSON array of map location rows. response_payload
 * calls authorize, which parses the form, asks the control plane, if there is one, for the lobby's
 * host, and then asks the adapter for rows under that host. What comes back must carry the same
 * request and the expected owner. Rows and selections are validated as a MapLocationsProjection is
 * built, which serialises them once and serves every later read from those bytes. Live state is
 * tested at the end of authorize and again once the rows have been read, since an alias or lobby
 * can end in between.
 */
#include "server/multiplayer/multiplayer_map.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <unordered_set>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::multiplayer {

namespace {

// Text limits count bytes, not characters: 2,000 characters of three bytes each make 6,000 bytes
// and are too long.
constexpr std::size_t MAX_MAP_TEXT_BYTES = 4096;
constexpr std::size_t MAX_METADATA_BYTES = 65'536;
constexpr std::size_t MAX_METADATA_NODES = 2048;
constexpr std::size_t MAX_METADATA_DEPTH = 8;
constexpr std::size_t MAX_METADATA_ARRAY = 1024;
constexpr std::size_t MAX_METADATA_MEMBERS = 256;
constexpr std::size_t MAX_METADATA_KEY_BYTES = 256;
constexpr double MAX_POSITION = 1e12;
constexpr double MAX_METADATA_NUMBER = 1e15;

// Marked noreturn, so callers can use a value straight after its test, as from_mapping does with
// *pos.
[[noreturn]] void map_error(const std::string& message) { throw MultiplayerMapError(message); }

// An empty string passes. The size test comes first, which keeps the two scans after it to at most
// 4096 bytes.
bool is_map_text(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.as_string();
    return s.size() <= MAX_MAP_TEXT_BYTES && s.find('\0') == std::string::npos && utf8::is_valid(s);
}

// Both ends are inclusive. The type test has to come first, because as_int64 is only meant for a
// value that holds an integer.
bool is_int_in(const json::Value& value, std::int64_t low, std::int64_t high) {
    return value.is_int64() && value.as_int64() >= low && value.as_int64() <= high;
}

// Integers are compared as doubles. The bounds in use, 1e12 and 1e15, lie below 2^53 (about 9e15),
// up to which that conversion is exact, so rounding cannot bring a larger integer inside them. A
// bound above 2^53 would lose this.
bool is_bounded_number(const json::Value& value, double bound) {
    if (value.is_int64()) {
        const auto v = value.as_int64();
        return static_cast<double>(v) >= -bound && static_cast<double>(v) <= bound;
    }
    if (value.is_double()) {
        const double v = value.as_double();
        return std::isfinite(v) && std::fabs(v) <= bound;
    }
    return false;
}

// x, y and z in that order, or nothing.
std::optional<json::Value> position(const json::Value& value) {
    // Three members, with all three axes found below, leave no room for another key: x, y, z and w
    // fail on the size, x, y and w on the missing z.
    if (!value.is_object() || value.as_object().size() != 3) return std::nullopt;
    json::Object out;
    for (const char* axis : {"x", "y", "z"}) {
        const json::Value* v = value.as_object().find(axis);
        if (v == nullptr || !is_bounded_number(*v, MAX_POSITION)) return std::nullopt;
        out.insert_or_assign(axis, *v);
    }
    return json::Value(std::move(out));
}

// The object's bounds, walked with a work list rather than recursion.
bool is_metadata_object(const json::Value& root) {
    // Holds pointers into root, which stays unchanged during the walk. Root is at depth 0 and each
    // child is pushed one deeper than its parent.
    std::vector<std::pair<const json::Value*, std::size_t>> work{{&root, 0}};
    std::size_t nodes = 0;
    while (!work.empty()) {
        const auto [value, depth] = work.back();
        work.pop_back();
        // Nodes are counted as they leave the list, root included. Depth 8 is the last that
        // passes, so a container there has to be empty: its children would be at depth 9.
        if (++nodes > MAX_METADATA_NODES || depth > MAX_METADATA_DEPTH) return false;
        switch (value->kind()) {
            case json::Value::Kind::null:
            case json::Value::Kind::boolean:
            // Integers pass without a bound here; MAX_METADATA_NUMBER is applied to Kind::number
            // alone.
            case json::Value::Kind::integer: break;
            case json::Value::Kind::big_integer: return false;
            case json::Value::Kind::number:
                if (!is_bounded_number(*value, MAX_METADATA_NUMBER)) return false;
                break;
            case json::Value::Kind::string:
                if (value->as_string().size() > MAX_METADATA_BYTES || !utf8::is_valid(value->as_string())) return false;
                break;
            case json::Value::Kind::array:
                // The size is tested before the items are pushed, so an oversized array adds
                // nothing to the work list.
                if (value->as_array().size() > MAX_METADATA_ARRAY) return false;
                for (const json::Value& item : value->as_array()) work.emplace_back(&item, depth + 1);
                break;
            case json::Value::Kind::object:
                if (value->as_object().size() > MAX_METADATA_MEMBERS) return false;
                for (const auto& [key, member] : value->as_object()) {
                    // A NUL byte is refused in keys but not in string values, which are tested
                    // only for size and UTF-8.
                    if (key.empty() || key.size() > MAX_METADATA_KEY_BYTES || key.find('\0') != std::string::npos ||
                        !utf8::is_valid(key)) {
                        return false;
                    }
                    work.emplace_back(&member, depth + 1);
                }
                break;
        }
    }
    // The walk limits each string by itself, while this limits the whole text, escapes and
    // punctuation included. Two strings of 40,000 bytes pass the walk but fail here, as 80,000 is
    // over 65,536. Running it last means only a tree of bounded size and depth is serialised.
    try {
        return json::to_answer_json(root).size() <= MAX_METADATA_BYTES;
    } catch (const json::Error&) {
        return false;
    }
}

// Both kinds of row carry these eight keys, and a dynamic row adds item_id. Their order has no
// effect, since they are only looked up.
constexpr std::string_view STATIC_KEYS[] = {"id", "pos", "name", "type", "define", "reserve", "metadata", "description"};

// Runs a call into an authority and narrows what can escape to two exception types. Those two pass
// unchanged, and anything else, even an exception not derived from std::exception, becomes
// MultiplayerContractUnavailable with the fixed text given, so the authority's own message goes no
// further. The result is returned by value.
template <class F>
auto through_authority(F&& call, const char* unavailable) {
    try {
        return call();
    } catch (const MultiplayerAuthenticationError&) {
        throw;
    } catch (const MultiplayerContractUnavailable&) {
        throw;
    } catch (...) {
        throw MultiplayerContractUnavailable(unavailable);
    }
}

constexpr const char* AUTHORITY_UNAVAILABLE = "map locations authority is unavailable";
constexpr const char* LOBBY_UNAVAILABLE = "map locations lobby is unavailable";

}  // namespace

// A request that exists is therefore in range, and later code can compare requests without testing
// the numbers again.
MapLocationsRequest::MapLocationsRequest(std::int64_t network_id, std::int64_t reserve)
    : network_id_(network_id), reserve_(reserve) {
    if (network_id < MIN_NETWORK_ID || network_id > MAX_NETWORK_ID) map_error("network ID is invalid");
    if (reserve < 1 || reserve > MAX_INT32_ID) map_error("reserve is invalid");
}

MapLocationsForm MapLocationsForm::parse(std::string_view body) {
    static const std::vector<std::string_view> NAMES = {"oauth_access_token", "network_id", "reserve"};
    // The values come back in the order of NAMES, not of the body, so the indexes below depend on
    // that list: v[0] is the token, v[1] the network ID, v[2] the reserve.
    const std::vector<std::string> v = parse_form_fields(body, 4, NAMES, MAX_MAP_FORM_BYTES);
    if (!is_alias_token(v[0])) throw InvalidMultiplayerRequest("OAuth token is invalid");
    // The ranges are those of the MapLocationsRequest constructor. Testing them here first makes
    // bad form input an InvalidMultiplayerRequest rather than a MultiplayerMapError.
    const auto network_id = decimal_in_range(v[1], MIN_NETWORK_ID, MAX_NETWORK_ID);
    if (!network_id) throw InvalidMultiplayerRequest("network ID is invalid");
    const auto reserve = decimal_in_range(v[2], 1, MAX_INT32_ID);
    if (!reserve) throw InvalidMultiplayerRequest("reserve is invalid");
    return MapLocationsForm(v[0], MapLocationsRequest(*network_id, *reserve));
}

// Checks the shape first, then each field, and throws at the first failure, so a half-filled row
// never gets out. The at() lookups rely on the key check having passed.
MapLocationRow MapLocationRow::from_mapping(const json::Value& value, std::int64_t requested_reserve) {
    if (!value.is_object()) map_error("map location row shape is invalid");
    const json::Object& o = value.as_object();
    // Nine members with item_id make a dynamic row. Nine without it count as static and fail the
    // size test, which then wants eight. Eight members that include item_id must lack a static key
    // and fail there.
    const bool dynamic = o.size() == 9 && o.contains("item_id");
    if (o.size() != (dynamic ? 9u : 8u) ||
        !std::all_of(std::begin(STATIC_KEYS), std::end(STATIC_KEYS), [&](std::string_view k) { return o.contains(k); })) {
        map_error("map location row shape is invalid");
    }
    MapLocationRow row;
    const json::Value& id = o.at("id");
    if (!is_int_in(id, 0, MAX_INT32_ID)) map_error("map location ID is invalid");
    row.location_id_ = id.as_int64();
    auto pos = position(o.at("pos"));
    if (!pos) map_error("map location position is invalid");
    row.pos_ = std::move(*pos);
    if (!is_map_text(o.at("name"))) map_error("map location name is invalid");
    row.name_ = o.at("name").as_string();
    if (!is_map_text(o.at("type"))) map_error("map location type is invalid");
    row.location_type_ = o.at("type").as_string();
    if (!is_map_text(o.at("define"))) map_error("map location define is invalid");
    row.define_ = o.at("define").as_string();
    const json::Value& description = o.at("description");
    // Null is a valid description and leaves description_ empty; payload turns it back into null.
    if (!description.is_null() && !is_map_text(description)) map_error("map location description is invalid");
    if (description.is_string()) row.description_ = description.as_string();
    const json::Value& reserve = o.at("reserve");
    if (!is_int_in(reserve, 1, MAX_INT32_ID)) map_error("map location reserve is invalid");
    // One row for another reserve fails the whole projection; it is not skipped.
    if (reserve.as_int64() != requested_reserve) map_error("map location reserve does not match the request");
    row.reserve_ = reserve.as_int64();
    if (dynamic) {
        const json::Value& item_id = o.at("item_id");
        if (!is_int_in(item_id, 0, MAX_INT32_ID)) map_error("map location item ID is invalid");
        row.item_id_ = item_id.as_int64();
    }
    const char* kind_error = dynamic ? "dynamic map location row is invalid" : "static map location row is invalid";
    const json::Value& metadata = o.at("metadata");
    // Dynamic metadata is an object and static metadata is a string. This has to be settled before
    // the next check, which calls as_string on a static row.
    if (dynamic ? !metadata.is_object() : !metadata.is_string()) map_error(kind_error);
    const bool metadata_ok = dynamic ? is_metadata_object(metadata)
                                     : metadata.as_string().size() <= MAX_METADATA_BYTES &&
                                           utf8::is_valid(metadata.as_string());
    if (!metadata_ok) map_error("map location metadata is invalid");
    row.metadata_ = metadata;
    // A dynamic row needs type equal to define, and a static row needs them to differ. With both
    // set to "a" and no item_id the comparison gives true against false, so the row is refused.
    if ((row.location_type_ == row.define_) != dynamic) map_error(kind_error);
    return row;
}

json::Value MapLocationRow::payload() const {
    json::Object out;
    out.reserve(9);
    out.insert_or_assign("metadata", metadata_);
    out.insert_or_assign("pos", pos_);
    out.insert_or_assign("name", name_);
    // A missing item ID leaves its key out, while a missing description is written as null. A
    // static row thus has eight keys again and a dynamic one nine, the shapes from_mapping
    // accepts.
    if (item_id_) out.insert_or_assign("item_id", *item_id_);
    out.insert_or_assign("description", description_ ? json::Value(*description_) : json::Value(nullptr));
    out.insert_or_assign("reserve", reserve_);
    out.insert_or_assign("type", location_type_);
    out.insert_or_assign("id", location_id_);
    out.insert_or_assign("define", define_);
    return out;
}

MapLocationSelection::MapLocationSelection(std::int64_t start, std::string_view loctype, SelectionHandle selection)
    : start_(start), loctype_(loctype), selection_(std::move(selection)) {
    if (start < 0 || start > MAX_INT32_ID) map_error("map selection start is invalid");
    // Wrapped in a json::Value only to reuse the text rule of the rows. Whether a matching row
    // exists is decided later, in MapLocationsProjection.
    if (!is_map_text(json::Value(loctype))) map_error("map selection location type is invalid");
    if (!selection_) map_error("map launch selection is invalid");
}

// All rows are validated before the bindings, because each binding has to name one of them. Any
// failure throws from the constructor, so no partial projection exists. Row order is kept in the
// answer.
MapLocationsProjection::MapLocationsProjection(const MapLocationsRequest& request, const std::vector<json::Value>& rows,
                                               const std::vector<MapLocationSelection>& selections)
    : request_(request) {
    if (rows.size() > MAX_MAP_LOCATION_ROWS) map_error("map location rows exceed capacity");
    json::Array payloads;
    payloads.reserve(rows.size());
    std::set<std::pair<std::int64_t, std::string>, std::less<>> row_keys;
    std::unordered_set<std::int64_t> ids;
    for (const json::Value& value : rows) {
        const MapLocationRow row = MapLocationRow::from_mapping(value, request.reserve());
        // Uniqueness goes by ID alone: two rows with ID 5 are refused even when their types
        // differ.
        if (!ids.insert(row.location_id()).second) map_error("map location IDs are duplicated");
        row_keys.emplace(row.location_id(), row.location_type());
        payloads.push_back(row.payload());
    }
    if (selections.size() > MAX_MAP_SELECTION_BINDINGS) map_error("map selection bindings exceed capacity");
    for (const MapLocationSelection& binding : selections) {
        auto key = std::make_pair(binding.start(), binding.loctype());
        if (selections_.contains(key)) map_error("map selection bindings are duplicated");
        // The ID and type must both match. A binding for 5 and "a" is refused when row 5 has type
        // "b".
        if (!row_keys.contains(key)) map_error("map selection has no exact response row");
        selections_.emplace(std::move(key), binding.selection());
    }
    // Taken before the next step moves payloads away.
    row_count_ = payloads.size();
    try {
        answer_json_ = json::to_answer_json(json::Value(std::move(payloads)));
    } catch (const json::Error&) {
        map_error("map locations JSON is invalid");
    }
    // The row limit does not bound the bytes, since one row may carry up to 65,536 bytes of
    // metadata: 100 such rows already pass the 4,194,304 allowed.
    if (answer_json_.size() > MAX_MAP_RESPONSE_BYTES) map_error("map locations response is too large");
}

json::Value MapLocationsProjection::payload() const { return json::parse(answer_json_); }

SelectionHandle MapLocationsProjection::selection_for(std::int64_t start, std::string_view loctype) const {
    const auto it = selections_.find(std::make_pair(start, std::string(loctype)));
    return it == selections_.end() ? nullptr : it->second;
}

AuthorizedMapLocations::AuthorizedMapLocations(AuthorizationHandle authorization, MapLocationsRequest request,
                                               MapProjectionHandle projection, AuthorizationHandle owner_authorization)
    : authorization_(std::move(authorization)),
      request_(request),
      projection_(std::move(projection)),
      owner_authorization_(std::move(owner_authorization)) {
    if (!authorization_) throw MultiplayerHttpError("multiplayer account authorization is invalid");
    // Requests are compared by value, so the projection may hold its own copy.
    if (!projection_ || !(projection_->request() == request_)) {
        map_error("authorized map locations projection is invalid");
    }
    // Runs after the null test above, so owner_authorization_ is set in every finished object. A
    // caller who is the owner shares one handle for both, which require_still_valid recognises by
    // comparing them.
    if (!owner_authorization_) owner_authorization_ = authorization_;
}

MultiplayerMapLocationsService::MultiplayerMapLocationsService(
    std::shared_ptr<MultiplayerMapAccountSessionAdapter> adapter, std::shared_ptr<MapLobbyAuthority> control_plane)
    : adapter_(std::move(adapter)), control_plane_(std::move(control_plane)) {
    if (!adapter_) throw std::invalid_argument("multiplayer map account session adapter is invalid");
    if (control_plane_) {
        bool shared = false;
        try {
            // Host authorizations from the plane are later handed to this adapter, so both must
            // work on the same object. The cast yields the address of the whole object, which
            // stays the same whichever base class the pointer has. A plane that throws counts as
            // not sharing.
            shared = control_plane_->uses_account_session_adapter(dynamic_cast<const void*>(adapter_.get()));
        } catch (...) {
            shared = false;
        }
        if (!shared) throw std::invalid_argument("multiplayer map control plane authority is invalid");
    }
}

bool MultiplayerMapLocationsService::shares_account_session_adapter(const MapLobbyAuthority* plane) const {
    // A null plane gives false even when the service has none itself.
    if (plane == nullptr || plane != control_plane_.get()) return false;
    try {
        return plane->uses_account_session_adapter(dynamic_cast<const void*>(adapter_.get()));
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const AuthorizedMapLocations> MultiplayerMapLocationsService::authorize(
    std::string_view body, std::string_view client_address) const {
    // The form and the source address are both checked before an authority is called.
    const MapLocationsForm form = MapLocationsForm::parse(body);
    const std::string source = require_trusted_source(client_address);
    const MapLocationsRequest& request = form.request();

    AuthorizationHandle host;
    if (control_plane_) {
        // The lobby is looked up before the token is examined.
        host = through_authority(
            [&]() -> AuthorizationHandle {
                if (!control_plane_->map_lobby_matches(request.network_id(), request.reserve())) return nullptr;
                return control_plane_->map_lobby_host_authorization(request.network_id(), request.reserve());
            },
            LOBBY_UNAVAILABLE);
        // An unmatched lobby and a missing host end in the same error and text as a failing
        // control plane.
        if (!host) throw MultiplayerContractUnavailable(LOBBY_UNAVAILABLE);
    }

    // Without a control plane host is null, and the result has to name the caller as its own
    // owner.
    auto result = through_authority(
        [&] { return adapter_->authorize_locations(form.oauth_access_token(), source, request, host); },
        AUTHORITY_UNAVAILABLE);
    if (!result) throw MultiplayerAuthenticationError("stock token is invalid");
    // Has to precede the next check, which dereferences the projection.
    if (!result->authorization() || !result->projection() || !result->owner_authorization()) {
        throw MultiplayerContractUnavailable("map locations authority returned an invalid projection");
    }
    if (!(result->request() == request) || !(result->projection()->request() == request)) {
        throw MultiplayerContractUnavailable("map locations authority changed the request");
    }
    // Handles are compared, not contents: the owner must be the very object the plane supplied,
    // and an equal copy is refused.
    const AuthorizationHandle& expected_owner = control_plane_ ? host : result->authorization();
    if (result->owner_authorization() != expected_owner) {
        throw MultiplayerContractUnavailable("map locations authority changed the lobby owner");
    }
    // State may have changed while the adapter was working, so it is tested once more before the
    // result is handed out.
    require_still_valid(*result, source);
    return result;
}

// Goes from the caller to the host to the lobby. Failures of the caller's source or alias are
// authentication errors, while a lost host or lobby is reported as an unavailable contract.
void MultiplayerMapLocationsService::require_still_valid(const AuthorizedMapLocations& authorized,
                                                         std::string_view source) const {
    const auto revalidate = [&](const AuthorizationHandle& authorization) {
        return through_authority([&] { return adapter_->revalidate(authorization); }, AUTHORITY_UNAVAILABLE);
    };
    if (!crypto::constant_time_equal(authorized.authorization()->trusted_source_ipv4(), source)) {
        throw MultiplayerAuthenticationError("multiplayer account source is invalid");
    }
    if (!revalidate(authorized.authorization())) {
        throw MultiplayerAuthenticationError("multiplayer account authority is invalid");
    }
    // When the caller is the owner, both handles are the same object and the second call is
    // skipped.
    if (authorized.owner_authorization() != authorized.authorization() &&
        !revalidate(authorized.owner_authorization())) {
        throw MultiplayerContractUnavailable("map locations host authority is invalid");
    }
    if (control_plane_) {
        const MapLocationsRequest& request = authorized.request();
        const bool active = through_authority(
            [&] {
                return control_plane_->map_lobby_is_active(request.network_id(), request.reserve(),
                                                           authorized.owner_authorization());
            },
            LOBBY_UNAVAILABLE);
        if (!active) throw MultiplayerContractUnavailable(LOBBY_UNAVAILABLE);
    }
}

json::Value MultiplayerMapLocationsService::response_payload(std::string_view body,
                                                             std::string_view client_address) const {
    const auto authorized = authorize(body, client_address);
    json::Value rows = authorized->projection()->payload();
    // Comes after the rows are read back, as the last step before returning; if it throws, the
    // rows are dropped.
    require_still_valid(*authorized, authorized->authorization()->trusted_source_ipv4());
    return rows;
}

// The stream operators print fixed text in place of values, which keeps tokens, names and IDs out
// of logs. A new field should not be printed here.
std::ostream& operator<<(std::ostream& out, const MapLocationsRequest&) { return out << "MapLocationsRequest(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const MapLocationsForm&) { return out << "MapLocationsForm(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const MapLocationRow&) { return out << "MapLocationRow(<redacted>)"; }
std::ostream& operator<<(std::ostream& out, const MapLocationSelection&) {
    return out << "MapLocationSelection(<redacted>)";
}
std::ostream& operator<<(std::ostream& out, const MapLocationsProjection& projection) {
    return out << "MapLocationsProjection(row_count=" << projection.row_count()
               << ", selection_count=" << projection.selection_count() << ", <redacted>)";
}
std::ostream& operator<<(std::ostream& out, const AuthorizedMapLocations& authorized) {
    // The request goes through its own operator above, so its numbers stay hidden too.
    return out << "AuthorizedMapLocations(request=" << authorized.request() << ", <redacted>)";
}

}  // namespace brackmoor::server::multiplayer
