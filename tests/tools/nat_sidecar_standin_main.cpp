// nat-sidecar-standin: the NAT facilitator stand-in as a program, for the
// end-to-end tests. `--config FILE` names a JSON object with exactly
// "endpoint_id", "control_port", "facilitator_port", "maximum_peers" and
// "key_file" (the 32-byte attestor key). It listens on 127.0.0.1, prints
// "ready" once listening and stops on SIGTERM or SIGINT. Test code only.

#include <csignal>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "support/nat_sidecar_standin.hpp"

namespace {

std::string read_file(const std::string& path, std::size_t max_bytes) {
    brackmoor::files::ReadOptions options;
    options.max_bytes = max_bytes;
    return brackmoor::files::read_guarded(path, options).bytes;
}

std::uint16_t port_of(const brackmoor::json::Value& value) {
    if (!value.is_int64() || value.as_int64() < 1 || value.as_int64() > 65535) {
        throw std::invalid_argument("a port is invalid");
    }
    return static_cast<std::uint16_t>(value.as_int64());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 3 || std::string_view(argv[1]) != "--config") {
            throw std::invalid_argument("usage: nat-sidecar-standin --config FILE");
        }
        const auto config = brackmoor::json::parse(read_file(argv[2], 65536));
        const auto& object = config.as_object();
        if (object.size() != 5) throw std::invalid_argument("configuration keys are invalid");
        const auto key = read_file(object.at("key_file").as_string(), 32);
        if (key.size() != 32) throw std::invalid_argument("key file is invalid");
        const auto peers = object.at("maximum_peers");
        if (!peers.is_int64() || peers.as_int64() < 1 || peers.as_int64() > 512) {
            throw std::invalid_argument("maximum peers are invalid");
        }

        // The stop signals wait for sigwait; the threads started below inherit the mask.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);

        brackmoor::testing::NatSidecarStandin standin(
            key, brackmoor::default_clock(), object.at("endpoint_id").as_string(),
            static_cast<std::uint16_t>(peers.as_int64()), std::nullopt,
            {port_of(object.at("control_port")), port_of(object.at("facilitator_port"))});
        std::cout << "ready" << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "nat-sidecar-standin: " << error.what() << '\n';
        return 1;
    }
}
