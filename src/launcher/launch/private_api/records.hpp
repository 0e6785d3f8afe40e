// The private account API's records as the launcher holds them. Each is
// validated when built and never changes; tokens stay out of text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::launcher {

enum class PrivateServiceHealth { READY };
std::string_view to_string(PrivateServiceHealth health) noexcept;  // "ready"

class Account {
public:
    Account(std::string account_id, std::string username, std::string display_name);
    const std::string& account_id() const noexcept { return account_id_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& display_name() const noexcept { return display_name_; }
    bool operator==(const Account&) const = default;

private:
    std::string account_id_;
    std::string username_;
    std::string display_name_;
};

class AccountSession {
public:
    AccountSession(std::string token, Account account);
    const std::string& token() const noexcept { return token_; }
    const Account& account() const noexcept { return account_; }
    // Without the token.
    std::string to_string() const;
    bool operator==(const AccountSession&) const = default;

private:
    std::string token_;
    Account account_;
};

class MultiplayerOAuthAlias {
public:
    MultiplayerOAuthAlias(std::string token, double expires_at);
    // The answer of POST /vessaline/v1/multiplayer/oauth.
    static MultiplayerOAuthAlias from_payload(const json::Value& payload);
    const std::string& token() const noexcept { return token_; }
    double expires_at() const noexcept { return expires_at_; }
    // "MultiplayerOAuthAlias(expires_at=<value>, <redacted>)"
    std::string to_string() const;
    bool operator==(const MultiplayerOAuthAlias&) const = default;

private:
    std::string token_;
    double expires_at_;
};

// `label` names the option list in refusals ("spawn", "loadout", "time").
class CatalogOption {
public:
    CatalogOption(std::string option_id, std::string name, std::string_view label);
    const std::string& option_id() const noexcept { return option_id_; }
    const std::string& name() const noexcept { return name_; }
    bool operator==(const CatalogOption&) const = default;

private:
    std::string option_id_;
    std::string name_;
};

class ReserveOption {
public:
    ReserveOption(std::string reserve_id, std::string name, std::vector<CatalogOption> spawns);
    const std::string& reserve_id() const noexcept { return reserve_id_; }
    const std::string& name() const noexcept { return name_; }
    const std::vector<CatalogOption>& spawns() const noexcept { return spawns_; }
    bool offers_spawn(std::string_view spawn_id) const noexcept;
    bool operator==(const ReserveOption&) const = default;

private:
    std::string reserve_id_;
    std::string name_;
    std::vector<CatalogOption> spawns_;
};

class LaunchCatalog {
public:
    LaunchCatalog(std::string client_build, std::vector<ReserveOption> reserves, std::vector<CatalogOption> loadouts,
                  std::vector<CatalogOption> time_options);
    // The answer of GET /vessaline/v1/catalog.
    static LaunchCatalog from_payload(const json::Value& payload);

    const std::string& client_build() const noexcept { return client_build_; }
    const std::vector<ReserveOption>& reserves() const noexcept { return reserves_; }
    const std::vector<CatalogOption>& loadouts() const noexcept { return loadouts_; }
    const std::vector<CatalogOption>& time_options() const noexcept { return time_options_; }
    const ReserveOption* find_reserve(std::string_view reserve_id) const noexcept;
    bool offers_loadout(std::string_view loadout_id) const noexcept;
    bool offers_time(std::string_view time_id) const noexcept;
    bool operator==(const LaunchCatalog&) const = default;

private:
    std::string client_build_;
    std::vector<ReserveOption> reserves_;
    std::vector<CatalogOption> loadouts_;
    std::vector<CatalogOption> time_options_;
};

struct LaunchSelection {
    std::string reserve_id;
    std::string spawn_id;
    std::string loadout_id;
    std::string time_id;
    std::string language;

    // LauncherError with the first failing choice's sentence.
    void validate_against(const LaunchCatalog& catalog) const;
    bool operator==(const LaunchSelection&) const = default;
};

class LaunchSession {
public:
    LaunchSession(std::string session, std::string access_token, std::string refresh_token);
    // The launch answer of the account service, or a relay's start or join
    // answer: exactly status, session, access_token, refresh_token.
    static LaunchSession from_payload(const json::Value& payload);
    const std::string& session() const noexcept { return session_; }
    const std::string& access_token() const noexcept { return access_token_; }
    const std::string& refresh_token() const noexcept { return refresh_token_; }
    // "LaunchSession(<redacted>)"
    std::string to_string() const;
    bool operator==(const LaunchSession&) const = default;

private:
    std::string session_;
    std::string access_token_;
    std::string refresh_token_;
};

// Keeps every still-valid earlier choice after a catalogue refresh; the
// language is always `language`.
LaunchSelection reconcile_launch_selection(const LaunchCatalog& catalog, const std::optional<LaunchSelection>& previous,
                                           std::string_view language);

namespace detail {

bool is_lower_hex(std::string_view text, std::size_t length) noexcept;
bool is_username(std::string_view text) noexcept;
bool is_language(std::string_view text) noexcept;
bool is_option_id(std::string_view text) noexcept;
// NFC, no leading or trailing white space, min..max code points, nothing of
// general category C.
bool is_display_text(std::string_view text, std::size_t max_characters) noexcept;

}  // namespace detail

}  // namespace brackmoor::launcher
