/*
 * Turns refused credits and rejected requests into log warnings that are limited in number and
 * content. The four note methods reduce their inputs to short labels, join them into a key and
 * raise that key's count in one table guarded by a mutex. If the key still has a line to spend,
 * they call warn after the mutex is released. Exceptions raised on the way end as a false result,
 * so reporting does not disturb the caller. refusal_counts reads the same table back, including
 * occurrences that wrote no line.
 */
#include "server/progression/progression_diagnostics.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "server/log/compat_logger.hpp"

namespace brackmoor::server::progression {

namespace {

constexpr std::size_t MAX_LABEL_LENGTH = 64;
constexpr const char* UNKNOWN_LABEL = "unknown";
constexpr std::int64_t MAX_COUNT = 2147483647;
constexpr std::int64_t MAX_INVENTORY_ROWS = 20000;
constexpr std::size_t MAX_INVENTORY_CLIENT_TYPES = 64;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A letter, then letters, digits, "_" and "." only; at most 64 characters.
std::string sanitise(std::string_view label) {
    // One bad character rejects the whole label, so malformed labels meet in the single label
    // "unknown" and cannot fill the key table. The empty test must come before front(), which is
    // undefined on an empty view.
    if (label.empty() || label.size() > MAX_LABEL_LENGTH || !is_letter(label.front())) return UNKNOWN_LABEL;
    for (char c : label) {
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return UNKNOWN_LABEL;
    }
    return std::string(label);
}

std::string count_label(std::int64_t count) {
    // Zero is a real value here: 0 gives "0" and 20000 gives "20000", while -1 and 20001 give
    // "unknown".
    return count >= 0 && count <= MAX_INVENTORY_ROWS ? std::to_string(count) : UNKNOWN_LABEL;
}

std::string histogram_label(std::span<const std::pair<std::int64_t, std::int64_t>> histogram) {
    if (histogram.size() > MAX_INVENTORY_CLIENT_TYPES) return UNKNOWN_LABEL;
    if (histogram.empty()) return "none";
    std::string out;
    // Starting at -1 lets type 0 come first. Types must then rise strictly, so one duplicate or
    // unsorted type turns the whole histogram into "unknown". The pairs (3, 2) and (7, 1) give
    // "type3:2,type7:1".
    std::int64_t previous = -1;
    for (const auto& [client_type, count] : histogram) {
        if (client_type < 0 || client_type > MAX_COUNT || client_type <= previous || count < 1 ||
            count > MAX_INVENTORY_ROWS) {
            return UNKNOWN_LABEL;
        }
        previous = client_type;
        if (!out.empty()) out += ',';
        out += "type" + std::to_string(client_type) + ":" + std::to_string(count);
    }
    return out;
}

}  // namespace

std::string error_type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it is released with free, not delete. If
    // demangling fails, the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // A template name keeps its qualifiers, because the last "::" may lie inside its arguments:
    // cutting "a::Box<b::C>" there would leave "C>".
    if (name.find('<') == std::string::npos) {
        const auto colon = name.rfind("::");
        if (colon != std::string::npos) name.erase(0, colon + 2);
    }
    return name;
}

ProgressionDiagnostics::ProgressionDiagnostics(std::shared_ptr<spdlog::logger> logger, std::int64_t max_pairs,
                                               std::int64_t max_repeats)
    : logger_(logger ? std::move(logger) : compat_logger()) {
    // The limits are checked while still signed, since a negative capacity cast to size_t would
    // become a huge one.
    if (max_pairs < 1 || max_pairs > 4096) throw std::invalid_argument("progression diagnostics capacity is invalid");
    if (max_repeats < 1 || max_repeats > 1024) {
        throw std::invalid_argument("progression diagnostics repeat budget is invalid");
    }
    max_pairs_ = static_cast<std::size_t>(max_pairs);
    max_repeats_ = max_repeats;
}

bool ProgressionDiagnostics::first_occurrence(const std::string& key) {
    // One lock covers both the lookup and the insert, so two threads reporting the same new key
    // cannot both get true.
    const std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found != counts_.end()) {
        if (found->second < MAX_COUNT) ++found->second;
        return false;
    }
    // A full table drops new keys uncounted, while keys already in it go on counting.
    if (counts_.size() >= max_pairs_) return false;
    counts_.emplace(key, 1);
    return true;
}

