/*
 * Asks the local routing service, through files in a control directory, to give up its binding for
 * a session, and returns only when that is confirmed. The request carries a fresh challenge and a
 * proof keyed with the session id. The code then polls for an acknowledgement with the same
 * challenge, checks its shape, proof, status and generation in that order, and finally reads the
 * routing state again.
 */
#include "launcher/launch/core/binding_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "launcher/launch/core/local_route.hpp"
#include "launcher/launch/private_api/records.hpp"

namespace brackmoor::launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* ACK_INVALID = "The local routing binding acknowledgement is invalid.";
constexpr const char* NOT_REQUESTED = "The local routing binding release could not be requested.";

// The zero byte between parts keeps their borders in the message: "ab","c" and "a","bc" would
// otherwise give the same proof. Order, separator and upper-case hex must match on both sides.
std::string proof_of(std::string_view key, std::initializer_list<std::string_view> parts) {
    std::string message;
    bool first = true;
    for (const auto part : parts) {
        if (!first) message.push_back('\0');
        message.append(part);
        first = false;
    }
    return crypto::hmac_sha256_hex(key, message, crypto::HexCase::upper);
}

// Makes sure the path still names the directory the control state was read for, by device and
// inode. lstat() does not follow a link, so a symbolic link put in its place fails the check.
void check_directory(const AccountRoutingControl& control) {
    struct ::stat st {};
    if (::lstat(control.session_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != control.directory_device || st.st_ino != control.directory_inode) {
        throw LauncherError("The local routing control directory changed.");
    }
}

// A single write may take only part of the bytes, so it goes on with the rest. An interrupted call
// is repeated, and a result of zero counts as a failure so that the loop cannot spin.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw LauncherError(NOT_REQUESTED);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes a temporary file completely, then gives it its final name with a link, so a reader never
// sees half a request. On success and on failure alike the temporary name is removed.
void write_request(const AccountRoutingControl& control, std::string_view bytes) {
    check_directory(control);
    const fs::path temp = control.session_directory /
                          ("." + control.request_path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                           crypto::token_hex(8) + ".tmp");
    // O_EXCL and O_NOFOLLOW refuse a name that already exists, links included, and mode 0600 keeps
    // other users from reading the request.
    files::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw LauncherError(NOT_REQUESTED);
    try {
        write_all(fd.get(), bytes);
        // Flushing and closing come before the link, so a write error that shows up late still
        // stops the request from being published.
        if (::fsync(fd.get()) != 0) throw LauncherError(NOT_REQUESTED);
        try {
            fd.close_checked();
        } catch (...) {
            throw LauncherError(NOT_REQUESTED);
        }
        // Checked a second time because the directory could have been swapped while the file was
        // written.
        check_directory(control);
        // A hard link never replaces: a pending request stays as it is.
        if (::link(temp.c_str(), control.request_path.c_str()) != 0) {
            if (errno == EEXIST) throw LauncherError("A local routing binding release is already in progress.");
            throw LauncherError(NOT_REQUESTED);
        }
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
    ::unlink(temp.c_str());
}

}  // namespace

json::Value binding_reset_request(std::string_view challenge, std::int64_t generation, std::string_view proof) {
    json::Object request;
    request.insert_or_assign("schemaVersion", json::Value(std::int64_t{1}));
    request.insert_or_assign("challenge", json::Value(std::string(challenge)));
    request.insert_or_assign("expectedBindingGeneration", json::Value(generation));
    request.insert_or_assign("proof", json::Value(std::string(proof)));
    return json::Value(std::move(request));
}

std::string binding_reset_request_bytes(const json::Value& request) { return json::to_compact_json(request) + "\n"; }

// The session id is the key and is not itself written to the request, so the receiver must already
// know it to check the proof.
std::string binding_reset_request_proof(std::string_view tag, std::string_view session_id, std::string_view nonce,
                                        std::string_view challenge, std::int64_t generation) {
    const std::string g = std::to_string(generation);
    return proof_of(session_id, {tag, nonce, challenge, g});
}

// Covers the status and both generations, so changing "rejected" to "released" or altering a
// number breaks the proof.
std::string binding_reset_ack_proof(std::string_view tag, std::string_view session_id, std::string_view nonce,
                                    std::string_view challenge, std::string_view status, std::int64_t request_generation,
                                    std::int64_t acknowledged_generation) {
    const std::string g = std::to_string(request_generation);
    const std::string a = std::to_string(acknowledged_generation);
    return proof_of(session_id, {tag, nonce, challenge, status, g, a});
}

// Returns normally only when the binding is confirmed as released or was not active to begin with;
// every other outcome throws. It blocks while it polls, for about the time-out at most plus one
// pause and the file work.
void release_local_routing_binding(const LauncherConfig& config, std::string_view session_id,
                                   const LaunchEffects& effects, double timeout_seconds) {
    if (!detail::is_lower_hex(session_id, 40)) throw LauncherError("The private-server launch session is invalid.");
    // The finite check is needed for NaN, which would pass both comparisons after it.
    if (!std::isfinite(timeout_seconds) || timeout_seconds <= 0 || timeout_seconds > MAX_BINDING_RELEASE_TIMEOUT_SECONDS) {
        throw LauncherError("The local routing binding release timeout is invalid.");
    }
    const AccountRoutingControl control = read_account_routing_control_from_state(config, effects);
    // Nothing to release, so no request is written. This also lets a repeated call succeed once
    // the state shows the binding as inactive.
    if (!control.binding_active) return;

    const std::string challenge = crypto::token_hex(16);
    const std::int64_t generation = control.binding_generation;
    const std::string proof =
        binding_reset_request_proof(effects.pins.reset_request_tag, session_id, control.nonce_sha256, challenge, generation);
    // Must come before the write: it keeps the request file out of the game's directory.
    ensure_launcher_owned_path_outside_game(control.request_path, config.game_directory_host(effects));
    write_request(control, binding_reset_request_bytes(binding_reset_request(challenge, generation, proof)));

    const auto deadline = effects.clock->monotonic() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds));
    std::optional<json::Object> ack;
    // Reads first and checks the deadline after, so an answer that arrives during the last pause
    // still counts. With a 0.12 s time-out and instant reads, it looks at 0, 50, 100 and 150 ms,
    // then gives up.
    for (;;) {
        ack = read_bounded_control_document(control.ack_path);
        if (ack) {
            const json::Value* echoed = ack->find("challenge");
            // An acknowledgement left from an earlier request has another challenge; it is passed
            // over and the polling goes on.
            if (echoed && echoed->is_string() && echoed->as_string() == challenge) break;
        }
        if (effects.clock->monotonic() >= deadline) throw LauncherError("The local routing binding release timed out.");
        effects.sleeper->sleep_for(std::chrono::milliseconds(50));
    }

    static const std::set<std::string, std::less<>> KEYS = {"status", "ackProof", "challenge", "schemaVersion",
                                                            "bindingGeneration"};
    std::size_t keys = 0;
    bool only_known = true;
    for (const auto& [key, _] : *ack) {
        ++keys;
        only_known = only_known && KEYS.count(key) == 1;
    }
    const json::Value* version = ack->find("schemaVersion");
    const json::Value* status = ack->find("status");
    const json::Value* acked = ack->find("bindingGeneration");
    const json::Value* ack_proof = ack->find("ackProof");
    // Exactly the five known keys are accepted, each with its expected type. The generation may
    // equal the requested one here, because a rejection need not have moved it on.
    const bool shape = only_known && keys == KEYS.size() && version && version->is_int64() && version->as_int64() == 1 &&
                       status && status->is_string() &&
                       (status->as_string() == "released" || status->as_string() == "rejected") && acked &&
                       acked->is_int64() && acked->as_int64() >= generation && ack_proof && ack_proof->is_string() &&
                       crypto::is_hex(ack_proof->as_string(), 64, crypto::HexCase::upper);
    if (!shape) throw LauncherError(ACK_INVALID);
    const std::string expected =
        binding_reset_ack_proof(effects.pins.reset_ack_tag, session_id, control.nonce_sha256, challenge,
                                status->as_string(), generation, acked->as_int64());
    // The proof is checked before the status is acted on, so even a rejection is believed only
    // when it is proven. The comparison takes constant time, so its duration does not tell how
    // much of the proof matched.
    if (!crypto::constant_time_equal(expected, ack_proof->as_string())) throw LauncherError(ACK_INVALID);
    if (status->as_string() == "rejected") throw LauncherError("The local routing binding release was rejected.");
    // A release raises the generation by exactly one: for a request at 7 only 8 is accepted, while
    // 7 or 9 fails even with a valid proof.
    if (acked->as_int64() != generation + 1) throw LauncherError("The local routing binding generation is invalid.");

    // The acknowledgement alone is not enough. The state read afresh must show the same paths and
    // directory, an inactive binding and the acknowledged generation, so a control area replaced
    // in the meantime is not taken as confirmation.
    const AccountRoutingControl fresh = read_account_routing_control_from_state(config, effects);
    if (fresh.request_path != control.request_path || fresh.ack_path != control.ack_path ||
        fresh.ready_path != control.ready_path || fresh.directory_device != control.directory_device ||
        fresh.directory_inode != control.directory_inode || fresh.binding_active ||
        fresh.binding_generation != acked->as_int64()) {
        throw LauncherError("The local routing binding release was not confirmed.");
    }
}

}  // namespace brackmoor::launcher
