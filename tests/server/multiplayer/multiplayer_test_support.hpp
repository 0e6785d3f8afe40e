// Synthetic identities for the multiplayer tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "server/multiplayer/multiplayer_control.hpp"

namespace brackmoor::server::multiplayer::testing {

// A distinct upper-case fingerprint per (kind, n).
inline std::string fingerprint(std::string_view kind, std::uint64_t n) {
    return crypto::sha256_hex(std::string(kind) + ":" + std::to_string(n), crypto::HexCase::upper);
}
inline std::string subject(std::uint64_t n) { return fingerprint("subject", n); }
inline std::string session(std::uint64_t n) { return fingerprint("session", n); }

inline PeerEndpoint endpoint(std::uint64_t n) {
    return PeerEndpoint("10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
                            std::to_string(n & 0xFF),
                        static_cast<std::int64_t>(1000 + (n % 60000)));
}

// Member n: subject n, session n, user id n, endpoint n, GUID n.
inline LobbyMember member(std::uint64_t n) {
    return LobbyMember(subject(n), session(n), static_cast<std::int64_t>(n), "Hunter " + std::to_string(n),
                       endpoint(n), n);
}

// Runs the call and checks it throws exactly E with the sentence.
template <class E, class F>
void expect_error(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(typeid(e), typeid(E)) << message;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error (" << typeid(e).name() << "): " << e.what() << " expected " << message;
    }
}

}  // namespace brackmoor::server::multiplayer::testing
