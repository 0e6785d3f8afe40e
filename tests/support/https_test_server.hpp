// A loopback HTTPS server for the signed-repository tests: a CA and a
// certificate for the pinned host name are made at start, and the server
// answers GET requests from a map of paths it can change while running.
// Requests are served one connection at a time, one request per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::testing {

// A fresh CA and a certificate it signed for the DNS name `host` (PEM).
struct CaSignedIdentity {
    std::string ca_pem;
    std::string certificate_pem;
    std::string key_pem;
};
CaSignedIdentity make_ca_signed_identity(const std::string& host, const std::string& ca_name = "Test Repository CA");

struct HttpsRecordedRequest {
    std::string target;
    std::string user_agent;
    std::string accept;
};

class HttpsTestServer {
public:
    // Certificate for `host`; listens on 127.0.0.1 on a free port.
    explicit HttpsTestServer(std::string host);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    // The CA certificate (PEM file) that signed the server's certificate.
    const std::filesystem::path& ca_file() const;
    // "host:443:127.0.0.1:port" for CURLOPT_CONNECT_TO.
    std::string connect_to() const;

    // Path (request target) -> body; absent paths answer 404.
    void set_file(const std::string& path, std::string body);
    void remove_file(const std::string& path);
    void clear_files();
    // The path answers `status` with a Location header and no body.
    void set_redirect(const std::string& path, int status, std::string location);

    // The path's answer starts only after `seconds` of silence, or once the
    // client has closed its end.
    void set_stall(const std::string& path, int seconds);

    std::vector<HttpsRecordedRequest> requests() const;
    void clear_requests();

    // Stops accepting; later connections are refused. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::testing
