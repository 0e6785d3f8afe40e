/*
 * Checks how a packaged resource tree is accepted or refused against a manifest pinned by its
 * SHA-256, comparing the exact sentence of each refusal. A PayloadTree gives the tests a folder on
 * disk and a valid document, and writing the manifest returns the pin that is then handed to the
 * loader. The first test covers the digest and decoding stages, the second feeds altered documents
 * straight to the parser, and the third changes listed files or the root after the pin is taken.
 * The expected sentences also fix which check wins when several could fail.
 */
#include "launcher/launch/package_payload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "support/file_helpers.hpp"
#include "support/packaged_tree.hpp"

namespace {

namespace bl = brackmoor::launcher;
namespace fs = std::filesystem;
namespace json = brackmoor::json;
using brackmoor::testing::PayloadTree;
using brackmoor::testing::upper_sha256;
using brackmoor::testing::write_host_file;

// The fallback text stands for an action that raised nothing, so success and refusal can be
// compared as plain strings in the same way.
std::string error_of(const std::function<void()>& action) {
    return brackmoor::testing::message_of<bl::PackagePayloadError>(action, "<no error>");
}

// Returns a reference into the document, so an edit through it changes the document in place. The
// index must be below the number of records.
json::Object& record(json::Value& document, std::size_t i) {
    return document.as_object().at("files").as_array()[i].as_object();
}

TEST(PackagePayload, OneByteChangeFailsBeforeParsing) {
    PayloadTree tree;
    const std::string text = json::to_document_json(tree.document());
    const std::string pin = tree.write(text);
    const bl::PackagePayloadManifest manifest = bl::verify_package_payload(tree.root, pin);
    EXPECT_EQ(manifest.bundle_id(), "brackmoor-launcher-synthetic.1");
    EXPECT_EQ(manifest.content_sha256(), pin);
    ASSERT_EQ(manifest.files().size(), 13u);
    EXPECT_EQ(manifest.files()[0].relative_path, tree.entries[0].path);
    EXPECT_EQ(bl::load_package_payload(tree.root, pin).files(), manifest.files());

    std::string changed = text;
    changed[0] = '[';  // no longer JSON at all: the digest is refused first
    // The new digest returned here is dropped on purpose of the check: the old pin no longer
    // matches the bytes on disk.
    tree.write(changed);
    EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root, pin); }), "package payload manifest digest mismatch");
    // A build without a release pin, or a lower-case pin, trusts nothing.
    tree.write(text);
    // The original text is back on disk, so the pin alone can cause the next two refusals.
    EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root, ""); }), "package payload manifest digest mismatch");
    EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root); }), "package payload manifest digest mismatch");

    // Decoding failures after a matching digest.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"schema\":1,\"schema\":1}", "package payload has a duplicate key"},
        {"{\"schema\":NaN}", "package payload has an invalid number"},
        {"{\"schema\":-Infinity}", "package payload has an invalid number"},
        {"\xEF\xBB\xBF" + text, "package payload manifest is invalid"},
        {"{\"schema\":\"\xFF\"}", "package payload manifest is invalid"},
        {"{", "package payload manifest is invalid"},
    };
    for (const Case& c : cases) {
        // Pinning each broken text with its own digest gets it past the digest check, so the error
        // seen comes from decoding.
        const std::string case_pin = tree.write(c.text);
        EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root, case_pin); }), c.error) << c.text;
    }
    // One byte over the cap. The old pin does not match these spaces either, yet the refusal is
    // about the file, which shows that size is judged before the digest.
    tree.write(std::string(bl::MAX_PACKAGE_PAYLOAD_MANIFEST_BYTES + 1, ' '));
    EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root, pin); }), "package payload file type is invalid");
}

