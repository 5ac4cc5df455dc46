#pragma once
// A job "left by a process that has ended": the identity of a child process read while it ran, then
// the child killed and reaped. The child only runs another program: a fork of a process of many
// threads (the toolkit's) may not even allocate, since another thread may hold the allocator's lock.
#include "Platform/ProcessIdentity.hpp"
#include "Storage/LocalDatabase.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace bytegarden::test {

inline std::string endedProcessIdentity() {
    pid_t pid = 0;
    char program[] = "sleep";
    char seconds[] = "60";
    char* arguments[] = {program, seconds, nullptr};
    if (::posix_spawnp(&pid, program, nullptr, nullptr, arguments, environ) != 0)
        throw std::runtime_error("no child process to name");
    const auto identity = ProcessIdentity::of(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!identity) throw std::runtime_error("the child process could not be named");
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
