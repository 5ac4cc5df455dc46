/*
 * Puts a scan job's status rules, JSON form and hashes into effect. The text tables sit at the
 * bottom: toText reads them by position, the parse functions search them through toText, and the
 * JSON functions and the job's hash use the same texts. transition asks canTransition before it
 * writes anything, then keeps the dates and the phase in step with the new status. Reading a job
 * back from JSON goes through the constructor instead, so a stored status is restored without
 * passing the transition table.
 */
#include "Domain/ScanJob.hpp"

#include "Domain/Coding.hpp"
#include "Domain/DomainError.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Saturating.hpp"

namespace bytegarden {

namespace {
// Read by the enumerator's numeric value, so the order must be that of the ScanPhase declaration.
// These texts are also what JSON stores: changing one makes values written earlier fail to parse.
constexpr std::array<std::string_view, 5> phaseTexts{"queued", "enumerating", "aggregating", "committing", "finished"};
// Bound to the declaration order of ScanStatus in the same way as phaseTexts.
constexpr std::array<std::string_view, 6> statusTexts{"queued",    "running", "paused",
                                                      "cancelled", "failed",  "completed"};

// Rows: current status; columns: requested status (both in declaration order).
constexpr bool transitionTable[6][6] = {
    /* queued    */ {false, true, false, true, true, false},
    /* running   */ {false, false, true, true, true, true},
    /* paused    */ {false, true, false, true, true, false},
    /* cancelled */ {false, false, false, false, false, false},
    /* failed    */ {false, false, false, false, false, false},
    /* completed */ {false, false, false, false, false, false},
};

// Finds a value by comparing each one's toText, so writing and parsing share one table and cannot
// drift apart. The match is exact: "paused" is found, "Paused" gives none.
template <class E, std::size_t N>
std::optional<E> parseIn(const std::array<E, N>& all, std::string_view text) {
    for (auto value : all)
        if (toText(value) == text) return value;
    return std::nullopt;
}

// No date counts as 0. A present date is mixed with a leading 1, so that a date with a count of 0
// is not fed in as that same bare 0.
std::size_t hashDate(const std::optional<Date>& date) noexcept {
    return date ? mixHash(1, std::hash<std::int64_t>{}(date->time_since_epoch().count())) : 0;
}
} // namespace

// The cast is not range-checked, so the value must be a declared enumerator; another number would
// read outside the table.
std::string_view toText(ScanPhase phase) noexcept { return phaseTexts[static_cast<std::size_t>(phase)]; }
std::string_view toText(ScanStatus status) noexcept { return statusTexts[static_cast<std::size_t>(status)]; }
std::optional<ScanPhase> parseScanPhase(std::string_view text) noexcept { return parseIn(allScanPhases, text); }
std::optional<ScanStatus> parseScanStatus(std::string_view text) noexcept { return parseIn(allScanStatuses, text); }

bool isTerminal(ScanStatus status) noexcept {
    return status == ScanStatus::cancelled || status == ScanStatus::failed || status == ScanStatus::completed;
}

// Example: running to completed is row 1, column 5, which is true. Paused to completed is row 2,
// column 5, which is false, so a paused job has to run again before it can complete. The diagonal
// is false throughout, so asking for the current status again is refused too.
bool canTransition(ScanStatus from, ScanStatus to) noexcept {
    return transitionTable[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

void to_json(nlohmann::json& j, ScanPhase phase) { j = std::string(toText(phase)); }
void from_json(const nlohmann::json& j, ScanPhase& phase) {
    // A JSON value that is not a string throws nlohmann's own type error here, before the
    // DecodingError below can arise. In both cases phase keeps its old value.
    auto parsed = parseScanPhase(j.get<std::string>());
    if (!parsed) throw DecodingError("Cannot initialize ScanPhase from invalid String value " + j.get<std::string>());
    phase = *parsed;
}
void to_json(nlohmann::json& j, ScanStatus status) { j = std::string(toText(status)); }
void from_json(const nlohmann::json& j, ScanStatus& status) {
    auto parsed = parseScanStatus(j.get<std::string>());
    if (!parsed) throw DecodingError("Cannot initialize ScanStatus from invalid String value " + j.get<std::string>());
    status = *parsed;
}

// Each total saturates by itself: one that has reached the 64-bit maximum stays there when more is
// added, while the others go on counting.
void ScanCounters::add(const ScanCounters& o) noexcept {
    visited = saturatingAdd(visited, o.visited);
    directories = saturatingAdd(directories, o.directories);
    files = saturatingAdd(files, o.files);
    symlinks = saturatingAdd(symlinks, o.symlinks);
    special = saturatingAdd(special, o.special);
    logicalBytes = saturatingAdd(logicalBytes, o.logicalBytes);
    allocatedBytes = saturatingAdd(allocatedBytes, o.allocatedBytes);
    inaccessibleCount = saturatingAdd(inaccessibleCount, o.inaccessibleCount);
    excludedCount = saturatingAdd(excludedCount, o.excludedCount);
    hardLinkAliases = saturatingAdd(hardLinkAliases, o.hardLinkAliases);
}

void to_json(nlohmann::json& j, const ScanCounters& c) {
    j = nlohmann::json::object();
    j["visited"] = c.visited;
    j["directories"] = c.directories;
    j["files"] = c.files;
    j["symlinks"] = c.symlinks;
    j["special"] = c.special;
    j["logicalBytes"] = c.logicalBytes;
    j["allocatedBytes"] = c.allocatedBytes;
    j["inaccessibleCount"] = c.inaccessibleCount;
    j["excludedCount"] = c.excludedCount;
    j["hardLinkAliases"] = c.hardLinkAliases;
}

void from_json(const nlohmann::json& j, ScanCounters& c) {
    // Filled as a local and assigned at the end, so that an exception on any field leaves the
    // caller's counters as they were instead of half replaced.
    ScanCounters out;
    out.visited = integerFromJSON(requiredField(j, "visited"));
    out.directories = integerFromJSON(requiredField(j, "directories"));
    out.files = integerFromJSON(requiredField(j, "files"));
    out.symlinks = integerFromJSON(requiredField(j, "symlinks"));
    out.special = integerFromJSON(requiredField(j, "special"));
    out.logicalBytes = integerFromJSON(requiredField(j, "logicalBytes"));
    out.allocatedBytes = integerFromJSON(requiredField(j, "allocatedBytes"));
    out.inaccessibleCount = integerFromJSON(requiredField(j, "inaccessibleCount"));
    out.excludedCount = integerFromJSON(requiredField(j, "excludedCount"));
    out.hardLinkAliases = integerFromJSON(requiredField(j, "hardLinkAliases"));
    c = out;
}

// Takes status, phase and dates as given and does not check that they agree. That lets a finished
// job be rebuilt directly, without replaying its moves.
ScanJob::ScanJob(JobID id, ScopeID scopeID, std::optional<Date> startedAt, std::optional<Date> endedAt,
                 ScanPhase phase, ScanStatus status, ScanCounters counters, std::string engineVersion,
                 std::string exclusionPolicyVersion, std::optional<std::string> failureMessage)
    : id(id), scopeID(scopeID), startedAt(startedAt), endedAt(endedAt), phase(phase), counters(counters),
      engineVersion(std::move(engineVersion)), exclusionPolicyVersion(std::move(exclusionPolicyVersion)),
      failureMessage(std::move(failureMessage)), status_(status) {}

void ScanJob::transition(ScanStatus next, Date time) {
    if (!canTransition(status_, next))
        throw DomainError::invalidTransition(std::string(toText(status_)), std::string(toText(next)));
    status_ = next;
    // Only the first move to running sets the start. A job started at 10:00, paused and resumed at
    // 10:20 keeps 10:00.
    if (next == ScanStatus::running && !startedAt) startedAt = time;
    // Every ending closes the job, so a cancelled or failed one also shows the finished phase; the
    // status tells how it ended. A job cancelled while queued gets an end but no start, since it
    // never passed through running.
    if (isTerminal(next)) {
        endedAt = time;
        phase = ScanPhase::finished;
    }
}

void to_json(nlohmann::json& j, const ScanJob& job) {
    j = nlohmann::json::object();
    j["id"] = job.id;
    j["scopeID"] = job.scopeID;
    putOptionalDate(j, "startedAt", job.startedAt);
    putOptionalDate(j, "endedAt", job.endedAt);
    j["phase"] = job.phase;
    // The status is private, so it is read through its accessor; the key names here must match
    // those in scanJobFromJSON.
    j["status"] = job.status();
    j["counters"] = job.counters;
    j["engineVersion"] = job.engineVersion;
    j["exclusionPolicyVersion"] = job.exclusionPolicyVersion;
    putOptional(j, "failureMessage", job.failureMessage);
}

ScanJob scanJobFromJSON(const nlohmann::json& j) {
    // ScanJob has no default constructor, so the job is built in one go from decoded parts. C++
    // leaves the order of these arguments open, so with several bad fields it is not fixed which
    // one is reported.
    return ScanJob(requiredField(j, "id").get<JobID>(), requiredField(j, "scopeID").get<ScopeID>(),
                   optionalDateField(j, "startedAt"), optionalDateField(j, "endedAt"),
                   requiredField(j, "phase").get<ScanPhase>(), requiredField(j, "status").get<ScanStatus>(),
                   requiredField(j, "counters").get<ScanCounters>(),
                   requiredField(j, "engineVersion").get<std::string>(),
                   requiredField(j, "exclusionPolicyVersion").get<std::string>(),
                   optionalField<std::string>(j, "failureMessage"));
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ScanCounters>::operator()(const bytegarden::ScanCounters& c) const noexcept {
    using bytegarden::mixHash;
    std::hash<std::int64_t> h;
    std::size_t s = h(c.visited);
    // Covers the same ten fields that equality compares. A field added to the struct belongs in
    // this list, in add and in both JSON functions.
    for (auto v : {c.directories, c.files, c.symlinks, c.special, c.logicalBytes, c.allocatedBytes,
                   c.inaccessibleCount, c.excludedCount, c.hardLinkAliases})
        s = mixHash(s, h(v));
    return s;
}

std::size_t std::hash<bytegarden::ScanJob>::operator()(const bytegarden::ScanJob& job) const noexcept {
    using namespace bytegarden;
    std::size_t h = std::hash<JobID>{}(job.id);
    h = mixHash(h, std::hash<ScopeID>{}(job.scopeID));
    h = mixHash(h, hashDate(job.startedAt));
    h = mixHash(h, hashDate(job.endedAt));
    // Phase and status are hashed by their text, so their numeric values do not enter the result
    // directly.
    h = mixHash(h, std::hash<std::string_view>{}(toText(job.phase)));
    h = mixHash(h, std::hash<std::string_view>{}(toText(job.status())));
    h = mixHash(h, std::hash<ScanCounters>{}(job.counters));
    h = mixHash(h, std::hash<std::string>{}(job.engineVersion));
    h = mixHash(h, std::hash<std::string>{}(job.exclusionPolicyVersion));
    // A present message is marked with a leading 1 and an absent one counts as 0, the same scheme
    // as hashDate.
    return mixHash(h, job.failureMessage ? mixHash(1, std::hash<std::string>{}(*job.failureMessage)) : 0);
}
