// The two metadata banks of the web UI repository: each one complete copy of
// the client's trusted metadata. The inventory rule refuses every unexpected
// entry; the offline assessment proves what a bank holds without writing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/shell/remote_web_payload/foundation.hpp"

namespace brackmoor::launcher::remote_web_payload {

inline constexpr std::size_t MAX_ROOT_HISTORY_ENTRIES = MAX_ROOT_ROTATIONS + 1;

// Relative name ("root.json", "root_history/3.root.json", ...) -> bytes.
using BankContents = std::map<std::string, std::string>;

namespace detail {

BankContents metadata_bank_contents(const std::filesystem::path& metadata_dir, bool require_complete);
void validate_all_cached_roots(const std::filesystem::path& metadata_dir);
// Lower-case hex SHA-256 of root.json, timestamp.json, snapshot.json, targets.json.
std::array<std::string, 4> metadata_fingerprints(const std::filesystem::path& metadata_dir);
void validate_bank_bootstrap(const std::filesystem::path& metadata_dir, std::string_view bootstrap);
// The newest root version of a bank's history that chains from the
// compiled-in root `bootstrap`; nothing when none does or the bank fails
// the inventory rule.
std::optional<std::int64_t> newest_trusted_root(const std::filesystem::path& metadata_dir,
                                                std::string_view bootstrap);
void atomic_write_regular(const std::filesystem::path& path, std::string_view raw);
// With a source, makes the destination an exact copy of it. Without one,
// clears the destination but keeps its roots that chain from `bootstrap`
// (and root.json when it is the newest of them), so the next refresh starts
// from the newest root the bank trusted. Gives the contents it left.
BankContents clear_and_seed_metadata_bank(const std::filesystem::path& destination,
                                          const std::filesystem::path* source, std::string_view bootstrap);
// Puts back exactly `contents` (taken from the bank earlier), whatever a
// failed refresh wrote since; refuses a bank with a foreign entry.
void restore_metadata_bank(const std::filesystem::path& destination, const BankContents& contents);

}  // namespace detail

// Serves a bank's own metadata back to the client: timestamp.json and
// <N>.root.json; every other name is a 404, and never a target.
class CachedMetadataFetcher : public tuf::Fetcher {
public:
    explicit CachedMetadataFetcher(const std::filesystem::path& metadata_dir);
    void fetch(const std::string& url, const std::function<void(std::string_view)>& on_chunk) override;

private:
    std::filesystem::path metadata_dir_;
};

// Verifies a bank exactly as an online refresh would, and writes nothing.
class ReadOnlyRegularRootUpdater : public RegularRootUpdater {
public:
    using RegularRootUpdater::RegularRootUpdater;

protected:
    void persist_root(std::int64_t version, std::string_view bytes) override;
    void persist_metadata(std::string_view role, std::string_view bytes) override;
    void update_root_copy() override;
};

std::unique_ptr<TufUpdater> default_cached_updater_factory(const std::filesystem::path& metadata_dir,
                                                           const std::filesystem::path& target_dir,
                                                           std::string_view bootstrap_root, tuf::Fetcher& fetcher,
                                                           const Clock& clock);

}  // namespace brackmoor::launcher::remote_web_payload
