// The layout of the synthetic release that brackmoor-test-release writes and
// the packaged end-to-end tests read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/web_pack_writer.hpp"

namespace brackmoor::testing {

// The release the packaged build is (its compiled-in native release record).
inline constexpr std::int64_t TEST_RELEASE_SEQUENCE = 40;
inline constexpr std::string_view TEST_RELEASE_DATE = "20260827";
inline constexpr std::string_view TEST_RELEASE_LOCALAPPDATA = "C:\\Users\\hunter\\AppData\\Local";
inline constexpr std::string_view TEST_RELEASE_PROGRAMFILES = "C:\\Program Files";
// Where `cmake --install` puts the launcher, inside the release's drive tree.
inline constexpr std::string_view TEST_RELEASE_INSTALL_PREFIX = "C:\\Games\\BrackmoorVeltaneVessaline";
inline constexpr std::string_view TEST_RELEASE_INSTALL_RELATIVE = "drive/C/Games/BrackmoorVeltaneVessaline";

// The one pack of the release's web UI repository.
inline std::string test_release_pack_bytes() { return sample_web_pack().bytes(); }

}  // namespace brackmoor::testing
