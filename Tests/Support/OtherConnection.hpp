#pragma once
// A connection of a test's own to a database file, as another program (or the disk) opens one. It
// waits for the locks the code under test holds a while (the upkeep after a scan's commit, a
// checkpoint, a look at the file) instead of failing at once with "database is locked", so that
// the test decides by what it arranged, not by when the code under test lets go.
#include "Storage/SQLiteConnection.hpp"

#include <string>

namespace bytegarden::testing {

class OtherConnection : public SQLiteConnection {
public:
    // Long enough for any lock the code under test holds; a test waiting for more fails.
    static constexpr int lockWaitMilliseconds = 60'000;

    explicit OtherConnection(const std::string& path, Mode mode = Mode::readWrite) : SQLiteConnection(path, mode) {
        execute("PRAGMA busy_timeout = " + std::to_string(lockWaitMilliseconds));
    }
};

} // namespace bytegarden::testing
