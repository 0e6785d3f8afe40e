// Map locations: the stock multiplayer launcher's question, before a join,
// which spawn locations a lobby offers. Owns the request form, the row
// format, the validated projection that binds selectable rows to launch
// selections, and the service that authenticates the caller, finds the
// lobby's host and returns the host's rows. Rows and bindings come from the
// account authority; nothing here makes them up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "server/multiplayer/multiplayer_http.hpp"

namespace brackmoor::server::multiplayer {

inline constexpr std::size_t MAX_MAP_LOCATION_ROWS = 4096;
inline constexpr std::size_t MAX_MAP_RESPONSE_BYTES = 4'194'304;
inline constexpr std::size_t MAX_MAP_FORM_BYTES = 4096;
inline constexpr std::size_t MAX_MAP_SELECTION_BINDINGS = 4096;

// A projection that cannot be represented.
class MultiplayerMapError : public MultiplayerHttpError {
public:
    using MultiplayerHttpError::MultiplayerHttpError;
};

// The token-free request.
class MapLocationsRequest {
public:
    MapLocationsRequest(std::int64_t network_id, std::int64_t reserve);
    std::int64_t network_id() const noexcept { return network_id_; }
    std::int64_t reserve() const noexcept { return reserve_; }
    bool operator==(const MapLocationsRequest&) const = default;

private:
    std::int64_t network_id_;
    std::int64_t reserve_;
};

class MapLocationsForm {
public:
    // Exactly oauth_access_token, network_id and reserve, in any order.
    static MapLocationsForm parse(std::string_view body);
    const std::string& oauth_access_token() const noexcept { return oauth_access_token_; }
    const MapLocationsRequest& request() const noexcept { return request_; }

private:
    MapLocationsForm(std::string token, MapLocationsRequest request)
        : oauth_access_token_(std::move(token)), request_(request) {}
    std::string oauth_access_token_;
    MapLocationsRequest request_;
};

class MapLocationRow {
public:
    // Validates one static or dynamic row for the requested reserve.
    static MapLocationRow from_mapping(const json::Value& value, std::int64_t requested_reserve);
    // A fresh object in wire key order.
    json::Value payload() const;

    const json::Value& metadata() const noexcept { return metadata_; }
    const json::Value& pos() const noexcept { return pos_; }
    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& description() const noexcept { return description_; }
    std::int64_t reserve() const noexcept { return reserve_; }
    const std::string& location_type() const noexcept { return location_type_; }
    std::int64_t location_id() const noexcept { return location_id_; }
    const std::string& define() const noexcept { return define_; }
    const std::optional<std::int64_t>& item_id() const noexcept { return item_id_; }
    bool is_dynamic() const noexcept { return item_id_.has_value(); }
    bool operator==(const MapLocationRow&) const = default;

private:
    MapLocationRow() = default;
    json::Value metadata_;
    json::Value pos_;
    std::string name_;
    std::optional<std::string> description_;
    std::int64_t reserve_ = 0;
    std::string location_type_;
    std::int64_t location_id_ = 0;
    std::string define_;
    std::optional<std::int64_t> item_id_;
};

// Binds the row (id == start, type == loctype) to one launch selection.
class MapLocationSelection {
public:
    MapLocationSelection(std::int64_t start, std::string_view loctype, SelectionHandle selection);
    std::int64_t start() const noexcept { return start_; }
    const std::string& loctype() const noexcept { return loctype_; }
    const SelectionHandle& selection() const noexcept { return selection_; }

private:
    std::int64_t start_;
    std::string loctype_;
    SelectionHandle selection_;
};

class MapLocationsProjection {
public:
    MapLocationsProjection(const MapLocationsRequest& request, const std::vector<json::Value>& rows,
                           const std::vector<MapLocationSelection>& selections);

