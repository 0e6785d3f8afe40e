/*
 * Checks which mitmdump.exe verify_router_runtime settles on and when it refuses, using temporary
 * trees. A RouterTree writes the files and the manifest and hands back matching pins; a test then
 * changes something and compares the resulting message. Pins have to be taken before a change that
 * should be noticed, because writing the manifest again yields pins that fit the new text. The
 * tests cover the set of files present, the state of each listed file, and the manifest itself.
 */
#include "launcher/launch/router_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/ascii.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "support/file_helpers.hpp"
#include "support/install_tree.hpp"
#include "support/packaged_tree.hpp"

namespace {

namespace bl = brackmoor::launcher;
namespace fs = std::filesystem;
namespace json = brackmoor::json;
using brackmoor::testing::DriveTree;
using brackmoor::testing::RouterTree;
using brackmoor::testing::write_host_file;

// Built without any drive mapping, so the search for a system installation finds nothing and a
// real one on the test machine cannot affect the result.
const brackmoor::platform::DriveMapper NO_DRIVES(std::nullopt);

// Turns success into the text "<no error>", so accepted and refused cases can share one
// comparison.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::RouterRuntimeError>(action, "<no error>");
}

// The exact set of files is demanded only of the packaged tree; a tree given elsewhere or found on
// the system may hold extra files.
TEST(RouterRuntime, ExtraFileInPackagedTree) {
    RouterTree tree;
    const bl::RouterRuntimePins pins = tree.write();
    const fs::path real = fs::canonical(tree.packaged);
    EXPECT_EQ(bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins), real / "mitmdump.exe");

    // An extra empty folder is no file.
    fs::create_directories(tree.packaged / "lib" / "empty");
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }), "<no error>");

    // One file at the top and one two folders down: the search for extras has to go into
    // subfolders.
    const fs::path extras[] = {tree.packaged / "extra.dll", tree.packaged / "lib" / "certifi" / "extra.pem"};
    // Each extra is tried by default lookup and by naming the packaged tree as "lib/..", a
    // spelling that matches it only once the path is resolved.
    for (const fs::path& extra : extras) {
        write_host_file(extra, "x");
        EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }),
                  "The bundled router runtime tree has changed.")
            << extra;
        // Given as runtime_root, the packaged tree is still held to its exact set.
        EXPECT_EQ(
            error_of([&] { bl::verify_router_runtime(tree.resource, tree.packaged / "lib" / "..", NO_DRIVES, pins); }),
            "The bundled router runtime tree has changed.");
        // Without this the first extra would still be there in the second round and hide whether
        // the deeper one is noticed.
        fs::remove(extra);
    }
    // A link is an entry no record covers, even to a listed file.
    fs::create_symlink(tree.packaged / "lib" / "core.dll", tree.packaged / "lib" / "alias.dll");
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }),
              "The bundled router runtime tree has changed.");
    fs::remove(tree.packaged / "lib" / "alias.dll");

    // The same extra file in a tree given elsewhere is accepted.
    const fs::path elsewhere = tree.dir / "mitmproxy";
    tree.install(elsewhere);
    write_host_file(elsewhere / "extra.dll", "x");
    EXPECT_EQ(bl::verify_router_runtime(tree.resource, elsewhere, NO_DRIVES, pins),
              fs::canonical(elsewhere) / "mitmdump.exe");

    // Without a packaged tree: the system installation, found through the drive mapping.
    fs::remove_all(tree.resource / "router");
    DriveTree drive;
    // A mapped drive without an installation and no mapping at all end in the same error.
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, drive.drives(), pins); }),
              "The router runtime is unavailable.");
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }),
              "The router runtime is unavailable.");
    // Gives the host folder that stands behind the Windows path, so the files land where the
    // mapped search looks.
    const fs::path system = drive.host("C:\\Program Files\\mitmproxy\\bin");
    tree.install(system);
    write_host_file(system / "extra.dll", "x");
    EXPECT_EQ(bl::verify_router_runtime(tree.resource, std::nullopt, drive.drives(), pins),
              fs::canonical(system) / "mitmdump.exe");
}

