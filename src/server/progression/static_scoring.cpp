/*
 * Loads two JSON files, the scoring configuration and the animal bounds, into lookup objects, and
 * turns raw scores into CSS values and rewards. Both loaders take the same path: load_document
 * reads, hashes and parses the bytes, a Reader links decimals to their source texts, and row
 * checks fill maps keyed by id. The summary is checked last against those maps, and a failed check
 * throws, so a half-filled object is not returned. Afterwards calculate_css and the id lookups
 * work on the finished maps. Arithmetic stays in Decimal28 until the final result is converted.
 */
#include "server/progression/static_scoring.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Object;
using json::Value;

// 2^31 - 1. The loaders and check_id share this limit, so an id accepted from a file is also in
// range for the lookups.
constexpr std::int64_t SMALL_MAX = 2147483647LL;
constexpr std::size_t MAX_ROWS = 512;
constexpr std::size_t MAX_AMMO_ITEMS = 4096;
constexpr std::size_t MAX_CATALOGUES = 256;
// Counted in code points by is_identifier and again in bytes by is_safe_base_name.
constexpr std::size_t MAX_IDENTIFIER = 128;

// Magnitude at most 10^12, compared exactly.
bool within_limit(const Decimal28& d) {
    // Both ends are inclusive: exactly 10^12 and exactly -10^12 pass.
    static const Decimal28 high = Decimal28::from_integer(1'000'000'000'000LL);
    static const Decimal28 low = Decimal28::from_integer(-1'000'000'000'000LL);
    return !(d > high) && !(d < low);
}

// A numeric field failed: the file's generic sentence.
struct NumericFailure {};

// Per-file sentences and the exact texts of the numbers it holds.
class Reader {
public:
    // Pairs the n-th double of the tree with the n-th recorded text. The texts must come from
    // parsing this same document, and the document must stay in place while the reader is used,
    // because the pairs are keyed by node address.
    Reader(const char* generic, const std::vector<std::string>& texts, const Value& document) : generic_(generic) {
        std::size_t next = 0;
        index(document, texts, next);
    }

    // Static, so checks that hold no reader can call it. Being noreturn, it lets the code after a
    // failed check rely on the checked condition.
    [[noreturn]] static void fail(const std::string& message) { throw ScoringConfigError(message); }
    [[noreturn]] static void invalid(std::string_view label) { fail(std::string(label) + " is invalid"); }

    // An integer or a decimal (never a boolean) of magnitude <= 10^12.
    Decimal28 number(const Value& v) const {
        // Stays empty for booleans, strings, null and containers, which the test after the try
        // block then refuses.
        std::optional<Decimal28> d;
        try {
            if (v.is_int64()) d = Decimal28::from_integer(v.as_int64());
            else if (v.is_big_integer()) d = Decimal28::from_integer_text(v.as_big_integer().digits);
            else if (v.is_double()) {
                // A double is taken from its text in the file, not from its binary value, so 0.1
                // stays exactly 0.1 rather than the nearest binary fraction.
                const auto found = texts_.find(&v);
                // A double with no recorded text is refused instead of falling back to its binary
                // value. A copy of a node has another address and would end here too.
                if (found == texts_.end()) throw NumericFailure{};
                d = Decimal28::from_json_number_text(found->second);
            }
        } catch (const decimal::DecimalError&) {
            // Becomes the internal signal that the load functions turn into their generic
            // sentence, so a decimal error does not leave the loader under its own type.
            throw NumericFailure{};
        }
        if (!d) throw NumericFailure{};
        if (!within_limit(*d)) throw NumericFailure{};
        return *d;
    }

    const char* generic() const noexcept { return generic_; }

private:
    // Walks depth first in member order, which must match the order in which the parser recorded
    // the texts. Only doubles use one up: in {"a":1,"b":[2.5,0.1]} the 1 takes none, 2.5 takes
    // texts[0] and 0.1 takes texts[1]. Counting an integer here would shift every later pair.
    void index(const Value& v, const std::vector<std::string>& texts, std::size_t& next) {
        if (v.is_double()) {
            if (next < texts.size()) texts_.emplace(&v, texts[next]);
            ++next;
        } else if (v.is_array()) {
            for (const Value& e : v.as_array()) index(e, texts, next);
        } else if (v.is_object()) {
            for (const auto& [key, member] : v.as_object()) index(member, texts, next);
        }
    }

    // Not copied; the callers pass string literals, which outlive the reader.
    const char* generic_;
    // Keys are addresses inside the parsed tree, so moving or copying that tree would leave them
    // useless.
    std::unordered_map<const Value*, std::string> texts_;
};

// Equal size plus the presence of each listed key leaves no room for an unknown one, provided the
// list has no repeats. Callers run this first because the at() lookups that follow count on the
// keys being there.
bool has_exact_keys(const Value& v, std::span<const std::string_view> keys) {
    if (!v.is_object() || v.as_object().size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!v.as_object().contains(key)) return false;
    }
    return true;
}

// Range 0 to 2^31 - 1. A number the parser holds as a double is refused even if it is whole.
bool is_small_integer(const Value& v) { return v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= SMALL_MAX; }

