// Shared helpers of the launch suites: the demo corpus written once per
// process, files written into temp folders, and error checks that compare
// the exact sentence.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "devdata/demo_corpus.hpp"
#include "server/app/contracts.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::server::launch::testing {

using brackmoor::testing::read_guarded_bytes;
using brackmoor::testing::upper_sha;

inline std::filesystem::path write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The demo corpus and its catalogues, written once for the whole process.
struct Demo {
    brackmoor::testing::TempDir dir;
    devdata::DemoCorpus corpus;
    std::string connect_body;
    std::string application_body;

    Demo() : corpus(devdata::write_demo_corpus(dir / "demo")) {
        const ContractStore contracts = ContractStore::load(corpus.root);
        const auto& hosts = FirstPartyHosts::defaults();
        connect_body =
            contracts.get("POST", hosts.host(HostRole::game_server), "/json/vur-01-00/Quarn_GameClient/connect")->body;
        application_body = contracts.get("POST", hosts.host(HostRole::api), "/v1/Application/application")->body;
    }

    std::filesystem::path path(const std::string& name) const { return corpus.catalogues / name; }
    json::Value artifact(const std::string& name) const { return json::parse(read_guarded_bytes(path(name))); }
    std::string pin(const std::string& name) const {
        return json::parse(read_guarded_bytes(path("pins.json"))).at(name).as_string();
    }

    static const Demo& get() {
        static const std::unique_ptr<Demo> demo = std::make_unique<Demo>();
        return *demo;
    }
};

// Runs `body` and expects error type E with exactly `sentence`.
template <typename E, typename F>
void expect_error(F&& body, const std::string& sentence) {
    try {
        body();
        ADD_FAILURE() << "no error; expected: " << sentence;
    } catch (const E& error) {
        EXPECT_EQ(std::string(error.what()), sentence);
    }
}

}  // namespace brackmoor::server::launch::testing
