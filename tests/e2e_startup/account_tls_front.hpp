// The account service under its public HTTPS name: a loopback TLS front,
// its certificate for that name signed by a fresh CA, that passes every
// connection's bytes on to the service's plain loopback port. The installed
// launcher reaches it through its test-hook transport (the CA file and a
// CONNECT_TO entry), so its origin is the built-in public one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "installed_release.hpp"
#include "platform/child_process.hpp"
#include "support/https_test_server.hpp"

namespace brackmoor::testing {

class AccountTlsFront {
public:
    // `host` is the certificate's name; `folder` holds its files.
    AccountTlsFront(const std::string& host, int service_port, const fs::path& folder) : folder_(folder) {
        const CaSignedIdentity identity = make_ca_signed_identity(host, "Test Account CA");
        fs::create_directories(folder_);
        write(folder_ / "ca.pem", identity.ca_pem);
        write(folder_ / "certificate.pem", identity.certificate_pem);
        write(folder_ / "key.pem", identity.key_pem);
        process_.emplace(platform::PidfdProcess::spawn(
            {"/usr/bin/python3", "-c", SCRIPT, (folder_ / "certificate.pem").string(), (folder_ / "key.pem").string(),
             std::to_string(service_port), (folder_ / "port").string()},
            {}));
        if (eventually_installed([&] { return fs::exists(folder_ / "port") || process_->poll(); }) &&
            fs::exists(folder_ / "port")) {
            port_ = std::stoi(read_text(folder_ / "port"));
        }
    }
    ~AccountTlsFront() {
        if (process_) {
            process_->terminate();
            process_->wait_for(std::chrono::seconds(30));
        }
    }
    AccountTlsFront(const AccountTlsFront&) = delete;
    AccountTlsFront& operator=(const AccountTlsFront&) = delete;

    // 0 when the front did not start.
    int port() const { return port_; }
    fs::path ca_file() const { return folder_ / "ca.pem"; }

private:
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

    // One thread per connection; each side's bytes go to the other until
    // either side ends.
    static constexpr const char* SCRIPT = R"py(
import os, select, socket, ssl, sys, threading
certificate, key, service_port, port_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(port_file + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".part", port_file)
def carry(raw):
    secure = upstream = None
    try:
        secure = context.wrap_socket(raw, server_side=True)
        upstream = socket.create_connection(("127.0.0.1", service_port))
        while True:
            ready = [secure] if secure.pending() else select.select([secure, upstream], [], [])[0]
            for side in ready:
                data = side.recv(65536)
                if not data:
                    return
                (upstream if side is secure else secure).sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        for s in (secure, upstream, raw):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass
while True:
    connection, _ = listener.accept()
    threading.Thread(target=carry, args=(connection,), daemon=True).start()
)py";

    fs::path folder_;
    std::optional<platform::PidfdProcess> process_;
    int port_ = 0;
};

}  // namespace brackmoor::testing