// The parser works on a document in memory and checks the pin for form alone: 64 times 'A' is a
// well-formed digest but not that of this document.
TEST(PackagePayload, DocumentTable) {
    const PayloadTree tree;
    const std::string pin(64, 'A');
    auto error = [&](const json::Value& document) {
        return error_of([&] { bl::parse_package_payload(document, pin); });
    };
    // A fresh document is fetched for each change, so one row's damage cannot leak into the next.
    auto changed = [&](const std::function<void(json::Value&)>& change) {
        json::Value document = tree.document();
        change(document);
        return error(document);
    };
    // The baseline: an untouched document passes, so each refusal below is owed to its one change.
    EXPECT_EQ(error(tree.document()), "<no error>");
    EXPECT_EQ(error_of([&] { bl::parse_package_payload(tree.document(), std::string(64, 'a')); }),
              "package payload digest is invalid");

    // The explicit reference return type matters. Without it the lambda would return a copy of the
    // array and the edits would be lost.
    auto files = [](json::Value& d) -> json::Array& { return d.as_object().at("files").as_array(); };
    // Twelve records are refused here and fourteen just below, both as a fault of the document
    // rather than of a record.
    EXPECT_EQ(changed([&](json::Value& d) { files(d).pop_back(); }), "package payload document is invalid");
    EXPECT_EQ(changed([&](json::Value& d) {
                  json::Value last = files(d).back();
                  files(d).push_back(std::move(last));
              }),
              "package payload document is invalid");
    // Both true and 1.0 could pass for the number 1 in a loose comparison, so the stored type has
    // to be checked as well as the value.
    EXPECT_EQ(changed([](json::Value& d) { d.as_object().insert_or_assign("schema", true); }),
              "package payload document is invalid");
    EXPECT_EQ(changed([](json::Value& d) { d.as_object().insert_or_assign("schema", 1.0); }),
              "package payload document is invalid");
    EXPECT_EQ(changed([](json::Value& d) { d.as_object().insert_or_assign("bundle_id", std::string(97, 'b')); }),
              "package payload document is invalid");
    EXPECT_EQ(changed([](json::Value& d) { d.as_object().insert_or_assign("extra", 1); }),
              "package payload document is invalid");

    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("extra", 1); }),
              "package payload file record is invalid");
    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("length", 0); }),
              "package payload file record is invalid");
    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("length", true); }),
              "package payload file record is invalid");
    // 2,097,153 is 2 MiB plus one byte, the first length above the limit for a single file.
    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("length", 2'097'153); }),
              "package payload file record is invalid");
    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("sha256", std::string(64, 'a')); }),
              "package payload file record is invalid");
    EXPECT_EQ(changed([](json::Value& d) { record(d, 2).insert_or_assign("role", "public-something-else"); }),
              "package payload file record is invalid");
    // Record 3 takes over record 2's role. Each role is still a known one, so the fault shows up
    // only when the roles are judged as a set: one is doubled and one is missing.
    EXPECT_EQ(changed([](json::Value& d) { record(d, 3).insert_or_assign("role", record(d, 2).at("role")); }),
              "package payload roles are incomplete");
    EXPECT_EQ(changed([](json::Value& d) { record(d, 3).insert_or_assign("path", "THIRD-PARTY/x"); }),
              "package payload file order is invalid");
    EXPECT_EQ(changed([](json::Value& d) {
                  // Thirteen times 1,000,000 is 13,000,000 bytes. Each length is under the 2 MiB
                  // limit for one file, so it is the sum that is refused.
                  for (std::size_t i = 0; i < 13; ++i) record(d, i).insert_or_assign("length", 1'000'000);
              }),
              "package payload exceeds its size limit");
    // A path that folds to an earlier one.
    EXPECT_EQ(changed([](json::Value& d) {
                  // Record 1 becomes record 0's path plus "x", and record 2 then repeats that
                  // path. The repeat is reported as a bad record, not as bad order.
                  record(d, 1).insert_or_assign("path", json::Value(record(d, 0).at("path").as_string() + "x"));
                  record(d, 2).insert_or_assign("path", json::Value(record(d, 1).at("path").as_string()));
              }),
              "package payload file record is invalid");
    // The entry with a NUL needs its explicit length of 3, since a string built from the bare
    // literal would stop after "a".
    for (const std::string& bad : std::vector<std::string>{"a//b", "/a", "a/", "a\\b", "a/./b", "a/../b", "a:b", ".",
                                                           std::string(257, 'a'), std::string("a\0b", 3), ""}) {
        EXPECT_EQ(changed([&](json::Value& d) { record(d, 0).insert_or_assign("path", bad); }),
                  "package payload path is invalid")
            << bad;
    }

    // Code point order: "Z" sorts before "a", and "Tools/x" before "tools/a".
    json::Value document = tree.document();
    record(document, 0).insert_or_assign("path", "Tools/x");
    EXPECT_EQ(error(document), "<no error>");
    // "tools/b" now stands before "tools/a", a descending pair.
    record(document, 1).insert_or_assign("path", "tools/b");
    record(document, 2).insert_or_assign("path", "tools/a");
    EXPECT_EQ(error(document), "package payload file order is invalid");
}

