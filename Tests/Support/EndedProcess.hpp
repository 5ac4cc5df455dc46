#pragma once
// A job "left by a process that has ended": the identity of a child process that named itself and
// exited, touching no database (a forked child must not share the parent's open SQLite state).
#include "Platform/ProcessIdentity.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Support/Unprivileged.hpp"

#include <stdexcept>
#include <string>

namespace bytegarden::test {

inline std::string endedProcessIdentity() {
    auto identity = inChildProcess([] { return true; }, [] { return ProcessIdentity::current(); });
    if (!identity) throw std::runtime_error("no child process to name");
    return *identity;
}

// Marks a stored job as run by a process that has ended.
inline void leaveToEndedProcess(LocalDatabase& database, const JobID& job) {
    const auto owner = endedProcessIdentity();
    database.write([&](SQLiteConnection& db) {
        db.execute("UPDATE scan_job SET owner_process = ? WHERE id = ?", {owner, job.storageValue()});
    });
}

} // namespace bytegarden::test