// Each case damages one listed entry. Nothing at the path gives "unavailable"; something there
// that is not the recorded regular file gives "has changed".
TEST(RouterRuntime, ListedFilesMustBeTheRecordedOnes) {
    struct Case {
        const char* name;
        std::function<void(RouterTree&)> change;
        const char* error;
    } cases[] = {
        {"missing", [](RouterTree& t) { fs::remove(t.packaged / "lib" / "core.dll"); },
         "A router runtime file is unavailable."},
        {"missing folder", [](RouterTree& t) { fs::remove_all(t.packaged / "lib"); },
         "A router runtime file is unavailable."},
        {"linked file",
         [](RouterTree& t) {
             // The file is moved out and linked back, so its content and length still match and
             // the link alone is the reason for refusal.
             fs::rename(t.packaged / "lib" / "core.dll", t.dir / "core.dll");
             fs::create_symlink(t.dir / "core.dll", t.packaged / "lib" / "core.dll");
         },
         "A router runtime file has changed."},
        {"linked folder",
         [](RouterTree& t) {
             // Here the file itself is untouched and the link sits above it, so the check has to
             // cover the folders leading to a file too.
             fs::rename(t.packaged / "lib", t.dir / "lib");
             fs::create_directory_symlink(t.dir / "lib", t.packaged / "lib");
         },
         "A router runtime file has changed."},
        {"other content",
         [](RouterTree& t) { write_host_file(t.packaged / "lib" / "core.dll", "synthetic core librarY\n"); },
         "A router runtime file has changed."},
        {"other length", [](RouterTree& t) { write_host_file(t.packaged / "lib" / "core.dll", "x"); },
         "A router runtime file has changed."},
        {"a folder in its place",
         [](RouterTree& t) {
             // The name still exists, as a folder, so the answer is "has changed" and not
             // "unavailable".
             fs::remove(t.packaged / "mitmdump.exe");
             fs::create_directory(t.packaged / "mitmdump.exe");
         },
         "A router runtime file has changed."},
    };
    for (const Case& c : cases) {
        // A new tree for each case keeps the damage of one from reaching the next, and the pins
        // are taken while it is still intact.
        RouterTree tree;
        const bl::RouterRuntimePins pins = tree.write();
        c.change(tree);
        EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }), c.error)
            << c.name;
    }
}

