// One diagnostic line redacted, as its length grows to the 4,096-character
// limit, for text built to make a matcher backtrack: runs of labels,
// separators, quotes and escapes, and long token-like runs. Target: time
// linear in the length (the reported complexity is O(N)).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "launcher/support/support_bundle/redaction.hpp"

namespace {

namespace bl = brackmoor::launcher;

std::string hostile(std::size_t length, int kind) {
    static const char* pieces[] = {"token= ", "\"password\":\"\\\\\\\"", "a=b&", "Bearer ", "eyJ", "x.", "Zq8Tn3Vb5Lm7"};
    std::string out;
    for (std::size_t i = 0; out.size() < length; ++i) out += kind == 0 ? pieces[i % 7] : pieces[kind];
    out.resize(length);
    return out;
}

void BM_RedactHostileLine(benchmark::State& state, int kind) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::string line = hostile(static_cast<std::size_t>(state.range(0)), kind);
    for (auto _ : state) benchmark::DoNotOptimize(bl::sanitize_diagnostic_text(line, values));
    state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_RedactHostileLine, mixed, 0)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, json_escapes, 1)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, query_pairs, 2)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactHostileLine, token_run, 6)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);

// Values that a label reads to their close, never closed: brackets and
// quotes of every kind, options, escaped separators.
std::string unclosed(std::size_t length) {
    static const char* pieces[] = {"token: {", "\"a\": [", "`", "\u201C", "password=(", "salt=&'", "-Password ",
                                   "&#61;", "%253D", "Cookie: x", "\\x3D", "Basic Qk9i"};
    std::string out;
    for (std::size_t i = 0; out.size() < length; ++i) out += pieces[i % std::size(pieces)];
    out.resize(length);
    return out;
}

void BM_RedactUnclosedValues(benchmark::State& state) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::string line = unclosed(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bl::sanitize_diagnostic_text(line, values));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactUnclosedValues)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);

// Chains of labels, each the value of the one before (token: token: ...,
// password: token: ..., a header's, an engine category's), as a game may
// write them into its log in chat, lobby or player names.
const char* const CHAINS[] = {"token: ", "session: ", "Cookie: ", "LogToken: ", "password: token: "};

std::string chain(std::size_t length, std::size_t kind) {
    std::string out;
    while (out.size() < length) out += CHAINS[kind];
    out.resize(length);
    return out;
}