// Some callers discard the result and use this purely as a range check.
std::int64_t small_integer(const Value& v, std::string_view label) {
    if (!is_small_integer(v)) Reader::invalid(label);
    return v.as_int64();
}

// Accepts 1 to 128 code points with no control characters below 0x20 and no surrounding
// whitespace.
bool is_identifier(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    const auto count = utf8::code_point_count(s);
    if (!count || *count < 1 || *count > MAX_IDENTIFIER) return false;
    // The unsigned type matters: where char is signed, the bytes of a multi-byte character would
    // be negative, compare below 0x20 and get ordinary accented names refused.
    for (unsigned char c : s) {
        if (c < 0x20) return false;
    }
    try {
        // Stripping can only shorten the text, so an equal size means there was nothing to strip.
        return text::strip(s).size() == s.size();
    } catch (const text::TextError&) {
        return false;
    }
}

std::string identifier(const Value& v, std::string_view label) {
    if (!is_identifier(v)) Reader::invalid(label);
    return v.as_string();
}

// Its final path component is the whole text ("." has none).
bool is_bare_file_name(const std::string& s) { return s != "." && s.find('/') == std::string::npos; }

// Allows ASCII letters, digits, dot, underscore and hyphen, starting with a letter or digit. That
// first-character rule refuses a bare ".tab" or "..", so an accepted name has something before its
// suffix.
bool is_safe_base_name(const Value& v, std::string_view suffix) {
    if (!is_identifier(v)) return false;
    const std::string& s = v.as_string();
    if (s.size() > MAX_IDENTIFIER || s.size() < suffix.size() || !s.ends_with(suffix)) return false;
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    // front() is valid because is_identifier has already refused the empty text.
    if (!alnum(s.front())) return false;
    for (char c : s) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// Swaps the last four characters, so "game0.arc" gives "game0.tab". The name must already have
// passed the ".arc" check: with fewer than four characters the subtraction would wrap around.
std::string catalogue_of(const std::string& archive) { return archive.substr(0, archive.size() - 4) + ".tab"; }

// The form is "0x" and eight lower-case hex digits, ten characters in total, such as "0x00ab12cd".
bool is_resource_hash(const Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    return s.size() == 10 && s.starts_with("0x") && crypto::is_hex(std::string_view(s).substr(2), 8, crypto::HexCase::lower);
}

// Digests written inside the documents are lower case, while those of the files themselves are
// upper case; the two forms are not interchangeable.
bool is_lower_digest(const Value& v) {
    return v.is_string() && crypto::is_hex(v.as_string(), 64, crypto::HexCase::lower);
}

// Matches the case load_document computes, so a pin can be compared as plain text.
bool is_upper_digest(std::string_view s) { return crypto::is_hex(s, 64, crypto::HexCase::upper); }

// Both limits are inclusive. A minimum of 1 is what lets the loaders call rbegin() on the
// resulting map without an emptiness test.
bool is_list(const Value& v, std::size_t min, std::size_t max) {
    return v.is_array() && v.as_array().size() >= min && v.as_array().size() <= max;
}

// Keeps the tree together with the texts of its decimals, since the texts mean nothing without the
// order of that tree, and with the digest of the bytes both came from.
struct LoadedDocument {
    Value document;
    std::vector<std::string> number_texts;
    std::string digest;
};

// Steps shared by both files: bounded stable read, pin, strict JSON.
LoadedDocument load_document(const std::filesystem::path& path, const std::optional<std::string>& expected_sha256,
                             const std::string& label, const std::string& verb) {
    std::string bytes;
    try {
        files::ReadResult read = files::read_guarded(path, {.max_bytes = STATIC_SCORING_MAX_BYTES});
        bytes = std::move(read.bytes);
    } catch (const std::exception&) {
        // Any read failure gives this one sentence. The verb fits the label's number: "static
        // scoring configuration is unavailable" but "static animal bounds are unavailable".
        throw ScoringConfigError(label + " " + verb + " unavailable");
    }
    // An empty file is reported as unavailable rather than as invalid JSON.
    if (bytes.empty()) throw ScoringConfigError(label + " " + verb + " unavailable");
    LoadedDocument loaded;
    // Taken over the raw bytes, so even a change of whitespace or line endings changes the digest.
    // It is computed with or without a pin, because the loaded object records it.
    loaded.digest = crypto::sha256_hex(bytes, crypto::HexCase::upper);
    // Runs before parsing, so content that does not match the pin never reaches the JSON reader.
    // With no expected digest the comparison is skipped.
    if (expected_sha256) {
        // A pin of the wrong form, including a correct digest in lower case, is told apart from a
        // well-formed pin that does not match.
        if (!is_upper_digest(*expected_sha256)) throw ScoringConfigError(label + " expected digest is invalid");
        if (*expected_sha256 != loaded.digest) throw ScoringConfigError(label + " hash does not match the pin");
    }
    json::ReadOptions options;
    // Must be set before parse: these texts are the sole source of exact decimal values for
    // Reader::number.
    options.number_texts = &loaded.number_texts;
    try {
        loaded.document = json::parse(bytes, options);
    } catch (const json::ParseError& error) {
        // The duplicate-key and constant sentences do not use the label, so they read the same for
        // both files.
        switch (error.kind()) {
            case json::ParseErrorKind::duplicate_key:
                throw ScoringConfigError("static scoring configuration has duplicate JSON keys");
            case json::ParseErrorKind::constant:
                throw ScoringConfigError("unsupported JSON number: " + error.constant());
            case json::ParseErrorKind::non_finite:
                // Read as a decimal it is a number beyond 10^12.
                throw ScoringConfigError(label + " " + verb + " invalid");
            default:
                throw ScoringConfigError(label + " " + verb + " invalid JSON");
        }
    }
    return loaded;
}

constexpr std::array<std::string_view, 6> CONFIG_KEYS = {
    "schema", "provenance", "species", "ethical_ammo_by_base_species", "extended_species_base_links", "summary"};
// The eleventh required key, ethical_ammo_sha256, is added in check_config_provenance.
constexpr std::array<std::string_view, 10> CONFIG_PROVENANCE_KEYS = {
    "archive",          "catalogue",       "ethical_ammo_source",  "catalogue_header", "catalogue_entry_count",
    "resource_offset",  "resource_stored_size", "resource_flags", "resource_hash",    "resource_sha256"};
// A row may carry one more key, scale_factor, which species_row handles.
constexpr std::array<std::string_view, 7> SPECIES_KEYS = {"id",        "define",    "scorer",        "species",
                                                          "min_score", "max_score", "css_multiplier"};
constexpr std::array<std::string_view, 2> ETHICAL_KEYS = {"base_species_id", "permitted_ammo_item_ids"};
constexpr std::array<std::string_view, 2> LINK_KEYS = {"extended_species_id", "base_species_id"};
constexpr std::array<std::string_view, 4> CONFIG_SUMMARY_KEYS = {"scorer_family_count", "scorer_family_counts",
                                                                 "species_config_count", "ethical_base_species_count"};

// Checks form and range only; none of these values is copied into the loaded configuration.
void check_config_provenance(const Value& provenance) {
    std::vector<std::string_view> keys(CONFIG_PROVENANCE_KEYS.begin(), CONFIG_PROVENANCE_KEYS.end());
    keys.push_back("ethical_ammo_sha256");
    if (!has_exact_keys(provenance, keys)) Reader::fail("static scoring provenance has an unsupported shape");
    for (std::string_view key : {"archive", "catalogue", "ethical_ammo_source"}) {
        const std::string name = identifier(provenance.at(key), key);
        // Separate from the identifier check, which allows a slash inside the text.
        if (!is_bare_file_name(name)) Reader::fail("static scoring provenance contains a path");
    }
    for (std::string_view key :
         {"catalogue_header", "catalogue_entry_count", "resource_offset", "resource_stored_size", "resource_flags"}) {
        small_integer(provenance.at(key), key);
    }
    if (!is_resource_hash(provenance.at("resource_hash"))) Reader::fail("static scoring resource hash is invalid");
    if (!is_lower_digest(provenance.at("resource_sha256")) || !is_lower_digest(provenance.at("ethical_ammo_sha256"))) {
        Reader::fail("static scoring provenance digest is invalid");
    }
}

SpeciesScoringRule species_row(const Reader& reader, const Value& row) {
    // Two shapes are accepted: the seven base keys, or those seven plus scale_factor. The second
    // list is built only when the first does not fit.
    if (!has_exact_keys(row, SPECIES_KEYS)) {
        std::vector<std::string_view> with_scale(SPECIES_KEYS.begin(), SPECIES_KEYS.end());
        with_scale.push_back("scale_factor");
        if (!has_exact_keys(row, with_scale)) Reader::fail("static scoring species row has an unsupported shape");
    }
    SpeciesScoringRule rule;
    rule.species_id = small_integer(row.at("id"), "species ID");
    rule.define = identifier(row.at("define"), "species define");
    rule.species = identifier(row.at("species"), "species family");
    rule.scorer = identifier(row.at("scorer"), "scorer family");
    rule.min_score = reader.number(row.at("min_score"));
    rule.max_score = reader.number(row.at("max_score"));
    rule.css_multiplier = reader.number(row.at("css_multiplier"));
    // Equal minimum and maximum are allowed here, as is a zero multiplier. A species with equal
    // ends loads normally and calculate_css later answers with NoScoringRangeError.
    if (rule.max_score < rule.min_score || rule.css_multiplier < Decimal28()) {
        Reader::fail("static scoring interval or multiplier is invalid");
    }
    // Without the key the rule keeps the member's default value, so a row that omits it is not an
    // error.
    if (const Value* scale = row.find("scale_factor")) rule.scale_factor = reader.number(*scale);
    return rule;
}

// Recounts everything from the parsed rows and compares it with the totals the file states, so a
// row added or dropped without updating the summary makes the load fail.
void check_config_summary(const Value& summary, const std::map<std::int64_t, SpeciesScoringRule>& species,
                          std::size_t ethical_rows) {
    if (!has_exact_keys(summary, CONFIG_SUMMARY_KEYS)) Reader::fail("static scoring summary has an unsupported shape");
    std::map<std::string, std::int64_t> counts;
    for (const auto& [id, rule] : species) ++counts[rule.scorer];
    const Value& family_counts = summary.at("scorer_family_counts");
    // Equal sizes plus a match for each counted scorer mean the two sets of names are the same.
    // Rows with scorers A, A and B need exactly {"A": 2, "B": 1}.
    bool families_match = family_counts.is_object() && family_counts.as_object().size() == counts.size();
    if (families_match) {
        for (const auto& [scorer, count] : counts) {
            const Value* given = family_counts.as_object().find(scorer);
            families_match = families_match && given != nullptr && given->is_int64() && given->as_int64() == count;
        }
    }
    if (!families_match) Reader::fail("static scoring family counts do not match its rows");
    const auto equals = [](const Value& v, std::size_t n) {
        return v.is_int64() && v.as_int64() == static_cast<std::int64_t>(n);
    };
    if (!equals(summary.at("scorer_family_count"), counts.size()) ||
        !equals(summary.at("species_config_count"), species.size()) ||
        !equals(summary.at("ethical_base_species_count"), ethical_rows)) {
        Reader::fail("static scoring summary does not match its rows");
    }
}

// Converts a score supplied at run time. Errors are std::invalid_argument, which separates a bad
// argument from the ScoringConfigError used for a bad file.
Decimal28 raw_score_decimal(const json::Value& v, const char* label) {
    if (v.is_int64()) return Decimal28::from_integer(v.as_int64());
    if (v.is_big_integer()) return Decimal28::from_integer_text(v.as_big_integer().digits);
    if (v.is_double()) {
        // Tested before the conversion, so NaN and infinities get the labelled sentence.
        if (!std::isfinite(v.as_double())) throw std::invalid_argument(std::string(label) + " must be finite");
        // Unlike a number in the files, this value has no source text, so the conversion starts
        // from the double itself.
        return Decimal28::from_double(v.as_double());
    }
    throw std::invalid_argument(std::string(label) + " must be numeric");
}

// Applies the same 10^12 limit as the files. A finite value beyond it, such as 2000000000000, gets
// this same sentence.
Decimal28 bounded(const Decimal28& d, const char* label) {
    if (!within_limit(d)) throw std::invalid_argument(std::string(label) + " must be finite");
    return d;
}

// Tells an id that could not exist from one that is merely absent: -1 gives ScoringConfigError,
// while an id in range but not loaded gives UnknownSpeciesError where the lookup needs a row.
void check_id(std::int64_t id, const char* label) {
    if (id < 0 || id > SMALL_MAX) throw ScoringConfigError(std::string(label) + " is invalid");
}

}  // namespace

