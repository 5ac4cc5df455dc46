#pragma once
// What the local database has to tell the window: what happened to its file, and whether a look
// for damage is under way. Every unit of the database posts here; the window hears it from here
// alone.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

struct DatabaseNotice {
    enum class Kind {
        damaged,  // kept aside as `keptFile`; a new database started at `path`
        deleted,  // gone from `path`; a new database started there
        replaced, // another file at `path`, opened in place of the one that was there
        unusable, // could not be started anew at `path`: the data lives in memory from now on
        held,     // the file at `path` is held by another program: waited for, then opened (another notice)
        // a write that waited for another program's write lock (told as `held`) goes on, or gave
        // up; nothing else changed
        writeWaitOver,
        freed,    // the file another program held at the opening is free now, and opened at `path`
        // what was changed in memory while the file was held at the opening could not be written
        // into it once it opened
        notCarried,
        // a fault the checks found and could not mend now, kept as it is for a later try;
        // `words` say what it is and why it stays
        faultKept,
    };
    Kind kind = Kind::damaged;
    std::filesystem::path path;
    std::optional<std::filesystem::path> keptFile;
    std::string words{};

    bool operator==(const DatabaseNotice&) const = default;
};

class NoticeBoard {
public:
    // Hands the notice to the handler, on this thread; kept until there is one.
    void post(const DatabaseNotice& notice);
    // Receives every notice, on the thread that posted it; notices posted before are handed to it
    // at once. It runs under the board's lock, so it only passes the notice on. An empty handler
    // stops the notices.
    void setHandler(std::function<void(const DatabaseNotice&)> handler);

    // Told true as a look for damage begins and false once it has ended with what it called for,
    // on the thread that looks. The flag is set first: whoever hears of the end finds it ended.
    void tellCheck(bool checking);
    void setCheckHandler(std::function<void(bool checking)> handler);
    bool isChecking() const noexcept { return checking_.load(); }

    // From a look's beginning to the end of what it calls for.
    class CheckUnderWay {
    public:
        explicit CheckUnderWay(NoticeBoard& board);
        ~CheckUnderWay();
        CheckUnderWay(const CheckUnderWay&) = delete;
        CheckUnderWay& operator=(const CheckUnderWay&) = delete;

    private:
        NoticeBoard& board_;
    };

private:
    std::mutex mutex_;
    std::function<void(const DatabaseNotice&)> handler_;
    std::vector<DatabaseNotice> pending_;
    std::mutex checkMutex_;
    std::function<void(bool)> checkHandler_;
    std::atomic<bool> checking_{false};
};

} // namespace bytegarden
