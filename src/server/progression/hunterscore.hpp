// Dedazi Rivud and profile ranks: the rank catalogue of the catalogue seed,
// whose selectors are compiled once against the seed's numeric identities
// and evaluated against an account's Statistics/total body.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/value.hpp"

namespace brackmoor::server::progression {

// The module's error, of the invalid-value kind; fixed sentences only.
class HunterScoreCatalogError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A rank contributes at most this much to Dedazi Rivud.
inline constexpr std::int64_t RANK_VALUE_CAP = 1000;
// Every counter and sum stays an exact JSON integer.
inline constexpr std::int64_t MAX_EXACT_WIRE_INTEGER = 9'007'199'254'740'991;

// define -> id of each identity domain of the seed.
struct DefineMaps {
    std::map<std::string, std::int64_t> animal;       // from `species`
    std::map<std::string, std::int64_t> weapon;       // from `items`
    std::map<std::string, std::int64_t> collectable;  // from `collectables`
};

DefineMaps build_define_maps(const json::Value& seed);

// One compiled rank.
class RankRule {
public:
    RankRule(std::int64_t category_id, std::int64_t rank_id, std::string domain, std::vector<std::int64_t> identifiers,
             std::string metric, bool all_ammunition);

    std::int64_t category_id() const noexcept { return category_id_; }
    std::int64_t rank_id() const noexcept { return rank_id_; }
    const std::string& domain() const noexcept { return domain_; }  // "animal", "weapon" or "collectable"
    const std::vector<std::int64_t>& identifiers() const noexcept { return identifiers_; }
    const std::string& metric() const noexcept { return metric_; }  // "ethical_kills" or "collected"
    bool all_ammunition() const noexcept { return all_ammunition_; }

    // The rank's value for the `data` object of a Statistics/total body.
    std::int64_t value(const json::Value& data) const;

private:
    std::int64_t category_id_;
    std::int64_t rank_id_;
    std::string domain_;
    std::vector<std::int64_t> identifiers_;
    std::string metric_;
    bool all_ammunition_;
};

// One row of the profile ranks read.
struct RankRow {
    std::int64_t category_id = 0;
    std::int64_t id = 0;
    std::int64_t value = 0;

    // {"category_id", "id", "value"} in this order.
    json::Value to_json() const;
    friend bool operator==(const RankRow&, const RankRow&) = default;
};

class HunterScoreCatalog {
public:
    // Rules in any order; kept in ascending rank id order. Empty: error.
    explicit HunterScoreCatalog(std::vector<RankRule> rules);

    static HunterScoreCatalog from_seed(const json::Value& seed);

    const std::vector<RankRule>& rules() const noexcept { return rules_; }
    std::vector<std::int64_t> rank_ids() const;
    // One row per rank, in ascending rank id order.
    std::vector<RankRow> rank_rows(const json::Value& statistics_total) const;
    // The rows as the JSON array the ranks read answers.
    json::Value rank_rows_json(const json::Value& statistics_total) const;
    // The sum of the rank values, each capped at RANK_VALUE_CAP.
    std::int64_t hunter_score(const json::Value& statistics_total) const;

private:
    std::vector<RankRule> rules_;
};

}  // namespace brackmoor::server::progression