// The message leaves the id out; it is kept in the member instead.
UnknownSpeciesError::UnknownSpeciesError(std::int64_t species_id)
    : std::out_of_range("species is unknown"), species_id_(species_id) {}

NoScoringRangeError::NoScoringRangeError(std::int64_t species_id)
    : std::invalid_argument("species " + std::to_string(species_id) + " has no scoring interval") {}

// Sections are read in dependency order: species rows and ammunition rows first, because each link
// is checked against both, then the summary, which needs the final row counts.
StaticScoringConfig load_static_scoring_config(const std::filesystem::path& path,
                                               const std::optional<std::string>& expected_sha256) {
    const char* generic = "static scoring configuration is invalid";
    LoadedDocument loaded = load_document(path, expected_sha256, "static scoring configuration", "is");
    // A reference, not a copy: the reader's map holds addresses inside loaded.document, so loaded
    // has to stay untouched until the rows are read.
    const Value& doc = loaded.document;
    try {
        const Reader reader(generic, loaded.number_texts, doc);
        if (!has_exact_keys(doc, CONFIG_KEYS)) Reader::fail("static scoring configuration has an unsupported shape");
        if (!(doc.at("schema").is_string() && doc.at("schema").as_string() == STATIC_SCORING_CONFIG_SCHEMA)) {
            Reader::fail("static scoring configuration has an unsupported schema");
        }
        check_config_provenance(doc.at("provenance"));

        StaticScoringConfig config;
        const Value& species = doc.at("species");
        if (!is_list(species, 1, MAX_ROWS)) Reader::fail("static scoring species rows have an invalid shape");
        for (const Value& row : species.as_array()) {
            SpeciesScoringRule rule = species_row(reader, row);
            // Copied out first, because the rule is moved into the map in the same call that uses
            // the id as key.
            const std::int64_t id = rule.species_id;
            if (!config.species_by_id_.emplace(id, std::move(rule)).second) {
                Reader::fail("static scoring species IDs are not unique");
            }
        }

        const Value& ethical = doc.at("ethical_ammo_by_base_species");
        // At least one row is required, which keeps the rbegin() call in the contiguity check
        // below valid.
        if (!is_list(ethical, 1, MAX_ROWS)) Reader::fail("ethical-ammunition rows have an invalid shape");
        for (const Value& row : ethical.as_array()) {
            if (!has_exact_keys(row, ETHICAL_KEYS)) Reader::fail("ethical-ammunition row has an unsupported shape");
            const std::int64_t base = small_integer(row.at("base_species_id"), "base species ID");
            const Value& items = row.at("permitted_ammo_item_ids");
            // An empty list is allowed and means that no ammunition is permitted for that base
            // species; is_permitted_ammo then returns false instead of throwing.
            if (!is_list(items, 0, MAX_AMMO_ITEMS)) Reader::fail("ethical-ammunition item list has an invalid shape");
            std::set<std::int64_t> permitted;
            for (const Value& item : items.as_array()) {
                // A repeated item is refused rather than silently merged by the set.
                if (!permitted.insert(small_integer(item, "ammunition item ID")).second) {
                    Reader::fail("ethical-ammunition item IDs are not unique");
                }
            }
            if (!config.permitted_ammo_.emplace(base, std::move(permitted)).second) {
                Reader::fail("ethical-ammunition base species IDs are not unique");
            }
        }
        // Unique ids in a sorted map are 0..n-1 exactly when the last is n-1.
        if (config.permitted_ammo_.rbegin()->first != static_cast<std::int64_t>(config.permitted_ammo_.size()) - 1) {
            // Rows 0, 1, 2 pass because the last id 2 equals 3 - 1; rows 0, 1, 3 fail because 3
            // does not.
            Reader::fail("ethical-ammunition base species IDs are not contiguous");
        }

        const Value& links = doc.at("extended_species_base_links");
        if (!is_list(links, 0, MAX_ROWS)) Reader::fail("extended-species links have an invalid shape");
        for (const Value& row : links.as_array()) {
            if (!has_exact_keys(row, LINK_KEYS)) Reader::fail("extended-species link has an unsupported shape");
            const std::int64_t extended = small_integer(row.at("extended_species_id"), "extended species ID");
            const std::int64_t base = small_integer(row.at("base_species_id"), "base species ID");
            const auto extended_rule = config.species_by_id_.find(extended);
            const auto base_rule = config.species_by_id_.find(base);
            // Both ends need a species row, and the base also needs an ammunition row, so
            // is_permitted_ammo finds a list for each linked species.
            if (extended_rule == config.species_by_id_.end() || base_rule == config.species_by_id_.end() ||
                !config.permitted_ammo_.contains(base)) {
                Reader::fail("extended-species link references an unknown species");
            }
            // A species cannot be its own base and can have just one link. Several extended
            // species may share a base.
            if (extended == base || config.base_by_extended_.contains(extended)) {
                Reader::fail("extended-species link is invalid or duplicated");
            }
            // Compares the species text of the two rows, not their scorer or define.
            if (extended_rule->second.species != base_rule->second.species) {
                Reader::fail("extended-species link crosses species families");
            }
            config.base_by_extended_.emplace(extended, base);
        }

        check_config_summary(doc.at("summary"), config.species_by_id_, config.permitted_ammo_.size());

        // A second view derived from the finished rows, filled once here so that the ids of both
        // maps agree.
        for (const auto& [id, rule] : config.species_by_id_) config.defines_.emplace(id, rule.define);
        config.artifact_sha256_ = loaded.digest;
        return config;
    } catch (const NumericFailure&) {
        // Only the numeric signal is translated here; a ScoringConfigError from the checks above
        // passes through with its own sentence.
        throw ScoringConfigError(generic);
    }
}

