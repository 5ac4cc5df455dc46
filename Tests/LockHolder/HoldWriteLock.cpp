// hold-write-lock FILE [create]: another process holding the write lock of the database at FILE, as
// another instance saving a scan would; with "create", FILE is made when missing, as another program
// making its own database there would. Commands come on standard input, one a line:
//   lock     takes the write lock (BEGIN IMMEDIATE), waiting for it as long as needed; answers "held"
//   try      takes the write lock if no one holds it, without waiting; answers "held" or "busy"
//   unlock   gives it back (ROLLBACK); answers "free"
//   alone    holds the whole file, so that no one else even reads it (BEGIN EXCLUSIVE, in a file
//            that keeps no write-ahead log, such as one it made), and writes a table of its own in
//            it; answers "held"
//   commit   commits that and gives the file back; answers "free"
//   read     counts the stored snapshots on a connection of its own, opened and closed for it, as
//            a look with the sqlite3 shell would; answers the count
// The lock goes back when the input ends (the test closed it, or ended), and after two minutes at
// the latest, so that no test can be held for good. A failure answers "error: " and SQLite's message.
#include <sqlite3.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int longestHoldMilliseconds = 120'000;

void answer(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// The next line of input; false at its end, or once `timeout` passed without one (-1: no bound).
bool nextLine(std::string& pending, std::string& line, int timeout) {
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, timeout) <= 0) return false;
        char buffer[256];
        const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

bool run(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    answer(std::string("error: ") + (message ? message : "unknown"));
    sqlite3_free(message);
    return false;
}

// The number of snapshots in FILE, on a connection that is closed again: the last one out of the
// file copies the log into it and removes the log and its index.
void count(const char* file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM scan_snapshot", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto snapshots = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            sqlite3_close(db);
            answer(std::to_string(snapshots));
            return;
        }
        sqlite3_finalize(statement);
    }
    answer(std::string("error: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
}

} // namespace

int main(int argc, char** argv) {
    const bool create = argc == 3 && std::strcmp(argv[2], "create") == 0;
    if (argc != 2 && !create) {
        std::fprintf(stderr, "usage: hold-write-lock FILE [create]\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr) !=
        SQLITE_OK) {
        answer(std::string("error: ") + sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, longestHoldMilliseconds);
    std::string pending;
    std::string line;
    bool held = false;
    while (nextLine(pending, line, held ? longestHoldMilliseconds : -1)) {
        if (line == "lock" && !held) {
            held = run(db, "BEGIN IMMEDIATE");
            if (held) answer("held");
        } else if (line == "try" && !held) {
            sqlite3_busy_timeout(db, 0);
            held = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            const int code = sqlite3_errcode(db);
            sqlite3_busy_timeout(db, longestHoldMilliseconds);
            if (held) answer("held");
            else if (code == SQLITE_BUSY) answer("busy");
            else answer(std::string("error: ") + sqlite3_errmsg(db));
        } else if (line == "read") {
            count(argv[1]);
        } else if (line == "alone" && !held) {
            held = run(db, "BEGIN EXCLUSIVE");
            if (held && run(db, "CREATE TABLE IF NOT EXISTS other_program (x INTEGER)")) answer("held");
        } else if (line == "commit" && held) {
            held = !run(db, "COMMIT");
            if (!held) answer("free");
        } else if (line == "unlock" && held) {
            held = !run(db, "ROLLBACK");
            if (!held) answer("free");
        } else {
            answer("error: unknown command " + line);
        }
    }
    if (held) run(db, "ROLLBACK");
    sqlite3_close(db);
    return 0;
}
