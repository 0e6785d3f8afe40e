// An account's mission settings and activations in the unit-of-work domain
// MISSIONS, over any gameplay unit-of-work repository. The read baseline is
// the account's mission projection (the capture or the document's), which
// the mission handlers pass in as the legacy projection. Every write is a
// revision compare-and-swap without an operation identity, so each can be
// planned again safely.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "server/state/unit_of_work/gameplay_unit_of_work.hpp"

namespace brackmoor::server::state {

// The MISSIONS domain moves forward only: preferences (1), then preferences
// with favourites (2), then the full projection (3).
inline constexpr std::int64_t MISSION_PREFERENCE_DOMAIN_SCHEMA_VERSION = 1;
inline constexpr std::int64_t MISSION_SETTINGS_DOMAIN_SCHEMA_VERSION = 2;
inline constexpr std::int64_t MISSION_STATE_DOMAIN_SCHEMA_VERSION = 3;
inline constexpr std::string_view MISSION_PREFERENCES[] = {"auto_mission_activate", "activate_only_favourite",
                                                           "hide_completed_favourite"};
inline constexpr int MISSION_PREFERENCE_MAX_ATTEMPTS = 8;

class MissionPreferenceUnitOfWorkError {
public:
    virtual ~MissionPreferenceUnitOfWorkError() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {
struct MissionCommandTexts;
template <class Std>
class MissionPreferenceErrorOver : public Std, public MissionPreferenceUnitOfWorkError {
public:
    explicit MissionPreferenceErrorOver(const char* sentence) : Std(sentence) {}
    const char* what() const noexcept override { return Std::what(); }
};
}  // namespace detail

class MissionPreferenceValidationError : public detail::MissionPreferenceErrorOver<InvalidValueError> {
public:
    using MissionPreferenceErrorOver::MissionPreferenceErrorOver;
};

class MissionPreferenceStorageError : public detail::MissionPreferenceErrorOver<std::runtime_error> {
public:
    using MissionPreferenceErrorOver::MissionPreferenceErrorOver;
};

// One audit fact per command; the data never holds account ids, bodies or
// session material.
GameplayAuditFact mission_preference_audit_fact(std::string_view preference, const json::Value& value);
void validate_mission_preference_audit_fact(const GameplayAuditFact& fact);
GameplayAuditFact mission_favourite_audit_fact(const json::Value& group_id, const json::Value& value);
void validate_mission_favourite_audit_fact(const GameplayAuditFact& fact);
GameplayAuditFact mission_activate_audit_fact(const json::Value& mission_id);
void validate_mission_activate_audit_fact(const GameplayAuditFact& fact);
GameplayAuditFact mission_activate_all_audit_fact(std::int64_t count);
void validate_mission_activate_all_audit_fact(const GameplayAuditFact& fact);

class MissionPreferenceUnitOfWork {
public:
    // std::invalid_argument for a missing repository.
    explicit MissionPreferenceUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository> repository,
                                         int max_attempts = MISSION_PREFERENCE_MAX_ATTEMPTS);
    // The retry bound is a count, never a flag.
    MissionPreferenceUnitOfWork(std::shared_ptr<GameplayUnitOfWorkRepository>, bool) = delete;

    // (projection, whether a MISSIONS domain is stored).
    std::pair<json::Value, bool> project(std::string_view account_id, const json::Value& legacy_projection) const;
    // The value set (0 or 1).
    std::int64_t set_preference(std::string_view account_id, const json::Value& legacy_projection, std::string_view preference,
                                const json::Value& value) const;
    bool set_favourite(std::string_view account_id, const json::Value& legacy_projection, const json::Value& group_id,
                       const json::Value& value) const;
    bool activate_mission(std::string_view account_id, const json::Value& legacy_projection, const json::Value& mission_id) const;
    bool activate_all_available(std::string_view account_id, const json::Value& legacy_projection) const;

private:
    template <class MakePlan, class Postcondition>
    void run(const detail::MissionCommandTexts& texts, std::string_view account_id, const json::Value& baseline,
             const json::Value& outcome, MakePlan&& make_plan, Postcondition&& postcondition) const;

    std::shared_ptr<GameplayUnitOfWorkRepository> repository_;
    int max_attempts_;
};

}  // namespace brackmoor::server::state