// Works on a copy, so the original configuration and any references into it stay as they were. The
// artifact digest is carried over unchanged, since the rows are the same.
StaticScoringConfig StaticScoringConfig::with_css_policy(std::string css_policy_sha256) const {
    StaticScoringConfig copy = *this;
    copy.css_policy_sha256_ = std::move(css_policy_sha256);
    return copy;
}

// The reference points into this object's map, so it must not outlive the configuration.
const SpeciesScoringRule& StaticScoringConfig::rule(std::int64_t species_id) const {
    check_id(species_id, "species ID");
    const auto found = species_by_id_.find(species_id);
    if (found == species_by_id_.end()) throw UnknownSpeciesError(species_id);
    return found->second;
}

// Follows one link and does not look the result up again. With a link from 40 to 3, both 40 and 3
// give 3. An id with no link is returned unchanged, even when it has no species row.
std::int64_t StaticScoringConfig::base_species_id(std::int64_t species_id) const {
    check_id(species_id, "species ID");
    const auto found = base_by_extended_.find(species_id);
    return found == base_by_extended_.end() ? species_id : found->second;
}

bool StaticScoringConfig::is_permitted_ammo(std::int64_t species_id, std::int64_t ammunition_item_id) const {
    check_id(species_id, "species ID");
    check_id(ammunition_item_id, "ammunition item ID");
    // Ammunition lists are keyed by base species, so an extended species has to be resolved before
    // the search.
    const std::int64_t base = base_species_id(species_id);
    const auto found = permitted_ammo_.find(base);
    // The exception carries the resolved base id, which can differ from the id the caller passed.
    // An unknown item is no error and just gives false.
    if (found == permitted_ammo_.end()) throw UnknownSpeciesError(base);
    return found->second.contains(ammunition_item_id);
}

