#pragma once
#include <stdexcept>

namespace bytegarden {

// Thrown by a store whose database file was found damaged or gone and was started anew: the rows
// written before are not in the new file, so the caller writes again what its next write refers
// to (a scan: its scope and its job before its snapshot) and tries once more.
class StoreReplaced : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace bytegarden