    const MapLocationsRequest& request() const noexcept { return request_; }
    // The compact answer bytes.
    const std::string& answer_json() const noexcept { return answer_json_; }
    // A fresh array read back from the held bytes on every call.
    json::Value payload() const;
    // The bound selection (the same object every time), or null. Exact and
    // case-sensitive.
    SelectionHandle selection_for(std::int64_t start, std::string_view loctype) const;
    std::size_t row_count() const noexcept { return row_count_; }
    std::size_t selection_count() const noexcept { return selections_.size(); }
    std::int64_t requested_reserve() const noexcept { return request_.reserve(); }

private:
    MapLocationsRequest request_;
    std::string answer_json_;
    std::size_t row_count_ = 0;
    std::map<std::pair<std::int64_t, std::string>, SelectionHandle, std::less<>> selections_;
};

using MapProjectionHandle = std::shared_ptr<const MapLocationsProjection>;

class AuthorizedMapLocations {
public:
    // Without an owner the owner is the caller's own authorization object.
    AuthorizedMapLocations(AuthorizationHandle authorization, MapLocationsRequest request,
                           MapProjectionHandle projection, AuthorizationHandle owner_authorization = nullptr);
    const AuthorizationHandle& authorization() const noexcept { return authorization_; }
    const MapLocationsRequest& request() const noexcept { return request_; }
    const MapProjectionHandle& projection() const noexcept { return projection_; }
    const AuthorizationHandle& owner_authorization() const noexcept { return owner_authorization_; }

private:
    AuthorizationHandle authorization_;
    MapLocationsRequest request_;
    MapProjectionHandle projection_;
    AuthorizationHandle owner_authorization_;
};

// The account authority the service needs (the bound account adapter).
class MultiplayerMapAccountSessionAdapter {
public:
    virtual ~MultiplayerMapAccountSessionAdapter() = default;
    // Null when the token does not authenticate. With an owner the rows are
    // that owner's and the result carries that very owner object.
    virtual std::shared_ptr<const AuthorizedMapLocations> authorize_locations(
        std::string_view token, std::string_view trusted_source_ipv4, const MapLocationsRequest& request,
        const AuthorizationHandle& owner_authorization) = 0;
    // True while the authorization is backed by a live alias and account session.
    virtual bool revalidate(const AuthorizationHandle& authorization) = 0;
};

// The control plane's part in a Map answer.
class MapLobbyAuthority {
public:
    virtual ~MapLobbyAuthority() = default;
    virtual AuthorizationHandle map_lobby_host_authorization(std::int64_t network_id, std::int64_t reserve) = 0;
    virtual bool map_lobby_matches(std::int64_t network_id, std::int64_t reserve) = 0;
    virtual bool map_lobby_is_active(std::int64_t network_id, std::int64_t reserve,
                                     const AuthorizationHandle& host_authorization) = 0;
    // Whether the plane's adapter is that very object; `candidate` is the
    // address of the most derived object (dynamic_cast<const void*>).
    virtual bool uses_account_session_adapter(const void* candidate) const = 0;
};

class MultiplayerMapLocationsService {
public:
    // std::invalid_argument "multiplayer map account session adapter is
    // invalid" or "multiplayer map control plane authority is invalid".
    explicit MultiplayerMapLocationsService(std::shared_ptr<MultiplayerMapAccountSessionAdapter> adapter,
                                            std::shared_ptr<MapLobbyAuthority> control_plane = nullptr);

    bool shares_account_session_adapter(const MapLobbyAuthority* plane) const;
    std::shared_ptr<const AuthorizedMapLocations> authorize(std::string_view body,
                                                            std::string_view client_address) const;
    // The answer array; no row leaves after the caller's alias, the host's
    // authority or the lobby has gone.
    json::Value response_payload(std::string_view body, std::string_view client_address) const;

private:
    void require_still_valid(const AuthorizedMapLocations& authorized, std::string_view source) const;

    std::shared_ptr<MultiplayerMapAccountSessionAdapter> adapter_;
    std::shared_ptr<MapLobbyAuthority> control_plane_;
};

std::ostream& operator<<(std::ostream& out, const MapLocationsRequest&);
std::ostream& operator<<(std::ostream& out, const MapLocationsForm&);
std::ostream& operator<<(std::ostream& out, const MapLocationRow&);
std::ostream& operator<<(std::ostream& out, const MapLocationSelection&);
std::ostream& operator<<(std::ostream& out, const MapLocationsProjection&);
std::ostream& operator<<(std::ostream& out, const AuthorizedMapLocations&);

}  // namespace brackmoor::server::multiplayer