// Places the score in the species interval as a percentage, then applies the multiplier. With
// minimum 10, maximum 60, multiplier 1.5 and raw score 35.05: 25.05 / 50 = 0.501, times 100 is
// 50.1, times 1.5 is 75.15, rounded half up to 75.2. The result is not clamped, so a raw score
// below the minimum gives a negative CSS when the multiplier is positive.
double StaticScoringConfig::calculate_css(std::int64_t species_id, const Decimal28& raw_score) const {
    const SpeciesScoringRule& r = rule(species_id);
    // Must come before the division, whose divisor would be zero; the loader accepts such rows.
    if (r.max_score == r.min_score) throw NoScoringRangeError(species_id);
    // Outside the try block, so an out-of-range argument keeps its own exception and is not
    // reported as an unavailable CSS.
    const Decimal28 score = bounded(raw_score, "raw score");
    try {
        const Decimal28 css =
            (((score - r.min_score) / (r.max_score - r.min_score)) * Decimal28::from_integer(100)) * r.css_multiplier;
        // Rounding happens in decimal and the conversion to double comes last, so a tie such as
        // 75.15 is decided on its decimal digits.
        return css.quantize(-1, decimal::Rounding::half_up).to_double();
    } catch (const decimal::DecimalError&) {
        throw ScoringConfigError("CSS is unavailable");
    }
}

