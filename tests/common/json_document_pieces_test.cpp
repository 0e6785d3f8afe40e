// A document's text written into buffers kept from one write to the next,
// by the helper threads that every write of the process shares.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace {

namespace json = brackmoor::json;
using json::Array;
using json::Object;
using json::Value;

// A team of this size splits large containers however busy the machine is.
constexpr std::size_t THREADS = 4;

// `n` records of `label_bytes` letters each, keyed so that sorting moves
// them: large enough to be split among threads from a few thousand on.
Value records(int n, std::size_t label_bytes, char letter) {
    Object items;
    for (int i = 0; i < n; ++i) {
        items.insert_or_assign(std::to_string(i * 7919 % 100003),
                               Object{{"label", std::string(label_bytes, letter)}, {"n", i}, {"x", 0.5 + i}});
    }
    return Object{{"schemaVersion", 1}, {"items", Value(std::move(items))}};
}

std::string joined(const json::DocumentPieces& pieces) {
    std::string out;
    for (const auto view : pieces.views()) out += view;
    return out;
}

// A text shorter or shaped differently than the last one in the same
// buffers never carries any of the last one's bytes; a failed write leaves
// no pieces, and the next write is whole again.
TEST(DocumentPieces, KeptBuffersNeverShowAnEarlierText) {
    const std::vector<Value> docs = {
        records(6000, 60, 'a'),
        Object{{"tiny", Array{1, 2}}},
        records(3000, 5, 'b'),
        Value(Array{records(4000, 30, 'c'), records(10, 1, 'd')}),
        records(6000, 60, 'e'),
    };
    Value broken = records(6000, 60, 'f');
    broken.at("items").as_object().insert_or_assign("zz", Value(std::nan("")));
    for (const std::size_t threads : {std::size_t{1}, THREADS}) {
        json::DocumentPieces pieces;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            // A generous hint for every one: buffers far longer than the text.
            json::write_document_json_pieces(docs[i], pieces, 1U << 20, threads);
            const std::string expected = json::to_document_json(docs[i]);
            EXPECT_EQ(joined(pieces), expected) << "#" << i << " with " << threads;
            EXPECT_EQ(pieces.size(), expected.size()) << "#" << i << " with " << threads;
        }
        EXPECT_GT(pieces.held_bytes(), pieces.size());
        EXPECT_THROW(json::write_document_json_pieces(broken, pieces, 0, threads), json::WriteError);
        EXPECT_TRUE(pieces.views().empty());
        EXPECT_EQ(pieces.size(), 0U);
        json::write_document_json_pieces(docs[2], pieces, 0, threads);
        EXPECT_EQ(joined(pieces), json::to_document_json(docs[2])) << "after a failure with " << threads;
    }
}

// Several writers at once share the helper threads; each gets exactly its
// own text, every time.
TEST(DocumentPieces, WritersAtOnceShareTheHelperThreads) {
    constexpr int WRITERS = 6;
    std::vector<Value> docs;
    std::vector<std::string> expected;
    for (int w = 0; w < WRITERS; ++w) {
        docs.push_back(records(3000 + 500 * w, 10 + static_cast<std::size_t>(w), static_cast<char>('a' + w)));
        expected.push_back(json::to_document_json(docs.back()));
    }
    std::vector<int> wrong(WRITERS, 0);
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                json::DocumentPieces pieces;
                for (int round = 0; round < 8; ++round) {
                    json::write_document_json_pieces(docs[static_cast<std::size_t>(w)], pieces, 0, THREADS);
                    if (joined(pieces) != expected[static_cast<std::size_t>(w)]) ++wrong[static_cast<std::size_t>(w)];
                }
            });
        }
    }
    for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(wrong[static_cast<std::size_t>(w)], 0) << "writer " << w;
}

}  // namespace
