/*
 * Rebuilds a raw score from a validated event 7 and, for the scorers that need it, a matching
 * event 22. The entry point checks the evidence and the species selector, then walks a fixed
 * sequence of species tests; the first match picks the scorer, its scale and the source fields
 * recorded in the result. Rack scorers read event 22 through non-owning views and small helpers
 * that turn wire integers into scaled binary32 values. Since every float step rounds, the grouping
 * and operand types inside each scorer are part of the result, and an algebraically equal rewrite
 * can change it. The file keeps only constants, and bad or insufficient evidence leaves as an
 * exception.
 */
#include "server/progression/lifecycle_raw_score.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "server/progression/direct_raw_score.hpp"
#include "server/progression/harvest_telemetry.hpp"

namespace brackmoor::server::progression {

namespace {

using json::Value;
using Family = LifecycleRawScoreFamily;

// Upper bound for the animal class and the species selector, which must also be non-negative.
constexpr std::int64_t I32_MAX = 2147483647LL;

// Indexed by the enumerator's numeric value, so the order must follow the enum exactly. A missing
// entry would still compile and leave a null pointer, which the name lookup below would then
// compare against.
constexpr std::array<const char*, LIFECYCLE_RAW_SCORE_FAMILY_COUNT> WIRE_NAMES = {
    "weight_pounds",
    "configured_coyote_weight_pounds",
    "weight_grams",
    "weight_kilograms",
    "pheasant_body_features",
    "turkey",
    "bear_body_features",
    "hog_female_weight",
    "hog_male_tusks",
    "feline_body_features",
    "generic_deer_non_typical_rack",
    "generic_deer_zero_abnormal_rack",
    "generic_deer_normal_only_zero_abnormal_rack",
    "moose_rack",
    "alpine_ibex_horns",
    "safari_deer_rack",
    "fallow_deer_rack",
    "bighorn_dall_rack",
    "bison_family_rack",
    "reindeer_rack",
};

// The client's binary32 arithmetic: every float operation below is one
// binary32 operation rounded to nearest (the build never contracts them).
constexpr float K = 1000.0F;
// Pounds per kilogram. The cast rounds the literal to binary32 once, at compile time.
constexpr float LB = static_cast<float>(2.2046226218487757);
// Inches per millimetre. MI is not exactly 1000 times this value, so the two can't be swapped
// without changing results.
constexpr float MM = static_cast<float>(0.0393701009452343);
// Inches per metre, applied to values that N has already divided by 1000.
constexpr float MI = static_cast<float>(39.370079040527344);
constexpr float C = static_cast<float>(0.01);

// Scale factors whose names carry their digits. The scorer or the dispatcher picks one by species,
// and 1.0F stands for no scaling.
constexpr float S_093 = static_cast<float>(0.93);
constexpr float S_06 = static_cast<float>(0.6);
constexpr float S_051 = static_cast<float>(0.51);
constexpr float S_09 = static_cast<float>(0.9);
constexpr float S_069 = static_cast<float>(0.69);
constexpr float S_066 = static_cast<float>(0.66);
constexpr float S_08 = static_cast<float>(0.8);
constexpr float S_068 = static_cast<float>(0.68);

// Zero-based index to one-based key: h(0) reads circumference_h1 and h(3) reads circumference_h4.
constexpr std::array<const char*, 4> CIRCUMFERENCES = {"circumference_h1", "circumference_h2", "circumference_h3",
                                                       "circumference_h4"};

// f(n) of a wire integer (at most 2^31 in magnitude): the nearest binary32.
float f32(std::int64_t v) { return static_cast<float>(v); }
// 1500 on the wire becomes 1.5.
float N(std::int64_t v) { return f32(v) / K; }
float INCH(std::int64_t v) { return N(v) * MI; }
float SN(std::int64_t v, float s) { return N(v) * s; }
// The scale is applied before the conversion to inches, whereas moose scales after converting. The
// two orders can round differently, so INCH(v) * s is no substitute for this.
float SIN(std::int64_t v, float s) { return (N(v) * s) * MI; }
float SCM(std::int64_t v, float s) { return (N(v) * s) * 100.0F; }
// 10000 grams become 10, then about 22.046 pounds.
float LBS(std::int64_t grams) { return (f32(grams) / K) * LB; }
// f of a binary64 value carried between binary32 steps.
float f(double x) { return static_cast<float>(x); }

// Sum and absolute difference of a left and right measurement, for scorers that credit the total
// and deduct the asymmetry.
struct Pair {
    float total;
    float difference;
};
Pair PAIR(float x, float y) { return {x + y, std::fabs(x - y)}; }

// Reduced to a signed 32-bit two's-complement integer.
std::int64_t I32(std::int64_t n) {
    // Narrowing to unsigned keeps the low 32 bits, and the signed cast reads them as two's
    // complement: 2147483648 becomes -2147483648.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    return static_cast<std::int64_t>(static_cast<std::int32_t>(low));
}
// Absolute difference in wrapping 32-bit arithmetic: 3 and 5 give 2. If the wrapped difference is
// -2147483648, its negation wraps back to the same value, so the result stays negative there.
std::int64_t AD32(std::int64_t a, std::int64_t b) {
    std::int64_t d = I32(a - b);
    if (d < 0) d = I32(-d);
    return d;
}

// One antler of a validated event 22.
class Antler {
public:
    // Keeps a reference only, so the JSON value must outlive this object.
    explicit Antler(const Value& antler) : a_(antler) {}
    std::int64_t at(std::string_view key) const { return a_.at(key).as_int64(); }
    std::int64_t h(std::size_t i) const { return at(CIRCUMFERENCES[i]); }
    const json::Array& points() const { return a_.at("points").as_array(); }
    // The list is optional: null means the key is absent, and abnormal_count then reports 0.
    const json::Array* abnormals() const {
        const Value* v = a_.find("abnormals");
        return v != nullptr ? &v->as_array() : nullptr;
    }
    std::int64_t point_count() const { return static_cast<std::int64_t>(points().size()); }
    std::int64_t abnormal_count() const {
        const auto* list = abnormals();
        return list != nullptr ? static_cast<std::int64_t>(list->size()) : 0;
    }
    // N(length) of the first point of the type, 0 when there is none.
    float P(std::int64_t type) const {
        // Only the first point of a type in list order counts; later ones of the same type are
        // ignored here, though point_count still includes them.
        for (const Value& point : points()) {
            if (point.at("type").as_int64() == type) return N(point.at("length").as_int64());
        }
        return 0.0F;
    }
    float PSN(std::int64_t t, float s) const { return P(t) * s; }
    // A length of 500 with scale 0.51 gives 0.5 * 0.51 = 0.255, which is then converted to inches
    // here or multiplied by 100 in PCM to give 25.5.
    float PIN(std::int64_t t, float s) const { return (P(t) * s) * MI; }
    float PCM(std::int64_t t, float s) const { return (P(t) * s) * 100.0F; }

private:
    const Value& a_;
};

// A view of an event 22 with both sides at hand. It refers to the event instead of owning it, so
// the event must outlive the Rack.
struct Rack {
    const Value& event;
    Antler L;
    Antler R;
    explicit Rack(const Value& e) : event(e), L(e.at("left_antler")), R(e.at("right_antler")) {}
    std::int64_t at(std::string_view key) const { return event.at(key).as_int64(); }
};

// Being noreturn, it lets the dispatcher end in a refusal without a return statement after it.
template <class Error>
[[noreturn]] void refuse(const char* sentence) {
    throw Error(sentence);
}

template <std::size_t N>
bool among(const std::array<std::int64_t, N>& set, std::int64_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

// The event 22 a rack family needs, correlated with event 7's animal.
const Value& required_correlated_event22(const Value* event22, const Value& event7) {
    // A JSON null counts as absent, just like a null pointer, so both report missing rather than
    // invalid evidence.
    if (event22 == nullptr || event22->is_null()) {
        refuse<MissingLifecycleEvidenceError>("the selected client scorer requires event 22 geometry");
    }
    // Translates the telemetry error into this module's own type, with a fixed sentence that
    // carries no detail of the event.
    try {
        validate_event22(*event22);
    } catch (const TelemetryValidationError&) {
        refuse<InvalidLifecycleEvidenceError>("event 22 is invalid for score reconstruction");
    }
    // Stops measurements of one animal from being scored with the observation of another.
    if (event22->at("individual") != event7.at("individual")) {
        refuse<InvalidLifecycleEvidenceError>("event 7 and event 22 do not identify the same animal");
    }
    return *event22;
}

// Unpacks two 16-bit measurements from one integer, divides each by 100, adds them and applies MM.
// For 19661300 the halves are 300 and 500, giving (3 + 5) * MM, about 0.315.
float body_features(const Value& event7) {
    const Value* feature = event7.find("feature");
    if (feature == nullptr) {
        refuse<MissingLifecycleEvidenceError>("the selected client scorer requires packed event-7 body features");
    }
    std::int64_t u = feature->as_int64();
    // A negative value is the signed reading of the same 32 bits; adding 2^32 restores the
    // unsigned one. -1 becomes 4294967295 and both halves are 65535.
    if (u < 0) u += 4294967296LL;
    const std::int64_t hi = u >> 16;
    const std::int64_t lo = u % 65536;
    return ((f32(hi) / 100.0F) + (f32(lo) / 100.0F)) * MM;
}

// Adds both sides and the spread, then deducts the asymmetry. Point counts enter unscaled, one
// unit per point, both in the side totals and as a left-right difference.
float moose(const Rack& r) {
    const float S = S_06;
    const float lpw = INCH(r.L.at("palm_width")) * S;
    const float rpw = INCH(r.R.at("palm_width")) * S;
    const float lpl = INCH(r.L.at("palm_length")) * S;
    const float rpl = INCH(r.R.at("palm_length")) * S;
    // The first circumference takes no scale here, unlike the palms and the spread.
    const float lh1 = INCH(r.L.h(0));
    const float rh1 = INCH(r.R.h(0));
    const float gs = INCH(r.at("greatest_spread"));
    const std::int64_t nl = r.L.point_count();
    const std::int64_t nr = r.R.point_count();
    // Deductions start with the abnormal count of both sides: 12 and 9 points with one abnormal
    // give 1 + 3 = 4 before any measured difference is added.
    float d = f32(r.L.abnormal_count() + r.R.abnormal_count());
    d = d + f32(nl > nr ? nl - nr : nr - nl);
    d = d + std::fabs(lpw - rpw);
    d = d + std::fabs(lpl - rpl);
    // These sums run in binary64 and are rounded to binary32 only when base is formed. Making them
    // float would add rounding steps.
    const double lt = ((static_cast<double>(nl) + lpw) + lpl) + lh1;
    const double rt = ((static_cast<double>(nr) + rpw) + rpl) + rh1;
    const double sp = static_cast<double>(gs) * S;
    const float base = f((lt + sp) + rt);
    const double fd = static_cast<double>(d) + std::fabs(lh1 - rh1);
    return f(static_cast<double>(base) - fd);
}

// Combines tusk length, body weight in pounds and the first circumference of each side. With a
// scale of 1 the multiplications change nothing.
float hog_male(const Value& event7, const Rack& r) {
    const float S = 1.0F;
    // Half the sum times 100, done as one factor: this is 100 times the mean of the two type 0
    // lengths in inches.
    const float pc = (r.L.PIN(0, S) + r.R.PIN(0, S)) * 50.0F;
    float raw = pc + LBS(event7.at("weight_grams").as_int64());
    raw = raw + SIN(r.L.h(0), S);
    raw = raw + SIN(r.R.h(0), S);
    return raw;
}

float alpine(const Rack& r, float S) {
    float raw = (r.L.PSN(0, S) + r.R.PSN(0, S)) * 0.5F;
    raw = raw + SN(r.L.h(0), S) * 100.0F;
    raw = raw + SN(r.R.h(0), S) * 100.0F;
    raw = raw + SN(r.at("greatest_spread"), S) * 100.0F;
    // These three are added as plain integers, neither divided by 1000 nor scaled.
    for (const char* key : {"color", "age_rings", "horn_curve"}) raw = raw + f32(r.at(key));
    return raw;
}

// A pure sum of point types 0 to 3, the first two circumferences and the inside spread. Nothing is
// deducted for asymmetry.
float safari(const Rack& r) {
    const float S = 1.0F;
    float pt = r.L.PIN(0, S) + r.R.PIN(0, S);
    // Each left-right pair is summed before it joins the running total; adding the sides one by
    // one could round differently.
    for (std::int64_t t = 1; t <= 3; ++t) pt = (r.L.PIN(t, S) + r.R.PIN(t, S)) + pt;
    float raw = (SIN(r.R.h(0), S) + SIN(r.L.h(0), S)) + pt;
    raw = raw + SIN(r.at("inside_spread_of_main_beams"), S);
    raw = (SIN(r.L.h(1), S) + SIN(r.R.h(1), S)) + raw;
    return raw;
}

// Works in hundredths of N's unit rather than inches, and mixes weighted left-right means with the
// mean point count: 7 and 8 points contribute 7.5.
float fallow(const Rack& r) {
    const float S = S_051;
    const float cnt = f32(r.L.point_count() + r.R.point_count()) * 0.5F;
    const float a0 = (r.L.PCM(0, S) + r.R.PCM(0, S)) * 0.5F;
    float raw = (a0 * 0.5F) + cnt;
    const float a1 = (r.L.PCM(1, S) + r.R.PCM(1, S)) * 0.5F;
    raw = (a1 * 0.25F) + raw;
    raw = raw + (SCM(r.R.at("top_palm_length"), S) + SCM(r.L.at("top_palm_length"), S)) * 0.5F;
    raw = raw + ((SCM(r.R.at("top_palm_width"), S) + SCM(r.L.at("top_palm_width"), S)) * 0.5F) * 1.5F;
    raw = raw + (SCM(r.R.h(0), S) + SCM(r.L.h(0), S)) * 0.5F;
    // From here the circumferences are added as full left-right sums, while the first one above is
    // halved to a mean.
    raw = raw + (SCM(r.R.h(1), S) + SCM(r.L.h(1), S));
    raw = raw + (SCM(r.R.h(2), S) + SCM(r.L.h(2), S));
    return raw;
}

// Sums lengths and circumferences before any unit conversion and applies MI once at the end. Only
// circumference differences are deducted, not the difference in horn length.
float bighorn(const Rack& r) {
    const float S = S_093;
    float ls = 0.0F;
    float rs = 0.0F;
    float ds = 0.0F;
    for (std::size_t i = 0; i < CIRCUMFERENCES.size(); ++i) {
        const float lh = SN(r.L.h(i), S);
        const float rh = SN(r.R.h(i), S);
        rs = rs + rh;
        ls = ls + lh;
        ds = std::fabs(lh - rh) + ds;
    }
    float raw = (rs + r.R.PSN(0, S)) + (ls + r.L.PSN(0, S));
    raw = raw - ds;
    return raw * MI;
}

float bison(const Rack& r, float S) {
    const float lp = r.L.PIN(0, S);
    const float rp = r.R.PIN(0, S);
    const float pd = std::fabs(lp - rp);
    float cs = 0.0F;
    for (std::size_t i = 0; i < CIRCUMFERENCES.size(); ++i) {
        const float lh = SIN(r.L.h(i), S);
        const float rh = SIN(r.R.h(i), S);
        // Sum minus difference is twice the smaller side: 10 and 8 give 18 - 2 = 16. The step runs
        // in binary64 and is rounded once when stored in cs.
        cs = f((static_cast<double>(rh + lh) - static_cast<double>(std::fabs(lh - rh))) + cs);
    }
    // Lengths weigh only a hundredth: 20 and 18 give 0.18 + 0.20 - 0.02 = 0.36, against
    // circumferences counted in full.
    float raw = (rp * C) + (lp * C);
    raw = raw - (pd * C);
    return raw + cs;
}

// Collects credits in pos and deductions in dif, and subtracts only at the end. Point counts go in
// unscaled, while measurements are scaled and in inches.
float reindeer(const Rack& r) {
    const float S = S_093;
    const std::int64_t lb = r.L.at("nof_brow_points");
    const std::int64_t rb = r.R.at("nof_brow_points");
    const std::int64_t le = r.L.at("nof_points_excluding_brows");
    const std::int64_t re = r.R.at("nof_points_excluding_brows");
    // Brow and other counts are wrapped to 32 bits separately, then added as floats.
    float pos = f32(I32(lb + rb)) + f32(I32(le + re));
    float dif = f32(AD32(lb, rb)) + f32(AD32(le, re));
    const float l0 = r.L.PIN(0, S);
    const float r0 = r.R.PIN(0, S);
    const Pair p0 = PAIR(l0, r0);
    pos = pos + p0.total;
    dif = dif + p0.difference;
    // The spread credit is capped by the longer type 0 length: a spread of 40 with lengths 35 and
    // 38 counts as 38.
    const float spread = std::min(SIN(r.at("inside_spread_of_main_beams"), S), std::max(l0, r0));
    for (std::int64_t t = 1; t <= 3; ++t) {
        const Pair p = PAIR(r.L.PIN(t, S), r.R.PIN(t, S));
        pos = p.total + pos;
        dif = dif + p.difference;
    }
    float first = 0.0F;
    float second = 0.0F;
    float fd = 0.0F;
    float sd = 0.0F;
    for (std::int64_t t = 4; t <= 9; ++t) {
        const Pair p = PAIR(r.L.PIN(t, S), r.R.PIN(t, S));
        // A type missing on both sides totals 0 and can't take a slot.
        if (p.total <= 0.0F) continue;
        if (p.total > first) {
            first = p.total;
            fd = p.difference;
        } else if (p.total > second) {
            second = p.total;
            sd = p.difference;
        }
    }
    pos = (second + first) + pos;
    const Pair bw = PAIR(SIN(r.L.at("brow_palm_width"), S), SIN(r.R.at("brow_palm_width"), S));
    const Pair tw = PAIR(SIN(r.L.at("top_palm_width"), S), SIN(r.R.at("top_palm_width"), S));
    pos = (bw.total + tw.total) + pos;
    // Palm and point differences are gathered in binary64 and rounded to binary32 together, before
    // the circumference differences are added in float.
    const double wd = static_cast<double>(tw.difference) + bw.difference;
    const double rd = (static_cast<double>(sd) + fd) + dif;
    dif = f(wd + rd);
    for (std::size_t i = 0; i < CIRCUMFERENCES.size(); ++i) {
        const Pair p = PAIR(SIN(r.L.h(i), S), SIN(r.R.h(i), S));
        pos = p.total + pos;
        dif = p.difference + dif;
    }
    float raw = pos + spread;
    return raw - dif;
}

// Credits both sides and the capped spread, deducts each left-right difference, then applies the
// abnormal total with a sign set by the flag: 170 with 12 abnormal gives 182 if non-typical,
// otherwise 158. With no abnormal points the flag has no effect.
float generic_deer(const Rack& r, float S, bool non_typical) {
    float at = 0.0F;
    for (const Antler* antler : {&r.L, &r.R}) {
        // A side without the list adds nothing.
        if (const auto* list = antler->abnormals()) {
            for (const Value& abnormal : *list) at = at + SIN(abnormal.at("length").as_int64(), S);
        }
    }
    const float l0 = r.L.PIN(0, S);
    const float r0 = r.R.PIN(0, S);
    // Same cap as in reindeer: the spread never counts for more than the longer type 0 length.
    const float spread = std::min(SIN(r.at("inside_spread_of_main_beams"), S), std::max(l0, r0));
    float lt = 0.0F;
    float rt = 0.0F;
    float d = 0.0F;
    // Points of type 8 and above are not scored here.
    for (std::int64_t t = 0; t <= 7; ++t) {
        const float lp = r.L.PIN(t, S);
        const float rp = r.R.PIN(t, S);
        d = d + std::fabs(lp - rp);
        lt = lt + lp;
        rt = rt + rp;
    }
    for (std::size_t i = 0; i < CIRCUMFERENCES.size(); ++i) {
        const float lh = SIN(r.L.h(i), S);
        const float rh = SIN(r.R.h(i), S);
        d = d + std::fabs(lh - rh);
        lt = lt + lh;
        rt = rt + rh;
    }
    float raw = lt + spread;
    raw = raw + rt;
    raw = raw - d;
    return non_typical ? raw + at : raw - at;
}

bool has_abnormal_points(const Rack& r) { return r.L.abnormal_count() > 0 || r.R.abnormal_count() > 0; }

// Base species ids grouped by scorer. No id appears in two of these sets, so only the tests on
// animal class and selector make their order matter.
constexpr std::array<std::int64_t, 5> BEAR = {9, 13, 30, 36, 37};
constexpr std::array<std::int64_t, 4> POUNDS = {4, 14, 23, 50};
constexpr std::array<std::int64_t, 8> GRAMS = {17, 20, 25, 33, 34, 35, 53, 57};
constexpr std::array<std::int64_t, 3> FELINE = {43, 49, 52};
constexpr std::array<std::int64_t, 3> SAFARI = {44, 45, 54};
constexpr std::array<std::int64_t, 3> BISON = {24, 42, 46};
constexpr std::array<std::int64_t, 3> NORMAL_ONLY = {3, 26, 38};
// Species 1 is refused through this set only without its extended selector; with 101 the
// non-typical branch returns first.
constexpr std::array<std::int64_t, 3> UNPROJECTED_RACKS = {1, 11, 12};

using Fields = std::vector<std::string>;
const Fields RACK_FIELDS = {"event22.quantized_rack", "static.configured_magic_scale"};

}  // namespace

// A value outside the enum gets the first name instead of reading past the table.
const char* wire_name(LifecycleRawScoreFamily family) noexcept {
    const auto i = static_cast<std::size_t>(family);
    return i < WIRE_NAMES.size() ? WIRE_NAMES[i] : WIRE_NAMES[0];
}

// Exact, case-sensitive match; the index found is the enumerator's value.
std::optional<LifecycleRawScoreFamily> lifecycle_family_from_wire_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < WIRE_NAMES.size(); ++i) {
        if (name == WIRE_NAMES[i]) return static_cast<LifecycleRawScoreFamily>(i);
    }
    return std::nullopt;
}