double StaticScoringConfig::calculate_css(std::int64_t species_id, const json::Value& raw_score) const {
    // Repeats the checks of the Decimal28 overload so that an unknown species or a missing
    // interval is reported ahead of a malformed raw score.
    const SpeciesScoringRule& r = rule(species_id);
    if (r.max_score == r.min_score) throw NoScoringRangeError(species_id);
    return calculate_css(species_id, raw_score_decimal(raw_score, "raw score"));
}

double StaticScoringConfig::calculate_css(std::int64_t species_id, double raw_score) const {
    // Goes through the JSON overload to get its finiteness check.
    return calculate_css(species_id, json::Value(raw_score));
}

// Expects a base id and does not resolve links; pass an extended id through
// StaticScoringConfig::base_species_id first. The reference lives as long as this object.
const AnimalScoringBounds& StaticAnimalScoringBounds::bounds(std::int64_t base_species_id) const {
    check_id(base_species_id, "base species ID");
    const auto found = bounds_.find(base_species_id);
    if (found == bounds_.end()) throw UnknownSpeciesError(base_species_id);
    return found->second;
}

namespace {

constexpr std::array<std::string_view, 4> BOUNDS_KEYS = {"schema", "animals", "summary", "provenance"};
constexpr std::array<std::string_view, 6> BOUNDS_PROVENANCE_KEYS = {
    "catalogues",             "catalogue_entry_count",       "animal_index_archive",
    "animal_index_catalogue", "animal_index_resource_hash", "animal_index_resource_sha256"};
// The order is significant from index 8 on: animal_row reads those eleven numeric keys by
// position. Inserting or moving a key means changing the fields array there as well.
constexpr std::array<std::string_view, 19> ANIMAL_KEYS = {"base_species_id",
                                                          "animal_type",
                                                          "resource_archive",
                                                          "resource_hash",
                                                          "resource_sha256",
                                                          "resolution",
                                                          "animal_class_token",
                                                          "runtime_animal_class",
                                                          "max_health",
                                                          "critical_death_health_threshold",
                                                          "min_weight_male_kg",
                                                          "max_weight_male_kg",
                                                          "max_weight_deviation_male_kg",
                                                          "min_weight_female_kg",
                                                          "max_weight_female_kg",
                                                          "max_weight_deviation_female_kg",
                                                          "min_visual_scale",
                                                          "max_visual_scale",
                                                          "max_wound_time_seconds"};
constexpr std::array<std::string_view, 2> BOUNDS_SUMMARY_KEYS = {"base_animal_type_count", "resolution_counts"};
constexpr std::array<std::string_view, 2> RESOLUTIONS = {"canonical_name", "virtual_path_hash"};

// Returns the catalogue names it accepted, because animal_row needs them to check where each row's
// archive belongs.
std::set<std::string> check_bounds_provenance(const Value& provenance) {
    if (!has_exact_keys(provenance, BOUNDS_PROVENANCE_KEYS)) {
        Reader::fail("static animal bounds provenance has an unsupported shape");
    }
    const Value& catalogues = provenance.at("catalogues");
    if (!catalogues.is_object() || catalogues.as_object().empty() || catalogues.as_object().size() > MAX_CATALOGUES) {
        Reader::fail("static animal bounds catalogues have an invalid shape");
    }
    std::set<std::string> names;
    for (const auto& [name, header] : catalogues.as_object()) {
        if (!is_safe_base_name(Value(name), ".tab")) Reader::invalid("catalogue name");
        small_integer(header, "catalogue header");
        names.insert(name);
    }
    const Value& entries = provenance.at("catalogue_entry_count");
    // Stricter than small_integer, which would let zero through.
    if (!is_small_integer(entries) || entries.as_int64() < 1) Reader::fail("catalogue entry count is invalid");
    if (!is_safe_base_name(provenance.at("animal_index_archive"), ".arc")) Reader::invalid("animal index archive");
    if (!is_safe_base_name(provenance.at("animal_index_catalogue"), ".tab")) Reader::invalid("animal index catalogue");
    const std::string& index_catalogue = provenance.at("animal_index_catalogue").as_string();
    // The index catalogue must be listed above and must also share its archive's base name:
    // "index.arc" goes with "index.tab" and no other.
    if (!names.contains(index_catalogue) ||
        catalogue_of(provenance.at("animal_index_archive").as_string()) != index_catalogue) {
        Reader::fail("animal index provenance is inconsistent");
    }
    if (!is_resource_hash(provenance.at("animal_index_resource_hash"))) Reader::invalid("animal index resource hash");
    if (!is_lower_digest(provenance.at("animal_index_resource_sha256"))) {
        Reader::invalid("animal index resource digest");
    }
    return names;
}

AnimalScoringBounds animal_row(const Reader& reader, const Value& row, const std::set<std::string>& catalogues) {
    if (!has_exact_keys(row, ANIMAL_KEYS)) Reader::fail("static animal bounds row has an unsupported shape");
    AnimalScoringBounds b;
    b.base_species_id = small_integer(row.at("base_species_id"), "base species ID");
    b.animal_type = identifier(row.at("animal_type"), "animal type");
    if (!is_safe_base_name(row.at("resource_archive"), ".arc")) Reader::invalid("animal resource archive");
    b.resource_archive = row.at("resource_archive").as_string();
    // A row from "game3.arc" is accepted only if "game3.tab" is among the catalogues of the
    // provenance section.
    if (!catalogues.contains(catalogue_of(b.resource_archive))) {
        Reader::fail("animal resource archive has no catalogue provenance");
    }
    if (!is_resource_hash(row.at("resource_hash"))) Reader::invalid("animal resource hash");
    b.resource_hash = row.at("resource_hash").as_string();
    if (!is_lower_digest(row.at("resource_sha256"))) Reader::invalid("animal resource digest");
    b.resource_sha256 = row.at("resource_sha256").as_string();
    const Value& resolution = row.at("resolution");
    if (!resolution.is_string() ||
        (resolution.as_string() != RESOLUTIONS[0] && resolution.as_string() != RESOLUTIONS[1])) {
        Reader::fail("animal resource resolution is unsupported");
    }
    b.resolution = resolution.as_string();
    b.animal_class_token = identifier(row.at("animal_class_token"), "animal class token");
    const Value& runtime_class = row.at("runtime_animal_class");
    if (!runtime_class.is_int64() || runtime_class.as_int64() < 1 || runtime_class.as_int64() > 255) {
        Reader::fail("runtime animal class is invalid");
    }
    b.runtime_animal_class = runtime_class.as_int64();

    // Parallel to ANIMAL_KEYS[8] through ANIMAL_KEYS[18]: i = 0 reads max_health and i = 10 reads
    // max_wound_time_seconds. A wrong order would put values in the wrong fields, and the interval
    // checks below might not notice.
    Decimal28* fields[] = {&b.max_health,           &b.critical_death_health_threshold,
                           &b.min_weight_male_kg,   &b.max_weight_male_kg,
                           &b.max_weight_deviation_male_kg, &b.min_weight_female_kg,
                           &b.max_weight_female_kg, &b.max_weight_deviation_female_kg,
                           &b.min_visual_scale,     &b.max_visual_scale,
                           &b.max_wound_time_seconds};
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = reader.number(row.at(ANIMAL_KEYS[8 + i]));
    const Decimal28 zero;
    // Zero passes here for weights, deviations and the critical threshold; health, wound time and
    // visual scale get a stricter test below.
    for (const Decimal28* field : fields) {
        if (*field < zero) Reader::fail("static animal bounds contain a negative value");
    }
    if (!(b.max_health > zero)) Reader::fail("maximum health must be positive");
    if (!(b.max_wound_time_seconds > zero)) Reader::fail("maximum wound time must be positive");
    // Equal ends are allowed, which describes a fixed weight.
    if (b.min_weight_male_kg > b.max_weight_male_kg || b.min_weight_female_kg > b.max_weight_female_kg) {
        Reader::fail("static animal weight interval is invalid");
    }
    // A positive minimum that does not exceed the maximum makes the maximum positive too, so that
    // needs no test of its own.
    if (!(b.min_visual_scale > zero) || b.min_visual_scale > b.max_visual_scale) {
        Reader::fail("static animal visual-scale interval is invalid");
    }
    return b;
}

void check_bounds_summary(const Value& summary, const std::map<std::int64_t, AnimalScoringBounds>& rows) {
    if (!has_exact_keys(summary, BOUNDS_SUMMARY_KEYS)) {
        Reader::fail("static animal bounds summary has an unsupported shape");
    }
    const Value& count = summary.at("base_animal_type_count");
    if (!count.is_int64() || count.as_int64() != static_cast<std::int64_t>(rows.size())) {
        Reader::fail("static animal bounds summary does not match its rows");
    }
    const Value& resolution_counts = summary.at("resolution_counts");
    if (!resolution_counts.is_object()) Reader::fail("static animal resolution summary is unsupported");
    // Names are checked in a first pass and counts in a second, so an unknown resolution is
    // reported ahead of a bad count wherever it stands in the object.
    for (const auto& [key, value] : resolution_counts.as_object()) {
        if (key != RESOLUTIONS[0] && key != RESOLUTIONS[1]) Reader::fail("static animal resolution summary is unsupported");
    }
    for (const auto& [key, value] : resolution_counts.as_object()) {
        // A resolution that no row uses must be left out, since a count of 0 is refused. This pass
        // also makes the as_int64() call in the comparison below valid.
        if (!value.is_int64() || value.as_int64() < 1) Reader::fail("static animal resolution count is invalid");
    }
    std::map<std::string, std::int64_t> actual;
    for (const auto& [id, row] : rows) ++actual[row.resolution];
    // Equal sizes plus a match for each resolution counted from the rows rule out extra entries in
    // the summary.
    bool match = resolution_counts.as_object().size() == actual.size();
    for (const auto& [resolution, n] : actual) {
        const Value* given = resolution_counts.as_object().find(resolution);
        match = match && given != nullptr && given->as_int64() == n;
    }
    if (!match) Reader::fail("static animal resolution counts do not match its rows");
}

}  // namespace

