// The captured Application document of the demo corpus (POST on the API host,
// /v1/Application/application): the store catalogue that the launcher web
// site reads, with the species, reserves and lodge locations the launch
// artifacts are bound to. Invented here; one source for every subsystem that
// reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace brackmoor::devdata {

inline constexpr std::string_view DEMO_APPLICATION_PATH = "/v1/Application/application";

// Lodge locations of the demo Application document.
inline constexpr std::int64_t DEMO_BASE_LODGE_ID = 100;           // reserve 1, the captured connect's lodge
inline constexpr std::int64_t DEMO_CAPTURED_LODGE_ID = 101;       // reserve 1, no usable static facing
inline constexpr std::int64_t DEMO_HOLLOW_LODGE_ID = 1000;        // reserve 9
inline constexpr std::int64_t DEMO_GLEN_EXCLUDED_LODGE_ID = 901;  // reserve 9, no usable static facing
inline constexpr std::int64_t DEMO_GLEN_LODGE_ID = 1001;          // reserve 11
inline constexpr std::int64_t DEMO_CRAG_LODGE_ID = 1200;          // reserve 12

// The document as decoded (members in captured order).
brackmoor::json::Value demo_application_document();
// Its exact captured bytes.
std::string demo_application_body();

}  // namespace brackmoor::devdata
