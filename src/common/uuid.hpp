// UUIDs of versions 4 (random) and 5 (SHA-1 name-based) as Python's uuid module
// makes them, with the canonical lower-case text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor {

class UuidError : public std::runtime_error {
public:
    UuidError();  // "UUID text is invalid"
};

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Canonical 8-4-4-4-12 hex text, letters in either case; nothing else.
    static Uuid parse(std::string_view text);

    // 36 characters, lower-case, as str(uuid.UUID) in Python.
    std::string to_string() const;
    const Bytes& bytes() const noexcept { return bytes_; }
    // The version nibble (4 or 5 for what this module makes).
    int version() const noexcept { return bytes_[6] >> 4; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// Random UUID from the secure random source.
Uuid uuid4();
// Name-based UUID: SHA-1 over the namespace's 16 bytes and the name's bytes.
Uuid uuid5(const Uuid& namespace_id, std::string_view name);

}  // namespace brackmoor