StaticAnimalScoringBounds load_static_animal_scoring_bounds(const std::filesystem::path& path,
                                                            const std::optional<std::string>& expected_sha256) {
    const char* generic = "static animal bounds are invalid";
    LoadedDocument loaded = load_document(path, expected_sha256, "static animal bounds", "are");
    const Value& doc = loaded.document;
    try {
        const Reader reader(generic, loaded.number_texts, doc);
        if (!has_exact_keys(doc, BOUNDS_KEYS)) Reader::fail("static animal bounds have an unsupported shape");
        if (!(doc.at("schema").is_string() && doc.at("schema").as_string() == STATIC_ANIMAL_SCORING_BOUNDS_SCHEMA)) {
            Reader::fail("static animal bounds have an unsupported schema");
        }
        // Read before the animals, as each row's archive is checked against these names.
        const std::set<std::string> catalogues = check_bounds_provenance(doc.at("provenance"));
        const Value& animals = doc.at("animals");
        if (!is_list(animals, 1, MAX_ROWS)) Reader::fail("static animal bounds rows have an invalid shape");
        StaticAnimalScoringBounds result;
        for (const Value& row : animals.as_array()) {
            AnimalScoringBounds b = animal_row(reader, row, catalogues);
            const std::int64_t id = b.base_species_id;
            if (!result.bounds_.emplace(id, std::move(b)).second) Reader::fail("static animal bounds IDs are not unique");
        }
        // Keys are unique and sorted, so the last one equals size - 1 exactly when the ids run
        // from 0 without a gap. The map is not empty, because the list needed at least one row.
        if (result.bounds_.rbegin()->first != static_cast<std::int64_t>(result.bounds_.size()) - 1) {
            Reader::fail("static animal bounds IDs are not contiguous");
        }
        check_bounds_summary(doc.at("summary"), result.bounds_);
        result.artifact_sha256_ = loaded.digest;
        return result;
    } catch (const NumericFailure&) {
        // Covers a missing text, a failed decimal conversion, a non-numeric value or a magnitude
        // above 10^12 in any numeric field of a row.
        throw ScoringConfigError(generic);
    }
}

