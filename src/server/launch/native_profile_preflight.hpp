// The native profile preflight: before a testing policy goes into service,
// the fresh-account connect, Me/me and Me/poll of a probe account are
// checked together by the rules of the one supported client build, with the
// private identity applied. The report holds counts and fixed gate flags
// only. Also the set of slots that may hold several instances.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::launch {

namespace preflight {
inline constexpr std::string_view SCHEMA = "brackmoor-veltane-native-profile-preflight/v1";
inline constexpr std::string_view EXACT_CLIENT_BUILD = "preserved-build-1";
inline constexpr std::int64_t MAX_NATIVE_INTEGER = 2'147'483'647;
inline constexpr std::size_t MAX_LIST = 20'000;
inline constexpr std::size_t MAX_NODES = 2'000'000;
inline constexpr std::size_t MAX_DEPTH = 128;
inline constexpr std::string_view FIXED_ADDRESS = "127.0.0.1";
inline constexpr std::string_view PROBE_ACCOUNT_ID = "00000000000000000000000000000000";
inline constexpr std::string_view PROBE_HANDLE = "Preflight.Hunter";
inline constexpr std::string_view PROBE_HOSTNAME = "preflight.hunter";
inline constexpr std::string_view PROBE_UUID = "ec1fd9a8-e717-58d4-ae14-3fffc346529c";
inline constexpr std::string_view PROBE_LOCALE = "en_US";
}  // namespace preflight

inline constexpr std::array<std::int64_t, 9> MULTI_ITEM_SLOTS = {0, 1, 32, 35, 36, 37, 38, 39, 45};
bool is_multi_item_slot(std::int64_t slot) noexcept;

class NativeProfilePreflightError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The identity the probe account carries through the private identity
// projections.
struct PreflightIdentity {
    std::string local_account_id;
    std::int64_t legacy_user_id = 0;
    std::int64_t legacy_account_id = 0;
    std::string uuid;
    std::string handle;
    std::string hostname;
};

// The private identity projections of the service core, filled in by it.
// Each changes the document in place and throws on a refusal.
struct IdentityProjectionOps {
    std::function<void(json::Value& payload, const PreflightIdentity& identity, std::string_view locale)> connect;
    std::function<void(json::Value& payload, const PreflightIdentity& identity, std::string_view locale)> me;
    std::function<void(json::Value& payload)> poll;
    // The route of the default stock avatar under the host table in force.
    std::string default_avatar_route;
};

// The two evidence digests of the exact client build (operator
// configuration, carried in the report, never computed or compared).
struct PreflightEvidence {
    std::string webgui_bundle_sha256;
    std::string inventory_catalogue_sha256;
    bool operator==(const PreflightEvidence&) const = default;
};

class NativeProfilePreflightReport {
public:
    NativeProfilePreflightReport(std::int64_t definition_count, std::int64_t instance_count,
                                 std::int64_t populated_slot_count, std::int64_t default_clothing_count,
                                 std::string aggregate_report_sha256, PreflightEvidence evidence);

    std::int64_t definition_count() const noexcept { return definition_count_; }
    std::int64_t instance_count() const noexcept { return instance_count_; }
    std::int64_t populated_slot_count() const noexcept { return populated_slot_count_; }
    std::int64_t default_clothing_count() const noexcept { return default_clothing_count_; }
    const std::string& aggregate_report_sha256() const noexcept { return aggregate_report_sha256_; }

    // The document an operator may publish: counts, gates, evidence and scope.
    json::Value public_document() const;
    std::string to_string() const { return "NativeProfilePreflightReport(<validated>)"; }

    bool operator==(const NativeProfilePreflightReport&) const = default;

private:
    std::int64_t definition_count_;
    std::int64_t instance_count_;
    std::int64_t populated_slot_count_;
    std::int64_t default_clothing_count_;
    std::string aggregate_report_sha256_;
    PreflightEvidence evidence_;
};

struct PreflightInputs {
    std::string_view client_build;
    const json::Value& source_connect;
    const json::Value& source_me;
    const json::Value& projected_connect;
    const json::Value& projected_me;
    const json::Value& projected_poll;
};

// Works on copies; the inputs are left unchanged.
NativeProfilePreflightReport validate_native_profile_preflight(const PreflightInputs& inputs,
                                                               const IdentityProjectionOps& identity,
                                                               const PreflightEvidence& evidence);

}  // namespace brackmoor::server::launch