// One line of a label chain: time linear in its length.
void BM_RedactLabelChain(benchmark::State& state, std::size_t kind) {
    const std::string line = chain(static_cast<std::size_t>(state.range(0)), kind);
    for (auto _ : state) benchmark::DoNotOptimize(bl::log_tail(line, false, {}));
    state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_RedactLabelChain, token, 0)->Arg(512)->Arg(4'095)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactLabelChain, session, 1)->Arg(512)->Arg(4'095)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactLabelChain, cookie, 2)->Arg(512)->Arg(4'095)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactLabelChain, category, 3)->Arg(512)->Arg(4'095)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedactLabelChain, password_token, 4)->Arg(512)->Arg(4'095)->Complexity(benchmark::oN);

// A 64 KiB log snapshot of such text cut into lines of the given length
// (one line, 4 KiB lines, the 240 lines of a tail), and of 4,095-character
// lines of each label chain (second argument: 1 + the chain): target well
// under 0.25 s.
void BM_HostileLogTail(benchmark::State& state) {
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow", "1234567"});
    const std::size_t line = static_cast<std::size_t>(state.range(0)), kind = static_cast<std::size_t>(state.range(1));
    std::string log;
    for (int i = 0; log.size() < 65'536; ++i) {
        log += (kind != 0 ? chain(line, kind - 1) : i % 2 == 0 ? unclosed(line) : hostile(line, 0)) + "\n";
    }
    log.resize(65'536);
    for (auto _ : state) benchmark::DoNotOptimize(bl::log_tail(log, false, values));
}
BENCHMARK(BM_HostileLogTail)
    ->Args({65'535, 0})
    ->Args({4'095, 0})
    ->Args({272, 0})
    ->Args({4'095, 1})
    ->Args({4'095, 2})
    ->Args({4'095, 3})
    ->Args({4'095, 4})
    ->Args({4'095, 5})
    ->Unit(benchmark::kMillisecond);

// A game console log as a hunt writes it: engine records (categories that
// hold a sensitive word among them), HTTP bodies on one line and
// pretty-printed, a cookie header before a call stack, call stacks with
// files and lines, the service's and Chromium's records with clock times;
// and with
// `strays` the lines that once took the rest of a tail with them (an
// apostrophe before a session's name, a response cut at the input cap). Each
// line says whether it is harmless: it holds nothing that redaction is for.
struct LogLine {
    std::string text;
    bool harmless;
};

std::vector<LogLine> realistic_log(bool strays) {
    std::vector<LogLine> lines;
    std::string players;
    for (int i = 0; i < 110; ++i) players += "{\"name\": \"Wren of Harrow\", \"rank\": " + std::to_string(i) + "}, ";
    for (int minute = 0; lines.size() < 240; ++minute) {
        const std::string at = "[2026.12.17-10." + std::to_string(10 + minute) + ".";
        const auto record = [&](int second, const std::string& text, bool harmless = true) {
            lines.push_back({at + std::to_string(10 + second) + ":" + std::to_string(100 + second) + "][" +
                                 std::to_string(minute * 40 + second) + "]" + text,
                             harmless});
        };
        record(0, "LogInit: Display: Engine is initialized. Leaving FEngineLoop::Init()");
        record(1, "LogLoad: Display: Took 0.412 seconds to LoadMap(/Game/Maps/Lakeside)");
        record(2, "LogHttp: Display: Response 200 body {\"reserve\": \"Lakeside\", \"weather\": \"fog\", \"animals\": "
                  "[{\"species\": \"red deer\", \"count\": 12}]}");
        record(3, "LogHttp: Verbose: Payload: {");
        lines.push_back({"    \"reserve\": \"Lakeside\",", true});
        lines.push_back({"    \"tiles\": [4, 5, 6],", true});
        lines.push_back({"    \"weather\": \"fog\"", true});
        lines.push_back({"}", true});
        record(4, "LogAnimal: Warning: deer 12 lost its path near the lodge");
        if (strays) record(5, "LogTemp: Display: Hunter's session: 'Evening hunt", false);
        record(6, "LogTemp: Display: the hunter's lodge is ready");
        if (strays) {
            record(7, "LogHttp: Verbose: response {\"session\": {\"ticket\": \"Tk7Qp2Lm9Xa\", \"players\": [" + players + "]}}",
                   false);
        }
        record(8, "LogOnline: Display: lobby joined with 4 hunters");
        record(9, "LogHttp: Verbose: Cookie: theme=dark; lang=en", false);
        lines.push_back({"    at Brackmoor::Net::HttpClient::Send(FRequest&)", true});
        lines.push_back({"    at Brackmoor::Net::Relay::Open()", true});
        record(10, "LogCore: Error: Assertion failed in TArray<FAnimalRecord,TSizedDefaultAllocator<32> >::Add(const FAnimalRecord&)");
        lines.push_back({"    at std::basic_string<char,std::char_traits<char>,std::allocator<char> >::basic_string()", true});
        record(11, "LogLogin: Display: lodge sign-in screen shown");
        record(12, "LogOnline: UOnlineSessionClient::JoinSession(FName) ok");
        record(13, "LogUObjectHash: Compacting FUObjectHashTables data took 0.02 s");
        record(14, "LogCore: Error: Unhandled exception in the hunt");
        lines.push_back({"    at Brackmoor::Hunt::Session::Tick(float) in session.cpp:140", true});
        lines.push_back({"    at Brackmoor::Net::TokenCache::Refresh() in token_cache.cpp:88", true});
        lines.push_back({"[2026-12-17 10:15:31.004] [brackmoor.compat] [info] hunt session resumed at 10:15:30.123", true});
        lines.push_back({"[1217/101530.123:ERROR:session_manager.cc(440)] session restore failed", true});
        for (int second = 15; second < 30; ++second) {
            record(second, "LogAnimal: Display: deer " + std::to_string(second) + " reached the hunter's lodge");
        }
    }
    lines.resize(240);
    return lines;
}

// White space runs as one space, none at the ends.
std::string folded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The tail of the realistic log, timed; and the share of its harmless
// characters that redaction took (each harmless line against its output,
// what lies between their common start and end counted as lost).
void BM_RealisticLogTail(benchmark::State& state) {
    const std::vector<LogLine> lines = realistic_log(state.range(0) != 0);
    std::string log;
    for (const LogLine& line : lines) log += line.text + "\r\n";
    const bl::SensitiveValues values({"Wren of Hollowmere", "wrenhollow"});
    std::vector<std::string> tail;
    for (auto _ : state) {
        tail = bl::log_tail(log, false, values);
        benchmark::DoNotOptimize(tail.data());
    }
    std::size_t harmless = 0, lost = 0;
    const std::size_t offset = lines.size() - std::min(lines.size(), tail.size());
    for (std::size_t i = offset; i < lines.size(); ++i) {
        if (!lines[i].harmless) continue;
        const std::string in = folded(lines[i].text);
        const std::string& out = tail[i - offset];
        std::size_t prefix = 0, suffix = 0;
        while (prefix < in.size() && prefix < out.size() && in[prefix] == out[prefix]) ++prefix;
        while (suffix < in.size() - prefix && suffix < out.size() - prefix &&
               in[in.size() - 1 - suffix] == out[out.size() - 1 - suffix]) {
            ++suffix;
        }
        harmless += in.size();
        lost += in.size() - prefix - suffix;
    }
    state.counters["harmless_lost_percent"] = 100.0 * static_cast<double>(lost) / static_cast<double>(harmless);
    state.counters["lines"] = static_cast<double>(tail.size());
}
BENCHMARK(BM_RealisticLogTail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 64 KiB log of 16 lines of 4 KiB, each one piece over and over: a run
// of address characters that almost ends in an e-mail address (!!!...!@x.),
// an option that reads its word to a close that never comes (-U {), or
// labels glued after '+' in the name of an address (a+a+...@b.c): a scan
// tried at every piece would read the rest of the line each time.
void BM_RepeatedPieceLogTail(benchmark::State& state, std::string piece, std::string end) {
    std::string line;
    while (line.size() + piece.size() + end.size() <= 4'095) line += piece;
    line += end;
    std::string log;
    for (int i = 0; i < 16; ++i) log += line + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(bl::log_tail(log, false, {}));
}
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, address_run, "!", "@x.")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, user_option_bracket, "-U {", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, user_option_quote, "-u \u201C", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, cookie_option, "--cookie ", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, sub_address, "a+", "@b.c")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, sub_addresses, "a+b@c.d a+", "")->Unit(benchmark::kMillisecond);
// A label after the quote that opens its word, never closed; a value's
// closing quote with a quote glued to it that closes only far away.
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, word_quote, " 'PASSWORD=a b", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, glued_quote, "password=\"a\"\u201Cb ", "")->Unit(benchmark::kMillisecond);
// Text glued to an escaped closing quote; cmd's set reading the rest of its
// command; a category read as a label whose message holds labels never closed.
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, escaped_glued_quote, "password=\\\"a\\\"\\'b ", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, set_command, "set TOKEN=a \"", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, category_label, "LogToken: password='a ", "")->Unit(benchmark::kMillisecond);
// Labels inside labels' values, each value closing far away: every one is
// read once, each to its own close.
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, nested_labels, "token=(", std::string(2'000, ')'))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, nested_quoted_labels, "token={'a':", std::string(1'000, '}'))->Unit(benchmark::kMillisecond);
// Labels glued into one word, each reading the rest of it; brackets never
// closed, each read by the label before it; cmd's sets inside a set's value;
// form parts inside a part's body.
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, glued_labels, "sid=", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, open_brackets, "token: {", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, set_in_set, "(set TOKEN=", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepeatedPieceLogTail, form_parts, "name=\"password\" form-data ", "")->Unit(benchmark::kMillisecond);

// A search for the worst line: lines made of random mixes of every piece
// the scan treats specially (quotes of each kind, opening and closing, as
// written, escaped and encoded; brackets; '&', '^', '#', '|'; labels of
// each kind; cmd's set and setx; options; form parts), one motif repeated to
// the line's length or a free mix, read as a log of such lines so that each
// line carries the values the one before left open. Each candidate line is
// timed once; the worst are timed as a 64 KiB tail of 4,095-character lines,
// and at 512 and 4,095 characters a line (the growth: 1.0 for the tail, 8.0
// for one line when linear).
// Among the fixed inputs: five values left open before cmd's set with
// unclosed openers, each opener once read to the line's end; runs of quotes. Target: the
// worst tail within 0.25 s, the growth near 8.
const char* const SPECIAL[] = {
    "\"", "'", "`", "\u201C", "\u201D", "\u2018", "\u2019", "\u201E", "\u00AB", "\u00BB", "\\\"", "\\\\\\\"", "%22",
    "&quot;", "\\u0022", "{", "}", "[", "]", "(", ")", "&", "^", "^&", "^^&", "#", "|", " ", " ", "a ", "x", "=", ":",
    "password=", "token: ", "api_key=", "session_id=", "Cookie: ", "Authorization: Bearer ", "LogToken: ",
    "-Password ", "--cookie ", "set PASSWORD=", "setx PASSWORD ", "setx /M TOKEN ", "cmd /c \"set TOKEN=",
    "name=\"password\" form-data ", "-u ", "\"password\":", "secret=\u00BB", "pwd=\u2019", "a+token=", "\\"};

std::string candidate_line(std::mt19937& random, std::size_t length, bool motif) {
    std::uniform_int_distribution<std::size_t> piece(0, std::size(SPECIAL) - 1);
    std::string out;
    if (motif) {
        std::string unit;
        for (std::size_t n = 1 + random() % 8; n-- > 0;) unit += SPECIAL[piece(random)];
        while (out.size() < length) out += unit;
    } else {
        while (out.size() < length) out += SPECIAL[piece(random)];
    }
    // Cut at a character's start.
    std::size_t cut = std::min(length, out.size());
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out;
}

std::string line_of(const std::string& pattern, std::size_t length) {
    std::string out;
    while (out.size() < length) out += pattern;
    std::size_t cut = length;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out;
}

// The thread's CPU time: the machine's other work is not counted.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best of `runs` redactions of `log` as a tail, in CPU seconds.
double seconds_of(const std::string& log, int runs = 1) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
        const double start = cpu_seconds();
        benchmark::DoNotOptimize(bl::log_tail(log, false, {}));
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

// 64 KiB of lines made of `pattern` (a motif repeated, or one line as is).
std::string tail_of(const std::string& line) {
    std::string log;
    while (log.size() + line.size() + 1 <= 65'536) log += line + "\n";
    return log;
}

void BM_WorstLineSearch(benchmark::State& state) {
    const std::size_t candidates = static_cast<std::size_t>(state.range(0));
    // The fixed inputs: a head once, then a piece repeated.
    const std::string open_values =
        "password=\"a token='b secret=[c api_key={d session_id=(e auth_token=\u201Df cmd /c \"set PASSWORD=";
    std::vector<std::string> fixed;
    for (const char* opener : {"\u00AB a ", "\u201C a ", "\u2018 a ", "\u201E a ", "\u2019 a ", "\u00BB a "}) {
        fixed.push_back(open_values + line_of(opener, 4'095 - open_values.size()));
        fixed.push_back("set PASSWORD=" + line_of(opener, 4'082));
    }
    fixed.push_back(line_of("password=\"w0 token='w1 secret=\u2019w2 api_key=(w3 session_id=`w4 auth_token=[w5 ", 4'095));
    fixed.push_back(line_of("password=\n\u00BBWinter\u00BB&SilverTail99 x ", 4'095));
    // Runs of quotes that close nothing near: each quote's close within a
    // word was once read a few hundred bytes from every quote.
    fixed.push_back("\u2019setx /M TOKEN " + std::string(4'080, '"'));
    fixed.push_back("#-u " + std::string(4'091, '\''));
    std::vector<std::string> motifs;
    std::mt19937 random(115);
    for (std::size_t i = 0; i < candidates; ++i) motifs.push_back(candidate_line(random, 24, true));
    std::vector<std::string> free_lines;
    for (std::size_t i = 0; i < candidates / 4; ++i) free_lines.push_back(candidate_line(random, 4'095, false));
    double worst_tail = 0, worst_growth = 0, line_growth = 0;
    std::string worst;
    for (auto _ : state) {
        // Each candidate as three lines of 4,095 characters (each carrying into the next).
        std::vector<std::pair<double, std::string>> timed;
        for (const std::string& motif : motifs) {
            const std::string line = line_of(motif, 4'095);
            timed.emplace_back(seconds_of(line + "\n" + line + "\n" + line + "\n"), line);
        }
        for (const std::string& line : free_lines) timed.emplace_back(seconds_of(line + "\n" + line + "\n" + line + "\n"), line);
        std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        // The worst ten (and the fixed inputs) as whole 64 KiB tails.
        worst_tail = 0;
        std::vector<std::string> tried = fixed;
        for (std::size_t k = 0; k < std::min<std::size_t>(10, timed.size()); ++k) tried.push_back(timed[k].second);
        for (const std::string& line : tried) {
            const std::string full = line.size() >= 4'000 ? line : line_of(line, 4'095);
            const double t = seconds_of(tail_of(full), 2);
            if (t > worst_tail) {
                worst_tail = t;
                worst = full;
            }
        }
        // Growth of the worst from 512 to 4,095 characters a line, a 64 KiB
        // tail each (time per character, so 1.0 is linear).
        const std::string unit = worst.substr(0, std::min<std::size_t>(worst.size(), 512));
        const double small = seconds_of(tail_of(line_of(unit, 512)), 3);
        const double large = seconds_of(tail_of(line_of(unit, 4'095)), 3);
        worst_growth = large / std::max(small, 1e-9);
        const double line_small = seconds_of(line_of(unit, 512), 5);
        const double line_large = seconds_of(line_of(unit, 4'095), 5);
        line_growth = line_large / std::max(line_small, 1e-9);
    }
    state.counters["worst_tail_ms"] = worst_tail * 1'000;
    // A 64 KiB tail at 4,095 against 512 characters a line (1.0: linear), and
    // one line of each (8.0: linear).
    state.counters["tail_growth"] = worst_growth;
    state.counters["line_growth"] = line_growth;
    state.counters["within_bound"] = worst_tail <= 0.25 ? 1 : 0;
    std::string shown = worst.substr(0, 120);
    for (char& c : shown) {
        if (c == '\n') c = '|';
    }
    std::fprintf(stderr, "worst line starts: %s\n", shown.c_str());
}
BENCHMARK(BM_WorstLineSearch)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
