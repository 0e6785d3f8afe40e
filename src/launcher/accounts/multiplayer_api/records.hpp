// The launcher's records of the relay's Network/list and Map/locations
// answers: each row is checked whole against fixed rules (one bad row fails
// the whole answer), plus the checks that a chosen lobby or location is
// still the current one. The text rules also bound what the launcher sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

// Wire text: NFC, no NUL, no character of category C, Zl or Zp, a code point
// count in [min, max] and, when given, at most max_bytes of UTF-8. With
// `description`, tab, carriage return and line feed are allowed too.
// LauncherError "The <label> is invalid." otherwise.
std::string check_wire_text(const json::Value& value, std::size_t min_chars, std::size_t max_chars,
                            std::string_view label, std::optional<std::size_t> max_bytes = std::nullopt,
                            bool description = false);
bool is_wire_text(std::string_view text, std::size_t min_chars, std::size_t max_chars,
                  std::optional<std::size_t> max_bytes = std::nullopt, bool description = false);

// A JSON integer (no fraction, no boolean) in [low, high]; LauncherError
// "The relay returned an invalid <label>." otherwise.
std::int64_t check_relay_integer(const json::Value& value, std::int64_t low, std::int64_t high,
                                 std::string_view label);

class MultiplayerLobby {
public:
    using Identity = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, std::string,
                                std::int64_t, std::int64_t, bool, bool, bool, std::optional<std::int64_t>,
                                std::optional<std::int64_t>>;

    // One Network/list row.
    static MultiplayerLobby from_payload(const json::Value& row);

    std::int64_t network_id() const noexcept { return network_id_; }
    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& description() const noexcept { return description_; }
    std::int64_t host_user_id() const noexcept { return host_user_id_; }
    const std::string& host_handle() const noexcept { return host_handle_; }
    std::int64_t reserve_id() const noexcept { return reserve_id_; }
    const std::string& reserve_name() const noexcept { return reserve_name_; }
    const std::string& reserve_define() const noexcept { return reserve_define_; }
    std::int64_t start_ts() const noexcept { return start_ts_; }
    std::int64_t clients_len() const noexcept { return clients_len_; }
    std::int64_t max_players() const noexcept { return max_players_; }
    bool password_protected() const noexcept { return password_protected_; }
    bool public_game() const noexcept { return public_game_; }
    bool free_players() const noexcept { return free_players_; }
    const std::optional<std::int64_t>& hs_min() const noexcept { return hs_min_; }
    const std::optional<std::int64_t>& hs_max() const noexcept { return hs_max_; }
    const std::string& country_code() const noexcept { return country_code_; }
    const std::string& continent_code() const noexcept { return continent_code_; }

    // What stays the same while players come and go.
    Identity identity() const;
    // "<name> - <reserve name> (<members>/<limit>)[ [password]] [<network id>]"
    std::string display_name() const;
    bool operator==(const MultiplayerLobby&) const = default;

private:
    MultiplayerLobby() = default;
    std::int64_t network_id_ = 0;
    std::string name_;
    std::optional<std::string> description_;
    std::int64_t host_user_id_ = 0;
    std::string host_handle_;
    std::int64_t reserve_id_ = 0;
    std::string reserve_name_;
    std::string reserve_define_;
    std::int64_t start_ts_ = 0;
    std::int64_t clients_len_ = 0;
    std::int64_t max_players_ = 0;
    bool password_protected_ = false;
    bool public_game_ = false;
    bool free_players_ = false;
    std::optional<std::int64_t> hs_min_;
    std::optional<std::int64_t> hs_max_;
    std::string country_code_;
    std::string continent_code_;
};

inline constexpr std::size_t MAX_MULTIPLAYER_LOBBIES = 256;

class MultiplayerLobbySnapshot {
public:
    // fetched_at finite and >= 0; at most 256 lobbies with distinct network
    // ids; else "The relay returned an invalid multiplayer lobby list.".
    MultiplayerLobbySnapshot(double fetched_at, std::vector<MultiplayerLobby> lobbies);
    double fetched_at() const noexcept { return fetched_at_; }
    const std::vector<MultiplayerLobby>& lobbies() const noexcept { return lobbies_; }
    // "Select a current multiplayer lobby." outside [0, count).
    const MultiplayerLobby& lobby_at(std::int64_t index) const;

private:
    double fetched_at_;
    std::vector<MultiplayerLobby> lobbies_;
};

class MultiplayerLocation {
public:
    using Identity = std::tuple<std::int64_t, std::string, std::int64_t, std::string, bool>;

    // One Map/locations row, asked for the lobby of stock reserve number
    // `requested_reserve`.
    static MultiplayerLocation from_payload(const json::Value& row, std::int64_t requested_reserve);

    std::int64_t location_id() const noexcept { return location_id_; }
    const std::string& location_type() const noexcept { return location_type_; }
    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& description() const noexcept { return description_; }
    std::int64_t reserve_id() const noexcept { return reserve_id_; }
    const std::string& define() const noexcept { return define_; }
    // An account-owned tent.
    bool dynamic() const noexcept { return dynamic_; }

    Identity identity() const;
    // The name, then " [owned tent]" when dynamic.
    std::string display_name() const;
    bool operator==(const MultiplayerLocation&) const = default;

private:
    MultiplayerLocation() = default;
    std::int64_t location_id_ = 0;
    std::string location_type_;
    std::string name_;
    std::optional<std::string> description_;
    std::int64_t reserve_id_ = 0;
    std::string define_;
    bool dynamic_ = false;
};

// The fresh lobby that is still the selected one and not full.
const MultiplayerLobby& require_current_lobby(const MultiplayerLobby& selected,
                                              const MultiplayerLobbySnapshot& snapshot);
// The fresh location that is still the selected one.
const MultiplayerLocation& require_current_location(const MultiplayerLocation& selected,
                                                    const std::vector<MultiplayerLocation>& locations);

}  // namespace brackmoor::launcher