// Written to the logger's sinks here rather than through logger->log(),
// which swallows a failing sink: a lost line must answer false.
bool ProgressionDiagnostics::warn(const std::string& line) const {
    if (!logger_->should_log(spdlog::level::warn)) return false;
    const spdlog::details::log_msg message(logger_->name(), spdlog::level::warn, line);
    bool written = false;
    for (const auto& sink : logger_->sinks()) {
        if (!sink->should_log(spdlog::level::warn)) continue;
        sink->log(message);
        // Stays false when no sink accepts warnings. A sink that throws leaves this method, and
        // the calling note method turns that into false.
        written = true;
    }
    // Bypassing logger->log() also bypasses its flush for this level, so the flush is done here.
    if (logger_->flush_level() <= spdlog::level::warn) {
        for (const auto& sink : logger_->sinks()) sink->flush();
    }
    return written;
}

bool ProgressionDiagnostics::note_refusal(std::string_view surface, const std::exception& error) noexcept {
    // An exception leaving a noexcept method would terminate the process, so a failed allocation
    // or sink is caught and answered with false.
    try {
        const std::string safe_surface = sanitise(surface);
        const std::string type_name = sanitise(error_type_name(error));
        if (!first_occurrence(safe_surface + "/" + type_name)) return false;
        return warn("progression credit refused and swallowed (first occurrence; further identical refusals are "
                    "silent): surface=" + safe_surface + " reason=" + type_name);
    } catch (...) {
        return false;
    }
}

bool ProgressionDiagnostics::note_reason(std::string_view surface, std::string_view reason) noexcept {
    try {
        const std::string safe_surface = sanitise(surface);
        const std::string safe_reason = sanitise(reason);
        const std::string key = safe_surface + "/" + safe_reason;
        {
            const std::lock_guard lock(mutex_);
            const auto found = counts_.find(key);
            const std::int64_t seen = found == counts_.end() ? 0 : found->second;
            if (seen == 0 && counts_.size() >= max_pairs_) return false;
            // Counting comes before the budget test, so silent refusals still show in
            // refusal_counts. With a budget of 8, the first eight calls see 0 to 7 and go on to
            // warn; the ninth sees 8, is counted and returns false.
            if (seen < MAX_COUNT) counts_[key] = seen + 1;
            if (seen >= max_repeats_) return false;
        }
        return warn("progression credit refused (bounded report; further identical refusals go silent): surface=" +
                    safe_surface + " reason=" + safe_reason);
    } catch (...) {
        return false;
    }
}

bool ProgressionDiagnostics::note_heartbeat_rejection(std::string_view stage, const json::Value& discriminator) noexcept {
    try {
        const std::string safe_stage = sanitise(stage);
        // Non-integers and values outside 0 to 9999 share one label, which bounds the keys that
        // submitted numbers can create: 7 gives "event7", 10000 gives "event_unknown".
        const std::string event_label =
            discriminator.is_int64() && discriminator.as_int64() >= 0 && discriminator.as_int64() <= 9999
                ? "event" + std::to_string(discriminator.as_int64())
                : "event_unknown";
        if (!first_occurrence("heartbeat." + safe_stage + "/" + event_label)) return false;
        return warn("heartbeat rejected (first occurrence; further identical rejections are silent): stage=" +
                    safe_stage + " discriminator=" + event_label);
    } catch (...) {
        return false;
    }
}

bool ProgressionDiagnostics::note_inventory_mapping_rejection(
    std::string_view reason, std::int64_t submitted_count, std::int64_t authority_count,
    std::span<const std::pair<std::int64_t, std::int64_t>> missing_client_types) noexcept {
    try {
        const std::string submitted = count_label(submitted_count);
        const std::string authority = count_label(authority_count);
        const std::string histogram = histogram_label(missing_client_types);
        const std::string safe_reason = sanitise(reason);
        // The key holds the reason alone, so later rejections with the same reason but other
        // counts are silent and the logged figures describe the first one.
        if (!first_occurrence("inventory.mapping/" + safe_reason)) return false;
        return warn("inventory mapping rejected (first occurrence; further identical rejections are silent): reason=" +
                    safe_reason + " submitted=" + submitted + " authority=" + authority +
                    " missing_client_types=" + histogram);
    } catch (...) {
        return false;
    }
}

std::map<std::string, std::int64_t> ProgressionDiagnostics::refusal_counts() const {
    const std::lock_guard lock(mutex_);
    // The copy is made under the lock and comes out sorted by key; it holds heartbeat and
    // inventory keys as well as refusals.
    return {counts_.begin(), counts_.end()};
}

}  // namespace brackmoor::server::progression
