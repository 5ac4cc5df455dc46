#pragma once
// SQLite's locks held by open file descriptions instead of by the process.
//
// SQLite's unix files lock with POSIX record locks, which belong to the process and the file: the
// close of any descriptor of a database file, its log or the log's index, opened under any name by
// any library in the process (an icon decoder, a toolkit's settings, a cursor theme), drops every
// lock the process holds on it, and another program may then remove the open database's log or
// write beside it. Open-file-description locks (F_OFD_SETLK) belong to one description and go only
// when its last descriptor closes; on Linux they still exclude other processes' POSIX locks, so the
// sqlite3 shell and the scan tool keep their turns beside the application.
//
// SQLite shares one lock state among a process's connections to one file, and may release through
// one connection's descriptor a lock taken through another's, as POSIX locks allow. So every lock
// of one file goes through one description of our own, made when SQLite first locks the file and
// closed with SQLite's last descriptor that locked it. Where the kernel has no such locks, SQLite
// locks as it always did; so it does on a file whose description could not be made (the process
// out of descriptors), until its last descriptor that locked closes.

namespace bytegarden::DescriptionLocks {

// Makes SQLite's unix files lock through descriptions, for every connection opened afterwards in
// the process. Before the first database opens; any thread, as often as wanted.
void install();
// SQLite's own POSIX locks again; only while no database is open (a measurement compares both).
void remove();
// Whether SQLite's locks are taken by description: installed and taken by the kernel.
bool inUse();

} // namespace bytegarden::DescriptionLocks
