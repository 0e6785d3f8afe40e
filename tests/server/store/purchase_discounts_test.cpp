#include "server/store/purchase_discounts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/store/store_fixtures.hpp"

namespace {

namespace json = brackmoor::json;
using namespace brackmoor::server::store;
using brackmoor::testing::refusal;

constexpr std::int64_t START = 1'700'000'000;
constexpr std::int64_t END = 1'800'000'000;

std::string schedule(std::initializer_list<std::pair<std::int64_t, std::int64_t>> product_percentages) {
    json::Array rows;
    std::int64_t id = 1;
    for (const auto& [product, percentage] : product_percentages) {
        rows.push_back(json::Object{{"id", id++},
                                    {"item_id", product},
                                    {"percentage", percentage},
                                    {"start_ts", START},
                                    {"end_ts", END},
                                    {"name", "Sale"}});
    }
    return json::to_answer_json(json::Value(std::move(rows)));
}

TEST(PurchaseDiscounts, PriceTable) {
    const PurchaseDiscountCatalog c =
        PurchaseDiscountCatalog::from_application_body(schedule({{1, 25}, {2, 33}, {3, 100}, {4, 0}}));
    EXPECT_EQ(c.size(), 4U);
    const double inside = START + 0.5;
    const struct {
        std::int64_t product;
        double base;
        double at;
        double result;
    } cases[] = {
        {1, 250, inside, 188},  // 187.5 rounds up
        {2, 100, inside, 67},
        {3, 999, inside, 0},
        {4, 250, inside, 250},
        {1, 250, START, 250},  // both bounds exclusive
        {1, 250, END, 250},
        {1, 250, END - 0.5, 188},
        {9, 99.5, inside, 99.5},  // no discount: the price as given
        {1, 99.5, inside, 75},    // with one: always whole
    };
    for (const auto& x : cases) {
        EXPECT_EQ(c.effective_price(x.product, x.base, x.at), x.result) << x.product << " " << x.base << " " << x.at;
    }
    // An item and a bundle with one id share the row; the empty schedule discounts nothing.
    const PurchaseDiscountCatalog none = PurchaseDiscountCatalog::from_application_body("[]");
    EXPECT_EQ(none.size(), 0U);
    EXPECT_EQ(none.effective_price(1, 250, inside), 250);
    EXPECT_EQ(PurchaseDiscountCatalog::empty().effective_price(1, 250, inside), 250);
}

TEST(PurchaseDiscounts, RandomisedPricesAgreeWithPython) {
    std::mt19937_64 random(20261214);
    std::uniform_int_distribution<std::int64_t> percent(0, 100);
    std::uniform_int_distribution<std::int64_t> cents(0, 100'000'000);
    std::ostringstream input;
    std::vector<double> ours;
    for (int i = 0; i < 400; ++i) {
        const std::int64_t pct = percent(random);
        const double price = i % 3 == 0 ? static_cast<double>(cents(random)) : static_cast<double>(cents(random)) / 100.0;
        const PurchaseDiscountCatalog c = PurchaseDiscountCatalog::from_application_body(schedule({{7, pct}}));
        ours.push_back(c.effective_price(7, price, START + 1));
        input << pct << " " << brackmoor::numbers::python_repr(price) << "\n";
    }
    const std::vector<std::string> theirs = brackmoor::testing::run_python(R"(
import math, sys
for line in open(sys.argv[1]):
    pct, p = line.split()
    pct = int(pct); p = float(p)
    print(repr(p) if pct == 0 else repr(float(math.floor(p - p * (pct / 100) + 0.5))))
)",
                                                                           input.str());
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(brackmoor::numbers::python_repr(ours[i]), theirs[i]) << i;
}