std::optional<std::int64_t> non_typical_base_species(std::int64_t extended_species_id) noexcept {
    switch (extended_species_id) {
        case 100:
            return 0;
        case 101:
            return 1;
        case 106:
            return 6;
        default:
            return std::nullopt;
    }
}

// The provenance is looked up by wire name, which ties the registry's keys to WIRE_NAMES.
LifecycleRawScoreReconstruction::LifecycleRawScoreReconstruction(std::int64_t base_species_id,
                                                                 std::int64_t animal_class,
                                                                 LifecycleRawScoreFamily family, double raw_score,
                                                                 std::vector<std::string> source_fields,
                                                                 const ScoringProvenanceRegistry& registry)
    : base_species_id_(base_species_id),
      animal_class_(animal_class),
      family_(family),
      raw_score_(raw_score),
      source_fields_(std::move(source_fields)),
      provenance_(registry.score_projection_provenance(wire_name(family))) {}

std::string LifecycleRawScoreReconstruction::to_string() const {
    std::string fields;
    for (const auto& field : source_fields_) {
        if (!fields.empty()) fields += ", ";
        fields += field;
    }
    return "LifecycleRawScoreReconstruction(base_species_id=" + std::to_string(base_species_id_) +
           ", animal_class=" + std::to_string(animal_class_) + ", family=" + wire_name(family_) +
           ", source_fields=[" + fields + "], scorer_family=" + provenance_.scorer_family() +
           ", quantized=true, authoritative=false, reward_eligible=false)";
}