TEST(PackagePayload, VerifiesEveryListedFile) {
    // The order is the point: the manifest is written and pinned first, the tree is changed next,
    // and verification runs last against the digests of the unchanged files.
    auto verify_error = [](PayloadTree& tree, const std::function<void()>& change) {
        const std::string pin = tree.write();
        change();
        return error_of([&] { bl::verify_package_payload(tree.root, pin); });
    };
    {
        PayloadTree tree;
        const fs::path listed = tree.root / tree.entries[4].path;
        EXPECT_EQ(verify_error(tree, [&] { write_host_file(listed, std::string(2'097'153, 'x')); }),
                  "package payload file type is invalid");
        // An empty file is refused by its type, like the oversized one above, without reaching the
        // digest comparison.
        EXPECT_EQ(verify_error(tree, [&] { write_host_file(listed, ""); }), "package payload file type is invalid");
        // The replacement has the same length as the original, so a size comparison could not
        // notice it.
        EXPECT_EQ(
            verify_error(tree, [&] { write_host_file(listed, std::string(tree.entries[4].content.size(), 'y')); }),
            "package payload file digest mismatch");
        EXPECT_EQ(verify_error(tree, [&] { write_host_file(listed, tree.entries[4].content + "x"); }),
                  "package payload file digest mismatch");
        EXPECT_EQ(verify_error(tree, [&] { fs::remove(listed); }), "package payload file is unavailable");
        EXPECT_EQ(verify_error(tree,
                               [&] {
                                   // The link's target holds exactly the expected bytes, which
                                   // shows that the link itself is refused and not the content
                                   // behind it.
                                   write_host_file(tree.dir / "elsewhere", tree.entries[4].content);
                                   fs::remove(listed);
                                   fs::create_symlink(tree.dir / "elsewhere", listed);
                               }),
                  "package payload path is indirect");
        EXPECT_EQ(verify_error(tree,
                               [&] {
                                   // Removing a symlink deletes the link and not its target, which
                                   // frees the name for a folder.
                                   fs::remove(listed);
                                   fs::create_directory(listed);
                               }),
                  "package payload file type is invalid");
    }
    {
        PayloadTree tree;
        // A listed file reached through a linked folder.
        EXPECT_EQ(verify_error(tree,
                               [&] {
                                   // The whole folder moves out of the root and a link takes its
                                   // place, so the files stay readable and intact while a parent
                                   // folder has become indirect.
                                   fs::rename(tree.root / "tools", tree.dir / "tools");
                                   fs::create_directory_symlink(tree.dir / "tools", tree.root / "tools");
                               }),
                  "package payload path is indirect");
        fs::remove(tree.root / "tools");
        EXPECT_EQ(verify_error(tree,
                               [&] {
                                   fs::remove_all(tree.root / "third-party");
                                   // A plain file now sits where listed paths need a folder, which
                                   // makes the path invalid rather than merely unavailable.
                                   write_host_file(tree.root / "third-party", "a file");
                               }),
                  "package payload path is invalid");
    }
    {
        PayloadTree tree;
        const std::string pin = tree.write();
        // The link leads to a complete, correctly pinned tree and is still refused, because the
        // root must be a real folder. A relative root is refused too, and a missing one gets a
        // different sentence from one of the wrong kind.
        fs::create_directory_symlink(tree.root, tree.dir / "root-link");
        write_host_file(tree.dir / "file", "x");
        EXPECT_EQ(error_of([&] { bl::verify_package_payload("resources", pin); }), "package payload root is invalid");
        EXPECT_EQ(error_of([&] { bl::verify_package_payload(tree.dir / "root-link", pin); }),
                  "package payload root is invalid");
        EXPECT_EQ(error_of([&] { bl::verify_package_payload(tree.dir / "file", pin); }),
                  "package payload root is invalid");
        EXPECT_EQ(error_of([&] { bl::verify_package_payload(tree.dir / "none", pin); }),
                  "package payload root is unavailable");
        // The manifest lives in the launcher folder under the root, and its absence is reported
        // with the same sentence as a missing listed file.
        fs::remove(tree.root / "launcher" / bl::PACKAGE_PAYLOAD_MANIFEST_NAME);
        EXPECT_EQ(error_of([&] { bl::load_package_payload(tree.root, pin); }), "package payload file is unavailable");
    }
}

}  // namespace
