// The signed-repository client workflow (TUF 1.0, consistent snapshots, no
// delegations): trust starts from the bootstrap root given to the updater,
// rotates through newer roots, then takes the timestamp, snapshot and
// targets, verifying signatures, thresholds, rollback, lengths, hashes and
// expiry at the injected clock's time. Persistence goes through virtual
// hooks that a caller may override.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "launcher/shell/tuf/fetcher.hpp"
#include "launcher/shell/tuf/metadata.hpp"

namespace brackmoor::launcher::tuf {

struct UpdaterConfig {
    std::uint64_t max_root_rotations = 32;
    std::uint64_t max_delegations = 0;  // delegations are never followed
    std::uint64_t root_max_length = 65536;
    std::uint64_t timestamp_max_length = 65536;
    std::uint64_t snapshot_max_length = 65536;
    std::uint64_t targets_max_length = 65536;
    bool prefix_targets_with_hash = true;
};

class Updater {
public:
    // The bootstrap root must be a root signed to its own threshold
    // (UnsignedMetadataError, MetadataFormatError). The cached root.json is
    // never a starting point. The clock's time, read here once, is the
    // reference time of every expiry check of this updater.
    Updater(std::filesystem::path metadata_dir, std::string metadata_base_url, std::filesystem::path target_dir,
            std::string target_base_url, Fetcher& fetcher, UpdaterConfig config, std::string_view bootstrap_root,
            const Clock& clock);
    virtual ~Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The client workflow. The first call first stores the bootstrap root
    // (persist_root) and brings the current-root copy up to date.
    void refresh();

    // The trusted record of a target, or nothing.
    virtual std::optional<TargetFile> get_targetinfo(std::string_view target_path);

    // The trusted documents; null before they are loaded.
    const Root& trusted_root() const noexcept { return root_->signed_part; }
    const Timestamp* trusted_timestamp() const noexcept { return timestamp_ ? &timestamp_->signed_part : nullptr; }
    const Snapshot* trusted_snapshot() const noexcept { return snapshot_ ? &snapshot_->signed_part : nullptr; }
    const Targets* trusted_targets() const noexcept { return targets_ ? &targets_->signed_part : nullptr; }
    TimePoint reference_time() const noexcept { return reference_time_; }
    // The bytes of the trusted root as the repository signed them.
    const std::string& trusted_root_bytes() const noexcept { return trusted_root_bytes_; }

    const std::filesystem::path& metadata_dir() const noexcept { return metadata_dir_; }
    const std::filesystem::path& target_dir() const noexcept { return target_dir_; }
    const std::string& target_base_url() const noexcept { return target_base_url_; }
    const UpdaterConfig& config() const noexcept { return config_; }
    const Clock& clock() const noexcept { return clock_; }

protected:
    // Persistence hooks. The defaults keep the metadata directory's layout:
    // root_history/<N>.root.json, <role>.json and a regular root.json copy.
    virtual std::optional<std::string> load_local_root(std::int64_t version);
    virtual std::optional<std::string> load_local_metadata(std::string_view role);
    virtual void persist_root(std::int64_t version, std::string_view bytes);
    virtual void persist_metadata(std::string_view role, std::string_view bytes);
    // Called after the bootstrap root is stored and after every root
    // rotation phase.
    virtual void update_root_copy();
    // A deployment's own rules for a rotated root, applied once its
    // signatures and version verify and before it is trusted or stored;
    // throws to refuse it. The default accepts.
    virtual void check_root_policy(std::string_view /*bytes*/) {}

private:
    void load_root();
    void load_timestamp();
    void load_snapshot();
    void load_targets();

    void update_root(std::string_view data);
    void update_timestamp(std::string_view data);
    void update_snapshot(std::string_view data, bool trusted);
    void update_targets(std::string_view data);
    void check_final_timestamp() const;
    void check_final_snapshot() const;

    std::string download_metadata(RoleType role, std::uint64_t length, std::optional<std::int64_t> version);

    std::filesystem::path metadata_dir_;
    std::string metadata_base_url_;
    std::filesystem::path target_dir_;
    std::string target_base_url_;
    Fetcher& fetcher_;
    UpdaterConfig config_;
    const Clock& clock_;
    TimePoint reference_time_;
    std::string bootstrap_bytes_;
    std::string trusted_root_bytes_;
    bool bootstrapped_ = false;

    std::optional<Envelope<Root>> root_;
    std::optional<Envelope<Timestamp>> timestamp_;
    std::optional<Envelope<Snapshot>> snapshot_;
    std::optional<Envelope<Targets>> targets_;
};

}  // namespace brackmoor::launcher::tuf
