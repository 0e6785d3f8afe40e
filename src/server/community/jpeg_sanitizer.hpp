// Structural JPEG check for uploaded photographs: the stream is walked marker
// by marker, never decoded, and copied without its APPn and COM segments, so
// no EXIF, ICC, XMP or comment metadata reaches storage and the stored bytes
// (not the uploaded ones) are what gets content-addressed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::server::community {

// Every refused identifier, limit, variant name or JPEG of the trophy media
// store and the sanitiser. The message is a fixed sentence.
class TrophyMediaValidationError : public std::runtime_error {
public:
    explicit TrophyMediaValidationError(const char* message) : std::runtime_error(message) {}
};

struct SanitizedJpeg {
    std::string data;    // the sanitised stream
    std::string sha256;  // lower-case hex SHA-256 of data
    int width = 0;
    int height = 0;
    std::size_t byte_length() const noexcept { return data.size(); }
};

inline constexpr std::int64_t DEFAULT_JPEG_MAX_BYTES = 6'291'456;
inline constexpr std::int64_t DEFAULT_JPEG_MAX_DIMENSION = 16'384;
inline constexpr std::int64_t DEFAULT_JPEG_MAX_PIXELS = 20'000'000;

// Accepts Huffman-coded baseline, extended sequential and progressive streams
// with one or three 8-bit components; anything else, or a limit outside its
// range, is TrophyMediaValidationError.
SanitizedJpeg sanitize_jpeg(std::string_view bytes, std::int64_t max_bytes = DEFAULT_JPEG_MAX_BYTES,
                            std::int64_t max_dimension = DEFAULT_JPEG_MAX_DIMENSION,
                            std::int64_t max_pixels = DEFAULT_JPEG_MAX_PIXELS);

}  // namespace brackmoor::server::community