// Wrapping the pin in an optional selects the overload that does the work. The pin has to be in
// the upper-case form load_document expects.
StaticScoringConfig load_static_scoring_config(const std::filesystem::path& path, const ScoringPins& pins) {
    return load_static_scoring_config(path, std::optional<std::string>(pins.static_scoring_config_sha256));
}

StaticAnimalScoringBounds load_static_animal_scoring_bounds(const std::filesystem::path& path,
                                                            const ScoringPins& pins) {
    return load_static_animal_scoring_bounds(path, std::optional<std::string>(pins.static_animal_scoring_bounds_sha256));
}

// Rounds the CSS half up to a whole number: 12.4 gives 12 and 12.5 gives 13.
std::int64_t calculate_em_reward(const json::Value& css) {
    const Decimal28 value = bounded(raw_score_decimal(css, "CSS"), "CSS");
    // Tested before rounding, so -0.4 is refused even though it would round to zero.
    if (value < Decimal28()) throw std::invalid_argument("CSS cannot be negative when calculating a reward");
    const Decimal28 whole = value.quantize(0, decimal::Rounding::half_up);
    // The 10^12 limit applied above keeps the value well inside the range of a 64-bit integer, so
    // stoll cannot overflow.
    return std::stoll(whole.to_string());
}

// Shares the JSON path, so NaN and infinities are refused there as well.
std::int64_t calculate_em_reward(double css) { return calculate_em_reward(json::Value(css)); }

}  // namespace brackmoor::server::progression
