// The real brackmoor-compat composing the operator's catalogue folder: each
// damaged file or pin stops start-up with the file's name and its sentence
// before anything listens; the corpus alone still starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "common/crypto.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace brackmoor::e2e {
namespace {

using namespace brackmoor::testing;
namespace fs = std::filesystem;

const std::string BIN = BRACKMOOR_BIN_DIR;

// A file that can't be opened reads as an empty string, since the stream state isn't checked.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed on return, so a service started afterwards reads the complete new contents.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Rewrites pins.json as a whole: the callback changes the parsed object in place, and entries it
// leaves alone keep their values. Call it only on a copied folder, never on the shared corpus.
void edit_pins(const fs::path& folder, const std::function<void(json::Object&)>& edit) {
    json::Value pins = json::parse(read_file(folder / "pins.json"));
    edit(pins.as_object());
    write_file(folder / "pins.json", json::to_document_json(pins));
}

// The demo data is written once and shared by the tests, which only read it. Whatever a test
// changes lives under dir_, which is new for each test because GoogleTest builds a fresh fixture
// object each time.
class CatalogueComposition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        demo_ = new TempDir();
        write_demo_data((demo_->path() / "demo").string());
    }
    static void TearDownTestSuite() {
        delete demo_;
        demo_ = nullptr;
    }
    static fs::path corpus() { return demo_->path() / "demo"; }

    // A fresh copy of the demo catalogue folder.
    fs::path catalogues(const std::string& name) {
        // The name must be new within the test, because without an overwrite option fs::copy
        // reports an error on files that already exist.
        const fs::path copy = dir_ / name;
        fs::copy(corpus() / "catalogues", copy, fs::copy_options::recursive);
        return copy;
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) {
        std::vector<std::string> a = {"--corpus", corpus().string(), "--data-dir", (dir_ / "data").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    TempDir dir_;
    static TempDir* demo_;
};

TempDir* CatalogueComposition::demo_ = nullptr;

TEST_F(CatalogueComposition, EachDamagedFileOrPinStopsStartUpBeforeListening) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // Matched as a substring of the error output, so a case may give just the beginning, as
        // the linked seed does with its file name.
        std::string sentence;
    };
    const Case cases[] = {
        {"a changed seed byte",
         [](const fs::path& f) {
             std::string seed = read_file(f / "catalogue-seed.json");
             const std::size_t at = seed.find("\"price\"");
             // Without this check a missing key would go unnoticed: npos + 1 wraps to 0, and the
             // first byte of the file would be changed instead.
             ASSERT_NE(at, std::string::npos);
             // The match begins at the quote, so at + 1 is the p. "price" becomes "Price", which
             // leaves valid JSON of the same length, and the expected complaint is about the pin
             // rather than the syntax.
             seed[at + 1] = 'P';
             write_file(f / "catalogue-seed.json", seed);
         },
         "catalogue-seed.json: catalogue seed does not match its pin"},
        {"a pin without its file", [](const fs::path& f) { fs::remove(f / "placeable-locale.json"); },
         "placeable-locale.json: pin has no file"},
        {"a file without its pin",
         [](const fs::path& f) { edit_pins(f, [](json::Object& p) { p.erase("store-bundle-overlay.json"); }); },
         "store-bundle-overlay.json: pin is missing"},
        {"a lower-case activation pin",
         [](const fs::path& f) {
             edit_pins(f, [](json::Object& p) {
                 // A reference into the parsed object, so lowering its letters changes what
                 // edit_pins writes back.
                 std::string& pin = p.find("new-account-testing-policy")->as_string();
                 for (char& c : pin)
                     c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             });
         },
         "new-account-testing-policy.json: testing policy activation pin is "
         "invalid"},
        {"native definitions removed while seed and policy remain",
         [](const fs::path& f) {
             // File and pin go together; removing just one would give the pin-without-file or
             // file-without-pin error of the earlier cases instead of the missing dependency.
             fs::remove(f / "native-inventory-definitions.json");
             edit_pins(f, [](json::Object& p) { p.erase("native-inventory-definitions.json"); });
         },
         "new-account testing purchases require native inventory definitions"},
        {"an overlay without the seed",
         [](const fs::path& f) {
             fs::remove(f / "catalogue-seed.json");
             edit_pins(f, [](json::Object& p) { p.erase("catalogue-seed.json"); });
         },
         "admin-entitlements.json: catalogue seed is unavailable"},
        {"a linked seed",
         [](const fs::path& f) {
             // The link leads to the very same bytes, so the contents still match the pin and only
             // the link itself can be the reason for refusal.
             fs::rename(f / "catalogue-seed.json", f / "seed-target");
             fs::create_symlink(f / "seed-target", f / "catalogue-seed.json");
         },
         "catalogue-seed.json: "},
        {"a pin naming a file outside the folder",
         [](const fs::path& f) { edit_pins(f, [](json::Object& p) { p.insert_or_assign("../accounts.json", "A"); }); },
         "pins.json: pins are invalid"},
    };
    for (const Case& c : cases) {
        // The pointer difference is the index of the case, giving folders case-0 to case-7. It
        // works only while c is a reference into the array, not a copy.
        const fs::path folder = catalogues(std::string("case-") + std::to_string(&c - cases));
        c.damage(folder);
        // Chosen here rather than by the service, so the test knows which port to probe after the
        // process has ended.
        const std::uint16_t port = free_port();
        ChildProcess service(BIN + "/brackmoor-compat", arguments({"--catalogues", folder.string(), "--listen",
                                                                   "127.0.0.1", "--port", std::to_string(port)}));
        // No signal is sent, so the exit code 1 has to come from the service giving up by itself.
        // Waiting first also means the output checked below is that of a finished process.
        EXPECT_EQ(service.wait(), 1) << c.name;
        EXPECT_NE(service.error_output().find(c.sentence), std::string::npos)
            << c.name << ": " << service.error_output();
        // The error may name the damaged file but must not reveal the full path of the operator's
        // folder.
        EXPECT_EQ(service.error_output().find(folder.string()), std::string::npos) << c.name;
        EXPECT_EQ(service.output().find("listening"), std::string::npos) << c.name;
        EXPECT_FALSE(port_accepts(port)) << c.name;
    }
}

// Without a catalogue folder no reviewed pin is loaded: the corpus alone
// starts, and its reviewed routes are withheld rather than replayed
// unreviewed.
TEST_F(CatalogueComposition, CorpusAloneStartsAndWithholdsReviewedReplays) {
    RunningService service(arguments({}));
    // A port of 0 means the service did not come up; its error output is then shown as the reason.
    ASSERT_NE(service.port, 0) << service.process.error_output();
    const HttpAnswer reviewed =
        http_request(service.port, "POST", "api.brackmoor.test", "/v1/Application/application", "{}");
    EXPECT_EQ(reviewed.status, 404);
    EXPECT_EQ(reviewed.body, R"({"error":"not_found"})");
    service.process.send_signal(SIGTERM);
    // The first service must be gone before the second starts, because arguments() gives both the
    // same data directory.
    EXPECT_EQ(service.process.wait(), 0);

    // With the folder's pins the same route replays its reviewed capture.
    RunningService pinned(arguments({"--catalogues", (corpus() / "catalogues").string()}));
    ASSERT_NE(pinned.port, 0) << pinned.process.error_output();
    EXPECT_EQ(http_request(pinned.port, "POST", "api.brackmoor.test", "/v1/Application/application", "{}").status, 200);
    pinned.process.send_signal(SIGTERM);
    EXPECT_EQ(pinned.process.wait(), 0);
}

}  // namespace
}  // namespace brackmoor::e2e