// The manifest's digest is checked first, then its contents; a matching digest does not excuse a
// malformed document.
TEST(RouterRuntime, ManifestPinnedAndStrict) {
    RouterTree tree;
    const std::string text = json::to_document_json(tree.document());
    bl::RouterRuntimePins pins = tree.write_manifest(text);
    // Own copies: writing again replaces the tree's pins.
    const std::string manifest_pin(pins.manifest_sha256);
    const std::string mitmdump_pin(pins.mitmdump_sha256);
    // Both strings live to the end of the test, so `pins` stays usable through the later
    // write_manifest calls.
    pins = {manifest_pin, mitmdump_pin};
    std::string changed = text;
    // Overwrites the opening brace, so the text is no longer JSON either. The error is still "has
    // changed", which shows that the digest is compared before anything is parsed.
    changed[0] = ' ';
    // The returned pins are dropped on purpose: the old ones must meet the new text.
    tree.write_manifest(changed);
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }),
              "The router runtime manifest has changed.");
    // Puts the pinned text back, so the next refusals come from the pins passed in and not from
    // the file.
    tree.write_manifest(text);
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES); }),
              "The router runtime manifest has changed.");  // a build without release pins
    EXPECT_EQ(error_of([&] {
                  bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, {pins.manifest_sha256, ""});
              }),
              "The router runtime manifest is invalid.");

    // Two of these cases are accepted: 1.0 counts as schema 1 while true does not, and
    // "./lib//core.dll" is read as "lib/core.dll".
    struct Case {
        const char* name;
        std::function<void(json::Object&)> change;
        const char* error;
    } cases[] = {
        {"schema 1.0", [](json::Object& d) { d.insert_or_assign("schema", 1.0); }, "<no error>"},
        {"schema true", [](json::Object& d) { d.insert_or_assign("schema", true); },
         "The router runtime manifest is invalid."},
        {"schema 2", [](json::Object& d) { d.insert_or_assign("schema", 2); },
         "The router runtime manifest is invalid."},
        {"extra key", [](json::Object& d) { d.insert_or_assign("x", 1); }, "The router runtime manifest is invalid."},
        {"no files", [](json::Object& d) { d.insert_or_assign("files", json::Array{}); },
         "The router runtime manifest is invalid."},
        {"runtime not an object", [](json::Object& d) { d.insert_or_assign("runtime", "x"); },
         "The router runtime manifest is invalid."},
        {"another mitmdump",
         [](json::Object& d) { d.at("runtime").as_object().insert_or_assign("mitmdump_sha256", std::string(64, 'A')); },
         "The router runtime manifest is invalid."},
        {"dot segments dropped",
         [](json::Object& d) { d.at("files").as_array()[1].as_object().insert_or_assign("path", "./lib//core.dll"); },
         "<no error>"},
        {"climbing path",
         [](json::Object& d) {
             // This would resolve to the listed file itself, yet a path with ".." is refused even
             // when it stays inside the tree.
             d.at("files").as_array()[1].as_object().insert_or_assign("path", "lib/../lib/core.dll");
         },
         "The router runtime manifest is invalid."},
        {"absolute path",
         [](json::Object& d) { d.at("files").as_array()[1].as_object().insert_or_assign("path", "/lib/core.dll"); },
         "The router runtime manifest is invalid."},
        {"folded duplicate",
         [](json::Object& d) {
             // Copies the whole record of lib/core.dll, so only the path differs. "LIB/Core.dll"
             // and "lib/core.dll" are equal once case is folded, and that counts as a duplicate.
             json::Value copy = d.at("files").as_array()[1];
             copy.as_object().insert_or_assign("path", "LIB/Core.dll");
             d.at("files").as_array().push_back(std::move(copy));
         },
         "The router runtime manifest is invalid."},
        {"length true",
         [](json::Object& d) { d.at("files").as_array()[1].as_object().insert_or_assign("length", true); },
         "The router runtime manifest is invalid."},
        {"lower-case digest",
         [](json::Object& d) {
             auto& r = d.at("files").as_array()[1].as_object();
             // The digest keeps its value and only its spelling changes: the manifest must use
             // upper-case hex.
             r.insert_or_assign("sha256", brackmoor::ascii::to_lower(r.at("sha256").as_string()));
         },
         "The router runtime manifest is invalid."},
    };
    for (const Case& c : cases) {
        RouterTree fresh;
        json::Value document = fresh.document();
        c.change(document.as_object());
        // The pins are made after the edit and fit the altered text, so a refusal comes from the
        // contents and not from the digest.
        const bl::RouterRuntimePins case_pins = fresh.write_manifest(json::to_document_json(document));
        EXPECT_EQ(error_of([&] { bl::verify_router_runtime(fresh.resource, std::nullopt, NO_DRIVES, case_pins); }),
                  c.error)
            << c.name;
    }
    RouterTree bad_json;
    // Written as raw text because insert_or_assign on an object would replace the first "schema"
    // instead of adding a second.
    const bl::RouterRuntimePins bad_pins = bad_json.write_manifest("{\"schema\":1,\"schema\":1}");
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(bad_json.resource, std::nullopt, NO_DRIVES, bad_pins); }),
              "The router runtime manifest is invalid.");

    fs::remove(tree.resource / bl::ROUTER_RUNTIME_MANIFEST);
    EXPECT_EQ(error_of([&] { bl::verify_router_runtime(tree.resource, std::nullopt, NO_DRIVES, pins); }),
              "The router runtime manifest is unavailable.");
    // A resource folder that does not exist raises filesystem_error, not RouterRuntimeError, so a
    // caller catching only the latter would miss it.
    EXPECT_THROW(bl::verify_router_runtime(tree.dir / "none", std::nullopt, NO_DRIVES, pins), fs::filesystem_error);
}

}  // namespace
