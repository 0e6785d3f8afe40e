// The gameplay-state document as a value: its empty form, the strict
// reading of its text (with the version-1 migration) and the whole-document
// normalisation with the cross-domain rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::server::state {

inline constexpr std::int64_t GAMEPLAY_STATE_SCHEMA_VERSION = 2;
// 32 lower-case hex digits drawn when a document is created: a document
// made again after its account's state was deleted starts its kill ids
// again but never has the same epoch. Documents written before it existed
// carry none and keep none.
inline constexpr std::string_view DOCUMENT_EPOCH_KEY = "documentEpoch";
inline constexpr std::size_t DOCUMENT_EPOCH_DIGITS = 32;

namespace detail {

// 64 hexadecimal characters of either case, upper-cased; none otherwise.
std::optional<std::string> upper_fingerprint(std::string_view text);

// Schema 2, revision 0, a fresh epoch, only an empty inventory.
json::Value empty_document(const std::string& fingerprint);

// The normalised document, or an invalid-value error (first failure wins).
json::Value normalize_document(const json::Value& document, const std::string& expected_fingerprint);

// A schema-1 testing grant is stored: the legacy allowance widens the GUID
// bounds of the inventory and world items.
bool legacy_allowance(const json::Object& domains) noexcept;

// The rules between domains of a document whose domains are normalised.
void check_cross_domain_rules(const json::Object& domains);

// Parses the file's text strictly; a version-1 document is migrated to a
// schema-2 document at revision 0, anything else normalised.
json::Value document_from_text(std::string_view text, const std::string& expected_fingerprint);

}  // namespace detail
}  // namespace brackmoor::server::state