TEST(PurchaseDiscounts, ScheduleRefusals) {
    auto row = [](const char* edit) {
        std::string text = R"({"id": 1, "item_id": 5, "percentage": 10, "start_ts": 1, "end_ts": 2, "name": "n"})";
        if (*edit != '\0') text.insert(text.size() - 1, std::string(", ") + edit);
        return text;
    };
    auto replace = [](std::string key, std::string value) {
        std::string text = R"({"id": 1, "item_id": 5, "percentage": 10, "start_ts": 1, "end_ts": 2, "name": "n"})";
        const std::size_t at = text.find("\"" + key + "\": ") + key.size() + 4;
        const std::size_t end = text.find_first_of(",}", at);
        return text.replace(at, end - at, value);
    };
    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {"", "Application discounts body is unavailable"},
        {std::string(16'777'217, ' '), "Application discounts body is unavailable"},
        {"[", "Application discounts body is invalid JSON"},
        {"[NaN]", "Application discounts body is invalid JSON"},
        {R"([{"id": 1, "id": 1}])", "Application discounts body is invalid JSON"},
        {"{}", "Application discounts collection is invalid"},
        {"[" + row("\"extra\": 1") + "]", "Application discount row has an unsupported shape"},
        {"[1]", "Application discount row has an unsupported shape"},
        {"[" + replace("id", "true") + "]", "Application discount id is invalid"},
        {"[" + replace("item_id", "2147483648") + "]", "Application discount product id is invalid"},
        {"[" + replace("percentage", "101") + "]", "Application discount percentage is invalid"},
        {"[" + replace("percentage", "10.0") + "]", "Application discount percentage is invalid"},
        {"[" + replace("start_ts", "-1") + "]", "Application discount start time is invalid"},
        {"[" + replace("end_ts", "9007199254740992") + "]", "Application discount end time is invalid"},
        {"[" + replace("end_ts", "1") + "]", "Application discount interval is invalid"},
        {"[" + replace("name", "null") + "]", "Application discount name is invalid"},
        {"[" + replace("name", "\"" + std::string(1025, 'x') + "\"") + "]",
         "Application discount name is invalid"},
        {"[" + replace("name", "\"" + std::string(1024, 'x') + "\"") + "]", "accepted"},
        {"[" + replace("name", "\"" + [] {
             std::string s;
             for (int i = 0; i < 342; ++i) s += "€";  // three bytes each: 1,026
             return s;
         }() + "\"") + "]",
         "Application discount name is invalid"},
        {"[" + row("") + "," + replace("item_id", "6") + "]", "Application discounts contain a duplicate id"},
        // Two rows for one product fail even with separate windows.
        {R"([{"id": 1, "item_id": 5, "percentage": 10, "start_ts": 1, "end_ts": 2, "name": ""},
             {"id": 2, "item_id": 5, "percentage": 10, "start_ts": 3, "end_ts": 4, "name": ""}])",
         "Application discounts contain an ambiguous product"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal<PurchaseDiscountCatalogError>([&] { PurchaseDiscountCatalog::from_application_body(c.body); }),
                  c.message)
            << c.body.substr(0, 120);
    }
    std::string many = "[";
    for (int i = 0; i <= 10'000; ++i) {
        many += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"item_id":)" + std::to_string(i) +
                R"(,"percentage":1,"start_ts":1,"end_ts":2,"name":""})";
    }
    EXPECT_EQ(refusal<PurchaseDiscountCatalogError>([&] { PurchaseDiscountCatalog::from_application_body(many + "]"); }),
              "Application discounts collection is invalid");
}

TEST(PurchaseDiscounts, EvaluationRefusals) {
    const PurchaseDiscountCatalog c = PurchaseDiscountCatalog::from_application_body(schedule({{1, 25}}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::int64_t product;
        double base;
        double at;
        const char* message;
    } cases[] = {
        {-1, 1, START + 1, "discount product id is invalid"},
        {2147483648LL, 1, START + 1, "discount product id is invalid"},
        {1, -0.5, START + 1, "discount base price is invalid"},
        {1, 1e9 + 1, START + 1, "discount base price is invalid"},
        {1, nan, START + 1, "discount base price is invalid"},
        {1, 1, -1, "discount evaluation time is invalid"},
        {1, 1, inf, "discount evaluation time is invalid"},
        {1, 1, 9007199254740994.0, "discount evaluation time is invalid"},
    };
    for (const auto& x : cases) {
        EXPECT_EQ(refusal<PurchaseDiscountCatalogError>([&] { c.effective_price(x.product, x.base, x.at); }), x.message);
    }
}

}  // namespace
