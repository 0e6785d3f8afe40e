// A native launcher release as its repository names it: the release identity
// of a sequence and date, and its installer's target entry (its fields written
// out here, not taken from the launcher's constants, so a changed constant
// shows in the tests). Serves the native update tests and the synthetic
// release tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "launcher/shell/native_update.hpp"

namespace brackmoor::testing {

inline launcher::native_update::NativeReleaseIdentity release(std::int64_t sequence,
                                                              std::string date = "20260827") {
    return launcher::native_update::NativeReleaseIdentity(
        sequence, std::string(launcher::native_update::RELEASE_ID_PREFIX) + date + "-r" + std::to_string(sequence),
        "0.0.0-internal-alpha." + date + "." + std::to_string(sequence));
}

inline json::Object installer_target(std::string_view installer,
                                     const launcher::native_update::NativeReleaseIdentity& identity,
                                     json::Object protocol = json::Object{{"max", 1}, {"min", 1}},
                                     json::Object layout = json::Object{{"max", 1}, {"min", 1}}) {
    return json::Object{
        {"custom", json::Object{{"appVersion", identity.app_version()},
                                {"channel", "stable"},
                                {"installLayout", std::move(layout)},
                                {"installerFormat", "inno-full-v1"},
                                {"platform", "windows-x86_64"},
                                {"releaseId", identity.release_id()},
                                {"releaseSequence", identity.release_sequence()},
                                {"schema", "brackmoor-vessaline-launcher-native/v1"},
                                {"updaterProtocol", std::move(protocol)}}},
        {"hashes", json::Object{{"sha256", crypto::sha256_hex(installer, crypto::HexCase::lower)}}},
        {"length", static_cast<std::int64_t>(installer.size())},
    };
}

}  // namespace brackmoor::testing