// Validates first, then takes the first matching branch. Order matters: species tested above the
// waterfowl class check keep their own scorer whatever the class, while those below it are
// diverted to the weight scorer by that class.
LifecycleRawScoreReconstruction reconstruct_lifecycle_raw_score(const Value& event7_in, std::int64_t animal_class,
                                                                const Value* event22,
                                                                std::optional<std::int64_t> extended_species_id,
                                                                const ScoringProvenanceRegistry& registry) {
    // Holds the validator's result; all later reads use it, not the caller's value.
    Value event7;
    try {
        event7 = validate_event7(event7_in);
    } catch (const TelemetryValidationError&) {
        refuse<InvalidLifecycleEvidenceError>("event 7 is invalid for score reconstruction");
    }
    const std::int64_t base = event7.at("species").as_int64();
    if (animal_class < 0 || animal_class > I32_MAX) refuse<InvalidLifecycleEvidenceError>("animal class is invalid");
    bool selector = false;
    if (extended_species_id) {
        const std::int64_t id = *extended_species_id;
        if (id < 0 || id > I32_MAX) refuse<InvalidLifecycleEvidenceError>("species selector is invalid");
        // A selector equal to the base is accepted and changes nothing.
        if (id != base) {
            // An empty optional differs from any base, so unknown ids are refused too. For base 6,
            // 106 maps to 6 and passes, 100 maps to 0 and is refused, and 5 has no mapping and is
            // refused.
            if (non_typical_base_species(id) != base) {
                refuse<InvalidLifecycleEvidenceError>("species selector does not match the animal observation");
            }
            selector = true;
        }
    }
    // Without this, the waterfowl test further down would score a selected non-typical deer by
    // weight.
    if (selector && animal_class == WATERFOWL_RUNTIME_ANIMAL_CLASS) {
        refuse<InvalidLifecycleEvidenceError>("species selector and runtime animal class are incompatible");
    }

    const std::int64_t gender = event7.at("gender").as_int64();
    const auto done = [&](Family family, float raw, Fields fields) {
        return LifecycleRawScoreReconstruction(base, animal_class, family, static_cast<double>(raw), std::move(fields),
                                               registry);
    };
    // Hands the arithmetic to the direct scorer and derives the family from the unit it reports.
    // Exceptions from that call pass through untranslated.
    const auto direct = [&]() {
        const auto r = reconstruct_event7_direct_raw_score(event7, animal_class, registry);
        const Family family = r.unit() == DirectRawScoreUnit::pounds      ? Family::WEIGHT_POUNDS
                              : r.unit() == DirectRawScoreUnit::kilograms ? Family::WEIGHT_KILOGRAMS
                                                                          : Family::WEIGHT_GRAMS;
        return LifecycleRawScoreReconstruction(base, animal_class, family, r.raw_score(), {"event7.weight_grams"},
                                               registry);
    };
    // Called only by branches that use event 22, so weight and body-feature scorers neither
    // require nor validate it.
    const auto rack = [&]() -> const Value& { return required_correlated_event22(event22, event7); };

    if (base == 7) {
        const Value& e22 = rack();
        // The tail is multiplied by MM straight from the wire integer, while the spurs are divided
        // by 1000 first.
        const float ts = f32(e22.at("tail").as_int64()) * MM;
        if (gender == 1) return done(Family::PHEASANT_BODY_FEATURES, ts, {"event7.gender", "event22.tail"});
        const float ss = (N(e22.at("left_spur").as_int64()) + N(e22.at("right_spur").as_int64())) * MM;
        return done(Family::PHEASANT_BODY_FEATURES, ts + ss,
                    {"event7.gender", "event22.tail", "event22.left_spur", "event22.right_spur"});
    }
    if (base == 2) {
        // Returns a zero score before event 22 is requested, so this gender needs none.
        if (gender == 1) return done(Family::TURKEY, 0.0F, {"event7.gender"});
        const Value& e22 = rack();
        const float w = LBS(event7.at("weight_grams").as_int64());
        const float bs = (N(e22.at("beard").as_int64()) * MM) * 2.0F;
        const float ss = ((N(e22.at("left_spur").as_int64()) + N(e22.at("right_spur").as_int64())) * MM) * 10.0F;
        return done(Family::TURKEY, (bs + w) + ss,
                    {"event7.weight_grams", "event7.gender", "event22.beard", "event22.left_spur",
                     "event22.right_spur"});
    }
    if (among(BEAR, base)) {
        return done(Family::BEAR_BODY_FEATURES, body_features(event7), {"event7.feature.packed_body_measurements"});
    }
    if (base == 8) return done(Family::MOOSE_RACK, moose(Rack(rack())), RACK_FIELDS);
    if (among(POUNDS, base)) return direct();
    // Same pound conversion as other weight scorers, but a family of its own, so it gets its own
    // wire name and provenance lookup.
    if (base == 58) {
        return done(Family::CONFIGURED_COYOTE_WEIGHT_POUNDS, LBS(event7.at("weight_grams").as_int64()),
                    {"event7.weight_grams", "static.configured_scorer_family"});
    }
    if (base == 5 || base == 10) {
        // Only gender 0 needs event 22; every other value is scored by weight alone.
        if (gender == 0) {
            return done(Family::HOG_MALE_TUSKS, hog_male(event7, Rack(rack())),
                        {"event7.weight_grams", "event7.gender", "event22.quantized_rack",
                         "static.configured_magic_scale"});
        }
        return done(Family::HOG_FEMALE_WEIGHT, LBS(event7.at("weight_grams").as_int64()),
                    {"event7.weight_grams", "event7.gender"});
    }
    if (base == 21 || among(GRAMS, base) || animal_class == WATERFOWL_RUNTIME_ANIMAL_CLASS) return direct();
    if (among(FELINE, base)) {
        return done(Family::FELINE_BODY_FEATURES, body_features(event7), {"event7.feature.packed_body_measurements"});
    }
    if (base == 19 || base == 40) {
        return done(Family::ALPINE_IBEX_HORNS, alpine(Rack(rack()), base == 19 ? S_093 : 1.0F), RACK_FIELDS);
    }
    if (among(SAFARI, base)) return done(Family::SAFARI_DEER_RACK, safari(Rack(rack())), RACK_FIELDS);
    if (base == 55) return done(Family::FALLOW_DEER_RACK, fallow(Rack(rack())), RACK_FIELDS);
    if (base == 39 || base == 41) return done(Family::BIGHORN_DALL_RACK, bighorn(Rack(rack())), RACK_FIELDS);
    if (among(BISON, base)) {
        return done(Family::BISON_FAMILY_RACK, bison(Rack(rack()), base == 42 ? S_09 : 1.0F), RACK_FIELDS);
    }
    if (base == 18) return done(Family::REINDEER_RACK, reindeer(Rack(rack())), RACK_FIELDS);
    // The selector check lets through only bases 0, 1 and 6, so the last scale here belongs to 6.
    if (selector) {
        const float S = base == 0 ? S_069 : base == 1 ? S_066 : S_08;
        return done(Family::GENERIC_DEER_NON_TYPICAL_RACK, generic_deer(Rack(rack()), S, true),
                    {"event22.quantized_rack", "event3.extended_species", "static.extended_to_base_link",
                     "static.configured_non_typical_scale", "static.non_class_four_dispatch"});
    }
    const bool zero_abnormal = base == 0 || base == 6;
    if (zero_abnormal || among(NORMAL_ONLY, base)) {
        const Rack r(rack());
        // Whether abnormal points add or subtract depends on the variant, unknown without a
        // selector. With none present both readings give the same score, so only that case is
        // accepted.
        if (has_abnormal_points(r)) {
            refuse<UnsupportedLifecycleRawScorerError>(
                "generic deer with abnormal points requires the runtime variant selector");
        }
        // Gives 0.69 for species 0, 0.8 for 6 and 26, and 0.68 for 3 and 38.
        const float S = base == 0 ? S_069 : base == 6 ? S_08 : base == 26 ? S_08 : S_068;
        if (zero_abnormal) {
            return done(Family::GENERIC_DEER_ZERO_ABNORMAL_RACK, generic_deer(r, S, false),
                        {"event22.quantized_rack", "event22.empty_abnormal_vectors",
                         "static.equal_normal_non_typical_scale", "static.non_class_four_dispatch"});
        }
        return done(Family::GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK, generic_deer(r, S, false),
                    {"event22.quantized_rack", "event22.empty_abnormal_vectors",
                     "static.single_configured_normal_scale", "static.non_class_four_dispatch"});
    }
    if (among(UNPROJECTED_RACKS, base)) {
        refuse<UnsupportedLifecycleRawScorerError>("the selected rack scorer has no enabled bounded wire projection");
    }
    // Any species that no branch above claimed ends here, so a new id is refused until it is given
    // a branch.
    refuse<UnsupportedLifecycleRawScorerError>("the client dispatch has no verified wire raw-score projection");
}

}  // namespace brackmoor::server::progression
