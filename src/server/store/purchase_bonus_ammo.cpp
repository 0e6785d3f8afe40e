#include "server/store/purchase_bonus_ammo.hpp"

#include "common/crypto.hpp"
#include "server/store/purchase_overlay.hpp"

namespace brackmoor::server::store {
namespace {

constexpr std::string_view AMMO_TAG{"brackmoor-veltane-hunt-ammo-v1\0", 31};
constexpr std::int64_t IDENTITY_MAX = 2'147'483'647;
constexpr std::size_t OPERATION_HEX_DIGITS = 32;

void append_u32_be(std::string& out, std::int64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string automatic_ammo_operation_id(std::string_view subject_fingerprint, std::int64_t item_id,
                                        std::int64_t grant_index) {
    if (!crypto::is_hex(subject_fingerprint, 64) || item_id < 0 || item_id > IDENTITY_MAX || grant_index < 0 ||
        grant_index > IDENTITY_MAX) {
        throw PurchaseOverlayError("automatic ammunition identity is invalid");
    }
    std::string input(AMMO_TAG);
    input += crypto::hex_decode(subject_fingerprint);
    append_u32_be(input, item_id);
    append_u32_be(input, grant_index);
    const std::string digest = crypto::sha256_hex(input, crypto::HexCase::lower);
    return std::string(AUTOMATIC_AMMO_OPERATION_PREFIX) + digest.substr(0, OPERATION_HEX_DIGITS);
}

bool is_automatic_ammo_grant(const json::Value& grant) noexcept {
    if (!grant.is_object()) return false;
    const json::Value* id = grant.find("operationId");
    if (id == nullptr || !id->is_string()) return false;
    const std::string_view text = id->as_string();
    if (text.size() != AUTOMATIC_AMMO_OPERATION_PREFIX.size() + OPERATION_HEX_DIGITS ||
        !text.starts_with(AUTOMATIC_AMMO_OPERATION_PREFIX)) {
        return false;
    }
    for (const char c : text.substr(AUTOMATIC_AMMO_OPERATION_PREFIX.size())) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

std::optional<std::int64_t> projected_purchase_units(const json::Value& grant,
                                                     std::optional<std::int64_t> catalog_units) noexcept {
    return is_automatic_ammo_grant(grant) ? std::optional<std::int64_t>(HUNT_AMMO_FLOOR) : catalog_units;
}

}  // namespace brackmoor::server::store
