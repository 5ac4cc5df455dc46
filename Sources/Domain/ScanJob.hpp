/*
 * Declares the record of a scan: its phase and status, its totals and the job that holds them.
 * Most of the job's fields are public and may be assigned directly, but the status is private and
 * moves only through transition, which also sets the dates and the final phase. The enums, their
 * lists and the tables in ScanJob.cpp depend on one another's order. Serializer and hash
 * specializations at the end let nlohmann::json and the standard hash containers work with these
 * types.
 */
#pragma once
// One run of the scanner over one scope, with its status machine.
#include "Domain/Date.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// The order carries meaning: ScanJob.cpp uses the numeric values as positions in its text tables
// and, for ScanStatus, as rows and columns of the transition table. A new value needs an entry in
// each of them and in the lists below.
enum class ScanPhase { queued, enumerating, aggregating, committing, finished };
enum class ScanStatus { queued, running, paused, cancelled, failed, completed };

// The parse functions search these lists, so a value left out could be written as text but not
// read back.
inline constexpr std::array<ScanPhase, 5> allScanPhases{ScanPhase::queued, ScanPhase::enumerating,
                                                        ScanPhase::aggregating, ScanPhase::committing,
                                                        ScanPhase::finished};
inline constexpr std::array<ScanStatus, 6> allScanStatuses{ScanStatus::queued,    ScanStatus::running,
                                                           ScanStatus::paused,    ScanStatus::cancelled,
                                                           ScanStatus::failed,    ScanStatus::completed};

std::string_view toText(ScanPhase phase) noexcept;
std::string_view toText(ScanStatus status) noexcept;
std::optional<ScanPhase> parseScanPhase(std::string_view text) noexcept;
std::optional<ScanStatus> parseScanStatus(std::string_view text) noexcept;

// cancelled, failed and completed admit no further move.
bool isTerminal(ScanStatus status) noexcept;
// False also when both are the same status.
bool canTransition(ScanStatus from, ScanStatus to) noexcept;

void to_json(nlohmann::json& j, ScanPhase phase);
void from_json(const nlohmann::json& j, ScanPhase& phase);
void to_json(nlohmann::json& j, ScanStatus status);
void from_json(const nlohmann::json& j, ScanStatus& status);

// Running totals of one scan. Sums saturate at the 64-bit limits.
struct ScanCounters {
    std::int64_t visited = 0;
    std::int64_t directories = 0;
    std::int64_t files = 0;
    std::int64_t symlinks = 0;
    std::int64_t special = 0;
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::int64_t inaccessibleCount = 0;
    std::int64_t excludedCount = 0;
    std::int64_t hardLinkAliases = 0;

    void add(const ScanCounters& other) noexcept;

    // Compares every field, as the hash does, so equal counters hash alike.
    bool operator==(const ScanCounters&) const = default;
};

void to_json(nlohmann::json& j, const ScanCounters& counters);
void from_json(const nlohmann::json& j, ScanCounters& counters);

class ScanJob {
public:
    JobID id;
    ScopeID scopeID;
    // None until the job first runs; later resumes leave it unchanged.
    std::optional<Date> startedAt;
    // Set by transition on reaching cancelled, failed or completed.
    std::optional<Date> endedAt;
    // transition writes only the finished phase; the steps before it have to be assigned from
    // outside.
    ScanPhase phase = ScanPhase::queued;
    // status: read with status(); changes only through transition().
    ScanCounters counters;
    std::string engineVersion;
    std::string exclusionPolicyVersion;
    // Not filled by transition, even on a move to failed; whoever fails the job sets it.
    std::optional<std::string> failureMessage;

    ScanJob(JobID id, ScopeID scopeID, std::optional<Date> startedAt, std::optional<Date> endedAt, ScanPhase phase,
            ScanStatus status, ScanCounters counters, std::string engineVersion, std::string exclusionPolicyVersion,
            std::optional<std::string> failureMessage);

    ScanStatus status() const noexcept { return status_; }

    // Moves the job along the status machine at `time`; a forbidden move throws
    // DomainError::invalidTransition and leaves the job unchanged.
    void transition(ScanStatus next, Date time);

    bool operator==(const ScanJob&) const = default;

private:
    // Has no default value, so a constructor must supply it.
    ScanStatus status_;
};

void to_json(nlohmann::json& j, const ScanJob& job);
// Returns a new job instead of filling one passed in, because ScanJob cannot be
// default-constructed.
ScanJob scanJobFromJSON(const nlohmann::json& j);

} // namespace bytegarden

// nlohmann's usual from_json needs a default-constructed object to fill. This form returns the job
// by value, which makes get<ScanJob>() work without one.
template <>
struct nlohmann::adl_serializer<bytegarden::ScanJob> {
    static bytegarden::ScanJob from_json(const json& j) { return bytegarden::scanJobFromJSON(j); }
    static void to_json(json& j, const bytegarden::ScanJob& job) { bytegarden::to_json(j, job); }
};

template <>
struct std::hash<bytegarden::ScanCounters> {
    std::size_t operator()(const bytegarden::ScanCounters& counters) const noexcept;
};

template <>
struct std::hash<bytegarden::ScanJob> {
    std::size_t operator()(const bytegarden::ScanJob& job) const noexcept;
};
