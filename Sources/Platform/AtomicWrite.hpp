#pragma once
// Writes a whole file in place of another, or leaves the place as it was, into a folder opened
// once: every later look and the final rename go through that folder's descriptor, and the name
// is never followed through a link. A link at the name is replaced by the file, never written
// through. The name is refused when it is, or leads to, one of the files the process protects
// (ProtectedFiles), and that is asked again of exactly what the rename took away: the new file and
// the old entry swap places in one step, and an old entry that turns out protected is swapped back.
#include <functional>
#include <string>
#include <string_view>

namespace bytegarden::AtomicWrite {

struct Outcome {
    enum class Kind { written, protectedFile, failed };
    Kind kind = Kind::failed;
    int error = 0; // the errno of a failed write

    bool written() const noexcept { return kind == Kind::written; }
};

// Writes `data` to the file `path` names. The folder part of `path` is resolved once, as given.
Outcome write(const std::string& path, std::string_view data);

// Tests: the points between the steps of a write, where another program could change the name.
enum class Step {
    folderOpened,  // the folder is open; the name not looked at yet
    nameChecked,   // the name was checked; no file made yet
    dataWritten,   // the new file is whole, beside the name; not renamed yet
};
// Runs at each step on the writing thread; empty to stop.
void setStepHook(std::function<void(Step)> hook);

} // namespace bytegarden::AtomicWrite
