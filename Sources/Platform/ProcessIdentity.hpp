#pragma once
// Who runs a piece of work, in a form another process can check later: the boot, the process ID
// and the process's start time. A process ID alone is given again once its process has ended;
// with the start time and the boot it names one process only.
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden::ProcessIdentity {

// This process as "<boot id>/<pid>/<start time in clock ticks after boot>".
std::string current();
// The process `pid` in the same form, read while it runs (or has ended unreaped); none once it is gone.
std::optional<std::string> of(long pid);

// Whether the process an identity names still runs. An identity of another boot, of a process
// that has ended or whose ID now belongs to a later process, or one that does not read back,
// names no running process.
bool isRunning(std::string_view identity);

} // namespace bytegarden::ProcessIdentity
