/*
 * Tests the lifecycle raw score reconstruction with random input checked by an independent Python
 * scorer, with hand-worked inputs, and with a table of dispatch results and refusals. In the
 * random test, Draw fills the rack values, the event builders turn them into JSON, and the same
 * JSON goes both to the C++ call and, as one line per case, to the embedded script. Scores are
 * compared exactly, without a tolerance, so the order of operations and each rounding to binary32
 * matter. Results are paired with the script's output by position alone, so a score and its input
 * line must be added together. The remaining tests cover the reindeer ranking and the returned
 * record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/json/writer.hpp"
#include "common/json_oracle.hpp"
#include "common/numbers.hpp"
#include "server/progression/lifecycle_raw_score.hpp"
#include "server/progression/scoring_events.hpp"
#include "server/progression/scoring_fixture.hpp"

namespace {

namespace json = brackmoor::json;
namespace numbers = brackmoor::numbers;
using json::Value;
using namespace brackmoor::server::progression;
using brackmoor::testing::AntlerSpec;
using brackmoor::testing::Event22Spec;
using brackmoor::testing::event22;
using brackmoor::testing::event7;
using Family = LifecycleRawScoreFamily;

// GoogleTest builds a new fixture object for each test, so no test sees state left by another. The
// registry is const and goes into each reconstruction through the run helper.
class LifecycleRawScore : public ::testing::Test {
protected:
    const ScoringProvenanceRegistry registry{brackmoor::testing::synthetic_pins()};

    // A null e22 pointer stands for an absent event 22, which is not the same input as a pointer
    // to a JSON null. Leaving out ext means that no species selector is known.
    LifecycleRawScoreReconstruction run(const Value& e7, std::int64_t cls, const Value* e22,
                                        std::optional<std::int64_t> ext = std::nullopt) const {
        return reconstruct_lifecycle_raw_score(e7, cls, e22, ext, registry);
    }
    // Narrowing to float loses nothing when the score is already a binary32 value, as with
    // 2.7559070587158203, which gives 403060C8. It would hide a score that had not been rounded,
    // so the worked cases compare the double as well.
    std::string bits(double raw) const { return numbers::binary32_to_hex(static_cast<float>(raw)); }
};

// The client's own scorer, written step by step from the published formulas
// with struct's binary32 rounding after every operation.
constexpr const char* ORACLE = R"PY(
import sys, json, struct
def f(x): return struct.unpack('<f', struct.pack('<f', x))[0]
K = f(1000.0); LB = f(2.2046226218487757); MM = f(0.0393701009452343)
MI = f(39.370079040527344); C = f(0.01)
H = ['circumference_h1', 'circumference_h2', 'circumference_h3', 'circumference_h4']
def N(v): return f(f(v) / K)
def INCH(v): return f(N(v) * MI)
def SN(v, s): return f(N(v) * s)
def SIN(v, s): return f(f(N(v) * s) * MI)
def SCM(v, s): return f(f(N(v) * s) * 100)
def P(a, t):
    for p in a['points']:
        if p['type'] == t: return N(p['length'])
    return 0.0
def PSN(a, t, s): return f(P(a, t) * s)
def PIN(a, t, s): return f(f(P(a, t) * s) * MI)
def PCM(a, t, s): return f(f(P(a, t) * s) * 100)
def LBS(g): return f(f(f(g) / K) * LB)
def PAIR(x, y): return (f(x + y), abs(f(x - y)))
def I32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n >= (1 << 31) else n
def AD32(a, b):
    d = I32(a - b)
    if d < 0: d = I32(-d)
    return d
def nab(a): return len(a.get('abnormals', []))

def score(family, e7, e22):
    g = e7['weight_grams']
    if family in ('weight_pounds', 'configured_coyote_weight_pounds', 'hog_female_weight'): return LBS(g)
    if family == 'weight_grams': return f(g)
    if family == 'weight_kilograms': return f(f(g) / K)
    if family in ('bear_body_features', 'feline_body_features'):
        u = e7['feature'] + (1 << 32 if e7['feature'] < 0 else 0)
        return f(f(f(f(u >> 16) / 100) + f(f(u % 65536) / 100)) * MM)
    if family == 'turkey':
        if e7['gender'] == 1: return 0.0
        bs = f(f(N(e22['beard']) * MM) * 2)
        ss = f(f(f(N(e22['left_spur']) + N(e22['right_spur'])) * MM) * 10)
        return f(f(bs + LBS(g)) + ss)
    if family == 'pheasant_body_features':
        ts = f(f(e22['tail']) * MM)
        if e7['gender'] == 1: return ts
        return f(ts + f(f(N(e22['left_spur']) + N(e22['right_spur'])) * MM))
    L, R = e22['left_antler'], e22['right_antler']
    sp = e7['species']
    if family == 'moose_rack':
        S = f(0.6)
        lpw = f(INCH(L['palm_width']) * S); rpw = f(INCH(R['palm_width']) * S)
        lpl = f(INCH(L['palm_length']) * S); rpl = f(INCH(R['palm_length']) * S)
        lh1 = INCH(L['circumference_h1']); rh1 = INCH(R['circumference_h1']); gs = INCH(e22['greatest_spread'])
        d = f(nab(L) + nab(R)); d = f(d + abs(len(L['points']) - len(R['points'])))
        d = f(d + abs(f(lpw - rpw))); d = f(d + abs(f(lpl - rpl)))
        lt = ((len(L['points']) + lpw) + lpl) + lh1
        rt = ((len(R['points']) + rpw) + rpl) + rh1
        base = f((lt + gs * S) + rt)
        return f(base - (d + abs(f(lh1 - rh1))))
    if family == 'hog_male_tusks':
        S = 1.0
        raw = f(f(f(PIN(L, 0, S) + PIN(R, 0, S)) * 50) + LBS(g))
        raw = f(raw + SIN(L['circumference_h1'], S)); return f(raw + SIN(R['circumference_h1'], S))
    if family == 'alpine_ibex_horns':
        S = f(0.93) if sp == 19 else 1.0
        raw = f(f(PSN(L, 0, S) + PSN(R, 0, S)) * 0.5)
        for v in (L['circumference_h1'], R['circumference_h1'], e22['greatest_spread']):
            raw = f(raw + f(SN(v, S) * 100))
        for k in ('color', 'age_rings', 'horn_curve'): raw = f(raw + f(e22[k]))
        return raw
    if family == 'safari_deer_rack':
        S = 1.0
        pt = f(PIN(L, 0, S) + PIN(R, 0, S))
        for t in (1, 2, 3): pt = f(f(PIN(L, t, S) + PIN(R, t, S)) + pt)
        raw = f(f(SIN(R[H[0]], S) + SIN(L[H[0]], S)) + pt)
        raw = f(raw + SIN(e22['inside_spread_of_main_beams'], S))
        return f(f(SIN(L[H[1]], S) + SIN(R[H[1]], S)) + raw)
    if family == 'fallow_deer_rack':
        S = f(0.51)
        cnt = f(f(len(L['points']) + len(R['points'])) * 0.5)
        raw = f(f(f(f(PCM(L, 0, S) + PCM(R, 0, S)) * 0.5) * 0.5) + cnt)
        raw = f(f(f(f(PCM(L, 1, S) + PCM(R, 1, S)) * 0.5) * 0.25) + raw)
        raw = f(raw + f(f(SCM(R['top_palm_length'], S) + SCM(L['top_palm_length'], S)) * 0.5))
        raw = f(raw + f(f(f(SCM(R['top_palm_width'], S) + SCM(L['top_palm_width'], S)) * 0.5) * 1.5))
        raw = f(raw + f(f(SCM(R[H[0]], S) + SCM(L[H[0]], S)) * 0.5))
        raw = f(raw + f(SCM(R[H[1]], S) + SCM(L[H[1]], S)))
        return f(raw + f(SCM(R[H[2]], S) + SCM(L[H[2]], S)))
    if family == 'bighorn_dall_rack':
        S = f(0.93); ls = rs = ds = 0.0
        for h in H:
            lh = SN(L[h], S); rh = SN(R[h], S)
            rs = f(rs + rh); ls = f(ls + lh); ds = f(abs(f(lh - rh)) + ds)
        raw = f(f(rs + PSN(R, 0, S)) + f(ls + PSN(L, 0, S)))
        return f(f(raw - ds) * MI)
    if family == 'bison_family_rack':
        S = f(0.9) if sp == 42 else 1.0
        lp = PIN(L, 0, S); rp = PIN(R, 0, S); pd = abs(f(lp - rp)); cs = 0.0
        for h in H:
            lh = SIN(L[h], S); rh = SIN(R[h], S)
            cs = f((f(rh + lh) - abs(f(lh - rh))) + cs)
        raw = f(f(rp * C) + f(lp * C)); raw = f(raw - f(pd * C)); return f(raw + cs)
    if family == 'reindeer_rack':
        S = f(0.93)
        pos = f(f(I32(L['nof_brow_points'] + R['nof_brow_points'])) +
                f(I32(L['nof_points_excluding_brows'] + R['nof_points_excluding_brows'])))
        dif = f(f(AD32(L['nof_brow_points'], R['nof_brow_points'])) +
                f(AD32(L['nof_points_excluding_brows'], R['nof_points_excluding_brows'])))
        l0 = PIN(L, 0, S); r0 = PIN(R, 0, S); pp, pd = PAIR(l0, r0); pos = f(pos + pp); dif = f(dif + pd)
        spread = min(SIN(e22['inside_spread_of_main_beams'], S), max(l0, r0))
        for t in (1, 2, 3):
            pp, pd = PAIR(PIN(L, t, S), PIN(R, t, S)); pos = f(pp + pos); dif = f(dif + pd)
        first = second = fd = sd = 0.0
        for t in range(4, 10):
            c, cd = PAIR(PIN(L, t, S), PIN(R, t, S))
            if c <= 0: continue
            if c > first: first, fd = c, cd
            elif c > second: second, sd = c, cd
        pos = f(f(second + first) + pos)
        bwt, bwd = PAIR(SIN(L['brow_palm_width'], S), SIN(R['brow_palm_width'], S))
        twt, twd = PAIR(SIN(L['top_palm_width'], S), SIN(R['top_palm_width'], S))
        pos = f(f(bwt + twt) + pos)
        dif = f((twd + bwd) + ((sd + fd) + dif))
        for h in H:
            ht, hd = PAIR(SIN(L[h], S), SIN(R[h], S)); pos = f(ht + pos); dif = f(hd + dif)
        return f(f(pos + spread) - dif)
    # generic deer
    scales = {'generic_deer_non_typical_rack': {0: 0.69, 1: 0.66, 6: 0.8},
              'generic_deer_zero_abnormal_rack': {0: 0.69, 6: 0.8},
              'generic_deer_normal_only_zero_abnormal_rack': {3: 0.68, 26: 0.8, 38: 0.68}}
    S = f(scales[family][sp])
    at = 0.0
    for a in (L, R):
        for ab in a.get('abnormals', []): at = f(at + SIN(ab['length'], S))
    l0 = PIN(L, 0, S); r0 = PIN(R, 0, S)
    spread = min(SIN(e22['inside_spread_of_main_beams'], S), max(l0, r0))
    lt = rt = d = 0.0
    for t in range(8):
        lp = PIN(L, t, S); rp = PIN(R, t, S); d = f(d + abs(f(lp - rp))); lt = f(lt + lp); rt = f(rt + rp)
    for h in H:
        lh = SIN(L[h], S); rh = SIN(R[h], S); d = f(d + abs(f(lh - rh))); lt = f(lt + lh); rt = f(rt + rh)
    raw = f(f(f(lt + spread) + rt) - d)
    return f(raw + at) if family == 'generic_deer_non_typical_rack' else f(raw - at)

for line in open(sys.argv[1]):
    case = json.loads(line)
    print(repr(score(case['family'], case['e7'], case['e22'])))
)PY";

// The fixed seed repeats the same cases on each run of a build, so a failing case number can be
// reproduced. All values come from one generator, so adding, removing or moving a draw changes the
// cases after it.
struct Draw {
    std::mt19937_64 rng{20261214};
    // Both ends are inclusive, so in(0, 9) == 0 holds for about one draw in ten. The distribution
    // requires low to be no greater than high.
    std::int64_t in(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(rng);
    }
    // Mostly plausible thousandths, now and then anything a wire integer holds.
    std::int64_t measure() { return in(0, 9) == 0 ? in(0, 2147483647) : in(0, 3000); }
    AntlerSpec antler(bool abnormals) {
        AntlerSpec a;
        // Up to eight points with types 0 to 10 give racks with missing types and racks with
        // repeated ones. The script takes the first point of a type and reads a missing type as
        // length 0.
        for (std::int64_t i = in(0, 8); i > 0; --i) a.points.emplace_back(in(0, 10), measure());
        // Without abnormal points, one antler in four still gets an empty list, so an absent list
        // and an empty one must score alike. With abnormals set, the list is always present and
        // holds zero to five lengths.
        if (abnormals || in(0, 3) == 0) {
            a.abnormals.emplace();
            if (abnormals) {
                for (std::int64_t i = in(0, 5); i > 0; --i) a.abnormals->push_back(measure());
            }
        }
        a.palm_width = measure();
        a.palm_length = measure();
        a.average_radius = measure();
        a.top_palm_width = measure();
        a.brow_palm_width = measure();
        a.top_palm_length = measure();
        for (auto& h : a.h) h = measure();
        // Counts near the int32 edge make the client's sums wrap.
        a.nof_brow_points = in(0, 3) == 0 ? in(2147483000, 2147483647) : in(0, 12);
        // Two counts of 2147483647 add up to 4294967294, which is -2 as an int32. The script's I32
        // wraps in the same way, and among its formulas only the reindeer one reads these two
        // counts.
        a.nof_points_excluding_brows = in(0, 3) == 0 ? in(2147483000, 2147483647) : in(0, 12);
        // The script reads neither root_x nor average_radius, so a scorer that let them affect the
        // result would disagree with it.
        a.root_x = in(-2147483648LL, 2147483647);
        return a;
    }
    Event22Spec rack(bool abnormals) {
        Event22Spec s;
        // The sides are drawn separately, so they usually differ and the formulas' penalties for
        // unequal sides come into play.
        s.left = antler(abnormals);
        s.right = antler(abnormals);
        // The pointer list lets one loop fill the fields, and its order is the order of the draws.
        // Some of these, such as volume and pearling, do not enter any of the script's formulas.
        for (std::int64_t* v : {&s.tail, &s.beard, &s.color, &s.volume, &s.weight, &s.coronets, &s.pearling,
                                &s.age_rings, &s.left_spur, &s.horn_curve, &s.right_spur, &s.greatest_spread,
                                &s.tip_to_tip_spread, &s.inside_spread}) {
            *v = measure();
        }
        return s;
    }
};

// The loop collects scores and input lines for all 20 setups first and then runs the script once
// on 20,000 lines, rather than starting Python for each case.
TEST_F(LifecycleRawScore, EveryFamilyMatchesTheClientFormulaBitForBit) {
    struct Setup {
        Family family;
        // One of these base species is picked at random for each case, so all must dispatch to the
        // family above with the same class and gender rule.
        std::vector<std::int64_t> bases;
        int gender;  // -1: either
        // The class takes part in the dispatch: base 51 scores in grams with class 4 but is
        // refused with class 0.
        std::int64_t animal_class;
        // Set for the families that score the packed body features of event 7; without the feature
        // they are refused as missing evidence.
        bool feature;
        // Must stay false for the two zero-abnormal families, since a generic deer with abnormal
        // points and no selector is refused instead of scored.
        bool abnormals;
    };
    // Bases 5 and 10 appear twice because gender selects the scorer: 1 gives the weight formula
    // and 0 the tusk formula. Likewise bases 0 and 6 appear under two deer families, which the
    // selector passed further down tells apart.
    const std::vector<Setup> setups = {
        {Family::WEIGHT_POUNDS, {4, 14, 23, 50}, -1, 0, false, false},
        {Family::CONFIGURED_COYOTE_WEIGHT_POUNDS, {58}, -1, 0, false, false},
        {Family::WEIGHT_GRAMS, {17, 20, 25, 33, 34, 35, 53, 57, 15, 51}, -1, 4, false, false},
        {Family::WEIGHT_KILOGRAMS, {21}, -1, 0, false, false},
        {Family::PHEASANT_BODY_FEATURES, {7}, -1, 0, false, false},
        {Family::TURKEY, {2}, -1, 0, false, false},
        {Family::BEAR_BODY_FEATURES, {9, 13, 30, 36, 37}, -1, 0, true, false},
        {Family::HOG_FEMALE_WEIGHT, {5, 10}, 1, 0, false, false},
        {Family::HOG_MALE_TUSKS, {5, 10}, 0, 0, false, false},
        {Family::FELINE_BODY_FEATURES, {43, 49, 52}, -1, 0, true, false},
        {Family::GENERIC_DEER_NON_TYPICAL_RACK, {0, 1, 6}, -1, 0, false, true},
        {Family::GENERIC_DEER_ZERO_ABNORMAL_RACK, {0, 6}, -1, 0, false, false},
        {Family::GENERIC_DEER_NORMAL_ONLY_ZERO_ABNORMAL_RACK, {3, 26, 38}, -1, 0, false, false},
        {Family::MOOSE_RACK, {8}, -1, 0, false, true},
        {Family::ALPINE_IBEX_HORNS, {19, 40}, -1, 0, false, false},
        {Family::SAFARI_DEER_RACK, {44, 45, 54}, -1, 0, false, false},
        {Family::FALLOW_DEER_RACK, {55}, -1, 0, false, false},
        {Family::BIGHORN_DALL_RACK, {39, 41}, -1, 0, false, false},
        {Family::BISON_FAMILY_RACK, {24, 42, 46}, -1, 0, false, false},
        {Family::REINDEER_RACK, {18}, -1, 0, false, false},
    };
    // The failure message below finds the family by dividing the case index by this number, so
    // each setup must add exactly this many cases. Case 11500 gives 11500 / 1000 = 11, the
    // zero-abnormal deer.
    constexpr int PER_FAMILY = 1000;
    Draw draw;
    std::string input;
    std::vector<double> got;
    for (const auto& s : setups) {
        for (int i = 0; i < PER_FAMILY; ++i) {
            const std::int64_t base = s.bases[static_cast<std::size_t>(draw.in(0, std::ssize(s.bases) - 1))];
            const std::int64_t gender = s.gender >= 0 ? s.gender : draw.in(0, 1);
            // One case in five may weigh anything up to the int32 maximum. Such weights have more
            // digits than binary32 can hold, so the first rounding of the grams already matters.
            const std::int64_t grams = draw.in(0, 4) == 0 ? draw.in(1, 2147483647) : draw.in(1, 900000);
            std::optional<std::int64_t> feature;
            // The full signed range is drawn because the field is a packed 32-bit word. The script
            // adds 2^32 to a negative value before splitting it into two unsigned halves.
            if (s.feature) feature = draw.in(-2147483648LL, 2147483647);
            const Value e7 = event7(base, gender, grams, feature);
            // A rack is built for the weight families too, although their formulas do not read it,
            // so its presence must not disturb their scores.
            const Value e22 = event22(draw.rack(s.abnormals));
            std::optional<std::int64_t> ext;
            // The non-typical scorer is reached only with the selector that belongs to the base:
            // 100 for base 0, 101 for base 1 and 106 for base 6. The other families run without
            // one.
            if (s.family == Family::GENERIC_DEER_NON_TYPICAL_RACK) ext = base == 0 ? 100 : base == 1 ? 101 : 106;
            const auto r = run(e7, s.animal_class, &e22, ext);
            // Checked before the score is stored, so a wrong dispatch is reported as such and not
            // later as a numeric mismatch.
            ASSERT_EQ(r.family(), s.family) << wire_name(s.family) << " " << base;
            got.push_back(r.raw_score());
            // The script parses its input line by line, so each case must be one line of compact
            // JSON with a newline at its end. The wire name is the key by which the script picks
            // its formula.
            input += json::to_compact_json(
                         Value(json::Object{{"family", wire_name(s.family)}, {"e7", e7}, {"e22", e22}})) +
                     "\n";
        }
    }
    const auto expected = brackmoor::testing::run_python(ORACLE, input);
    // Must hold before the loop indexes both lists; a script that stopped early would return fewer
    // lines than there are scores.
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Python's repr prints digits that identify one double, so equal text means an equal
        // value. It also tells -0.0 from 0.0, which a numeric comparison would treat as equal.
        ASSERT_EQ(numbers::python_repr(got[i]), expected[i]) << wire_name(setups[i / PER_FAMILY].family) << " #" << i;
    }
}

TEST_F(LifecycleRawScore, WorkedCasesAgainstTheirBinary32Bits) {
    // Bear: hi 3,000 and lo 4,000 hundredths of a millimetre.
    const auto bear = [&](std::int64_t feature) { return run(event7(9, 0, 100000, feature), 0, nullptr); };
    // The packed value is 3000 * 65536 + 4000 = 196612000. Each half is divided by 100, giving 30
    // + 40 = 70 millimetres, and 70 * 0.0393701 is about 2.7559 inches.
    EXPECT_EQ(bear(196612000).raw_score(), 2.7559070587158203);
    EXPECT_EQ(bits(bear(196612000).raw_score()), "403060C8");
    // As an unsigned word, -1 has 65535 in both halves, so the sum is 655.35 + 655.35 = 1310.7
    // millimetres, or about 51.602 inches. Sign extension of the upper half would give a different
    // result.
    EXPECT_EQ(bear(-1).raw_score(), 51.60239028930664);
    // A feature of zero is present evidence with a score of 0, unlike an absent feature, which is
    // refused.
    EXPECT_EQ(bear(0).raw_score(), 0.0);

    // The beard is 250 mm, or 9.8425 inches, and counts twice: 19.685. The spurs add up to 50 mm,
    // or 1.9685 inches, and count ten times: 19.685 again. The weight of 9.072 kg adds about
    // 20.0003 pounds, for 59.3704 in all.
    Event22Spec turkey;
    turkey.beard = 250000;
    turkey.left_spur = turkey.right_spur = 25000;
    const Value t22 = event22(turkey);
    const auto tom = run(event7(2, 0, 9072), 0, &t22);
    EXPECT_EQ(tom.raw_score(), 59.37043762207031);
    EXPECT_EQ(bits(tom.raw_score()), "426D7B54");
    // A turkey of gender 1 scores 0 without any geometry, so the missing event 22 must not cause a
    // refusal here. The pheasant differs: it needs event 22 for either gender.
    EXPECT_EQ(run(event7(2, 1, 9072), 0, nullptr).raw_score(), 0.0);

    Event22Spec pheasant;
    // The tail is used as it stands while the spurs are first divided by 1000. That makes 500 *
    // 0.0393701 = 19.685 plus (20 + 20) * 0.0393701 = 1.5748, about 21.2599.
    pheasant.tail = 500;
    pheasant.left_spur = pheasant.right_spur = 20000;
    const Value p22 = event22(pheasant);
    const auto cock = run(event7(7, 0, 1200), 0, &p22);
    EXPECT_EQ(cock.raw_score(), 21.259855270385742);
    EXPECT_EQ(bits(cock.raw_score()), "41AA142F");

    Event22Spec deer;
    deer.left.points = {{0, 500}, {1, 200}};
    deer.right.points = {{0, 480}, {1, 210}};
    for (auto* a : {&deer.left, &deer.right}) {
        a->h[0] = 100, a->h[1] = 90, a->h[2] = 80, a->h[3] = 70;
    }
    // The spread counts only up to the longer type 0 point, and 400 is below 500, so it counts in
    // full. In thousandths the sides total 1040 and 1030 and differ by 20 + 10, so 1040 + 400 +
    // 1030 - 30 = 2440. Multiplied by 0.00069 and 39.37008, that is about 66.2835.
    deer.inside_spread = 400;
    const Value d22 = event22(deer);
    EXPECT_EQ(run(event7(0, 0, 90000), 0, &d22).raw_score(), 66.28346252441406);
    // A second point of type 0 is never read.
    deer.left.points.emplace_back(0, 900);
    const Value d22b = event22(deer);
    EXPECT_EQ(run(event7(0, 0, 90000), 0, &d22b).raw_score(), 66.28346252441406);

    Event22Spec moose;
    moose.left.points = {{0, 1}, {1, 2}, {2, 3}};
    // Palm sizes and the greatest spread are scaled by 0.6, but the circumference is not. This
    // side gives 3 points + 7.0866 + 18.8976 + 7.8740 = 36.8583 inches.
    moose.left.palm_width = 300, moose.left.palm_length = 800, moose.left.h[0] = 200;
    moose.right.points = {{0, 99}, {1, 77}};
    moose.right.palm_width = 280, moose.right.palm_length = 790, moose.right.h[0] = 210;
    // An abnormal point adds 1 to the deductions whatever its length. With 1 more for three points
    // against two, and 1.1024 for the unequal sizes, 3.1024 is taken from a base of 105.4724.
    moose.right.abnormals = std::vector<std::int64_t>{5};
    moose.greatest_spread = 1400;
    const Value m22 = event22(moose);
    const auto m = run(event7(8, 0, 400000), 0, &m22);
    EXPECT_EQ(m.raw_score(), 102.37007904052734);
    EXPECT_EQ(bits(m.raw_score()), "42CCBD7B");
    moose.left.points = {{3, 2000}, {3, 5}, {9, 0}};  // only the counts matter
    const Value m22b = event22(moose);
    EXPECT_EQ(run(event7(8, 0, 400000), 0, &m22b).raw_score(), 102.37007904052734);

    Event22Spec bison;
    bison.left.points = {{0, 500}};
    bison.right.points = {{0, 450}};
    // A pair's sum less its difference is twice the smaller side, so the four pairs count 2 * (380
    // + 300 + 190 + 100) = 1940. Scaled by 0.9 and turned into inches that is 68.7402; the type 0
    // points, at one hundredth, add 0.3189.
    bison.left.h[0] = 400, bison.left.h[1] = 300, bison.left.h[2] = 200, bison.left.h[3] = 100;
    bison.right.h[0] = 380, bison.right.h[1] = 310, bison.right.h[2] = 190, bison.right.h[3] = 120;
    const Value b22 = event22(bison);
    const auto b = run(event7(42, 0, 500000), 0, &b22);
    EXPECT_EQ(b.raw_score(), 69.0590591430664);
    EXPECT_EQ(bits(b.raw_score()), "428A1E3D");
}

// Pins down a ranking that depends on the order of the types. A pair larger than the current first
// overwrites it, and the old first is dropped instead of becoming second, so a plain pick of the
// two largest pairs would give other scores.
TEST_F(LifecycleRawScore, ReindeerKeepsTheTopTwoPairsAsTheClientRanksThem) {
    // Both sides equal, so each pair has no difference; every other field 0.
    const auto score = [&](std::vector<std::pair<std::int64_t, std::int64_t>> points) {
        Event22Spec s;
        s.left.points = points;
        s.right.points = points;
        const Value e = event22(s);
        // Returned as float so that large + small below is rounded to binary32, just as the scorer
        // rounds the sum of its two ranked pairs.
        return static_cast<float>(run(event7(18, 0, 100000), 0, &e).raw_score());
    };
    const float small = score({{4, 68}});   // a pair sum of about 5 inches
    const float large = score({{4, 96}});   // about 7
    // The cases below depend on this order; with equal sums they could not tell replacing from
    // adding.
    EXPECT_GT(large, small);
    EXPECT_EQ(score({{5, 96}}), large);
    // 5 then 7: the first is replaced, not moved into second.
    EXPECT_EQ(score({{4, 68}, {5, 96}}), large);
    // 7 then 5: both count.
    EXPECT_EQ(score({{4, 96}, {5, 68}}), large + small);
    // Pairs of types 0..3 and above 9 are not ranked.
    EXPECT_EQ(score({{4, 96}, {5, 68}, {10, 500}}), large + small);
}

// Turns a result or one of three expected refusals into a single string, so that a table row can
// state either. The call is passed as a function because it must run inside the try; an exception
// of another type escapes and fails the test.
std::string outcome(const std::function<LifecycleRawScoreReconstruction()>& call) {
    try {
        return std::string("ok ") + wire_name(call().family());
    } catch (const InvalidLifecycleEvidenceError& e) {
        return std::string("invalid: ") + e.what();
    } catch (const MissingLifecycleEvidenceError& e) {
        return std::string("missing: ") + e.what();
    } catch (const UnsupportedLifecycleRawScorerError& e) {
        return std::string("unsupported: ") + e.what();
    }
}

TEST_F(LifecycleRawScore, DispatchAndRefusals) {
    Event22Spec plain;
    plain.left.points = {{0, 400}};
    plain.right.points = {{0, 410}};
    Event22Spec abnormal = plain;
    // One abnormal point on one side is enough to change how a generic deer is dispatched.
    abnormal.left.abnormals = std::vector<std::int64_t>{120};
    Event22Spec other_animal = plain;
    // Only the individual differs from the plain rack, so the refusal in its row comes from the
    // identity check and not from bad geometry.
    other_animal.individual = 6;
    const Value rack = event22(plain);
    const Value rack_abnormal = event22(abnormal);
    const Value rack_other = event22(other_animal);
    // It names an individual but has no geometry. The moose row must refuse it, while the pounds
    // row must still score, because a weight family does not validate an event it does not need.
    const Value malformed = Value(json::Object{{"event", 22}, {"individual", 5}});
    const Value null_value;
    Value bad_e7 = event7(0, 0, 1000);
    // A single unknown key makes event 7 invalid, even with all its expected fields in place.
    bad_e7.as_object().insert_or_assign("extra", 1);

    struct Case {
        const char* name;
        Value e7;
        std::int64_t cls;
        // Not owned: it points at one of the locals above, which outlive the table, or is null
        // when the case has no event 22.
        const Value* e22;
        std::optional<std::int64_t> ext;
        std::string expected;
    };
    // Several rows fix the order of the checks: with both a bad event 7 and a negative class, the
    // event is reported. A selector equal to the base acts like no selector, so base 0 keeps its
    // zero-abnormal scorer. Class 4 moves base 0 to grams but leaves moose and the pounds species
    // on their own scorers.
    const std::vector<Case> cases = {
        {"malformed event 7", bad_e7, 0, &rack, {}, "invalid: event 7 is invalid for score reconstruction"},
        {"event 7 before the class", bad_e7, -1, &rack, {}, "invalid: event 7 is invalid for score reconstruction"},
        {"negative class", event7(0, 0, 1000), -1, &rack, {}, "invalid: animal class is invalid"},
        {"class beyond int32", event7(0, 0, 1000), 2147483648LL, &rack, {}, "invalid: animal class is invalid"},
        {"selector out of range", event7(0, 0, 1000), 0, &rack, -1, "invalid: species selector is invalid"},
        {"selector of another base", event7(0, 0, 1000), 0, &rack, 101,
         "invalid: species selector does not match the animal observation"},
        {"unlinked selector", event7(3, 0, 1000), 0, &rack, 103,
         "invalid: species selector does not match the animal observation"},
        {"selector with class 4", event7(0, 0, 1000), 4, &rack, 100,
         "invalid: species selector and runtime animal class are incompatible"},
        {"selector equal to the base", event7(0, 0, 1000), 0, &rack, 0, "ok generic_deer_zero_abnormal_rack"},
        {"base 0 abnormal without selector", event7(0, 0, 1000), 0, &rack_abnormal, {},
         "unsupported: generic deer with abnormal points requires the runtime variant selector"},
        {"base 3 abnormal", event7(3, 0, 1000), 0, &rack_abnormal, {},
         "unsupported: generic deer with abnormal points requires the runtime variant selector"},
        {"base 0 abnormal with selector", event7(0, 0, 1000), 0, &rack_abnormal, 100,
         "ok generic_deer_non_typical_rack"},
        {"base 1 without selector", event7(1, 0, 1000), 0, &rack, {},
         "unsupported: the selected rack scorer has no enabled bounded wire projection"},
        {"base 1 with selector", event7(1, 0, 1000), 0, &rack, 101, "ok generic_deer_non_typical_rack"},
        {"base 11", event7(11, 0, 1000), 0, &rack, {},
         "unsupported: the selected rack scorer has no enabled bounded wire projection"},
        {"waterfowl class 4", event7(51, 0, 1000), 4, nullptr, {}, "ok weight_grams"},
        {"waterfowl class 0", event7(51, 0, 1000), 0, nullptr, {},
         "unsupported: the client dispatch has no verified wire raw-score projection"},
        {"base 0 class 4 scores in grams", event7(0, 0, 1000), 4, nullptr, {}, "ok weight_grams"},
        {"moose class 4 keeps its rack", event7(8, 0, 1000), 4, &rack, {}, "ok moose_rack"},
        {"pounds class 4", event7(4, 0, 1000), 4, nullptr, {}, "ok weight_pounds"},
        {"coyote", event7(58, 0, 1000), 0, nullptr, {}, "ok configured_coyote_weight_pounds"},
        {"kilograms", event7(21, 1, 1000), 0, nullptr, {}, "ok weight_kilograms"},
        {"hog sow", event7(10, 1, 1000), 0, nullptr, {}, "ok hog_female_weight"},
        {"hog boar needs event 22", event7(10, 0, 1000), 0, nullptr, {},
         "missing: the selected client scorer requires event 22 geometry"},
        {"null event 22", event7(8, 0, 1000), 0, &null_value, {},
         "missing: the selected client scorer requires event 22 geometry"},
        {"female pheasant needs event 22", event7(7, 1, 1000), 0, nullptr, {},
         "missing: the selected client scorer requires event 22 geometry"},
        {"bear without feature", event7(30, 0, 1000), 0, &rack, {},
         "missing: the selected client scorer requires packed event-7 body features"},
        {"feline without feature", event7(49, 0, 1000), 0, nullptr, {},
         "missing: the selected client scorer requires packed event-7 body features"},
        {"feline", event7(49, 0, 1000, 77), 0, nullptr, {}, "ok feline_body_features"},
        {"malformed event 22", event7(8, 0, 1000), 0, &malformed, {},
         "invalid: event 22 is invalid for score reconstruction"},
        {"event 22 of another animal", event7(8, 0, 1000), 0, &rack_other, {},
         "invalid: event 7 and event 22 do not identify the same animal"},
        {"weight family ignores a malformed event 22", event7(4, 0, 1000), 0, &malformed, {}, "ok weight_pounds"},
        {"unknown species", event7(31, 0, 1000), 0, &rack, {},
         "unsupported: the client dispatch has no verified wire raw-score projection"},
        {"alpine", event7(40, 0, 1000), 0, &rack, {}, "ok alpine_ibex_horns"},
        {"safari", event7(54, 0, 1000), 0, &rack, {}, "ok safari_deer_rack"},
        {"fallow", event7(55, 0, 1000), 0, &rack, {}, "ok fallow_deer_rack"},
        {"dall", event7(41, 0, 1000), 0, &rack, {}, "ok bighorn_dall_rack"},
        {"bison", event7(46, 0, 1000), 0, &rack, {}, "ok bison_family_rack"},
        {"reindeer", event7(18, 0, 1000), 0, &rack, {}, "ok reindeer_rack"},
        {"normal only", event7(26, 0, 1000), 0, &rack, {}, "ok generic_deer_normal_only_zero_abnormal_rack"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's name identifies it in
        // the output.
        EXPECT_EQ(outcome([&] { return run(c.e7, c.cls, c.e22, c.ext); }), c.expected) << c.name;
    }
}

TEST_F(LifecycleRawScore, RecordMarkersProvenanceAndText) {
    Event22Spec s;
    s.left.points = {{0, 400}};
    s.right.points = {{0, 420}};
    s.left.abnormals = std::vector<std::int64_t>{150};
    const Value e22 = event22(s);
    const auto r = run(event7(1, 0, 1000), 0, &e22, 101);
    // The record keeps the base species 1, not the selector 101 that chose the scorer.
    EXPECT_EQ(r.base_species_id(), 1);
    EXPECT_EQ(r.animal_class(), 0);
    // The vectors are compared element by element, so the order of the names is part of what is
    // checked, not just their presence.
    EXPECT_EQ(r.source_fields(),
              (std::vector<std::string>{"event22.quantized_rack", "event3.extended_species",
                                        "static.extended_to_base_link", "static.configured_non_typical_scale",
                                        "static.non_class_four_dispatch"}));
    EXPECT_EQ(r.provenance(), registry.score_projection_provenance("generic_deer_non_typical_rack"));
    EXPECT_FALSE(r.provenance().presentation_policy_version().has_value());
    // The three markers are asserted together: the result counts as quantized, and it claims
    // neither authority nor eligibility for a reward.
    EXPECT_TRUE(r.quantized());
    EXPECT_FALSE(r.authoritative());
    EXPECT_FALSE(r.reward_eligible());
    const std::string text = r.to_string();
    EXPECT_NE(text.find("generic_deer_non_typical_rack"), std::string::npos);
    // The text names the family but must leave out the score itself, so printing a record does not
    // reveal the number.
    EXPECT_EQ(text.find(numbers::python_repr(r.raw_score())), std::string::npos);

    // Casting the index needs enumerators that run from 0 without gaps and a count that matches
    // them. The round trip fails if two families share a wire name.
    for (std::size_t i = 0; i < LIFECYCLE_RAW_SCORE_FAMILY_COUNT; ++i) {
        const auto family = static_cast<Family>(i);
        EXPECT_EQ(lifecycle_family_from_wire_name(wire_name(family)), family);
    }
    // An unknown name gives an empty optional instead of an exception or a default family.
    EXPECT_FALSE(lifecycle_family_from_wire_name("vessaline_weight_percentile").has_value());
}

}  // namespace
