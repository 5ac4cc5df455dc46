#pragma once
// Moving items to the Trash, following the freedesktop.org Trash specification.
//
// An item is renamed into the Trash of its own file system: the home Trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when it lies on the mount that
// holds it, and only that one (a home Trash that cannot be used refuses the move),
// otherwise $topdir/.Trash/$uid (only when $topdir/.Trash is a real folder with the sticky
// bit) or $topdir/.Trash-$uid, where $topdir is the top of the item's own mount. The
// .trashinfo file is written first, with O_EXCL under a name nobody else holds, and the
// item is then renamed without replacing anything, when the entry at its name is still the
// one the caller checked and the path the .trashinfo records still leads to its folder; the
// entry that arrived in the Trash is checked again, and one that is not the checked one, or a
// folder that has a mount below it (or whose mounts cannot be looked up), goes back. Nothing is ever copied or unlinked: when the
// rename fails, only the .trashinfo just written is removed again. Every error keeps its
// errno so that callers can tell "gone", "read-only" and "permission" apart.

#include "Platform/VolumeInfo.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace bytegarden {

// A failed Trash operation; code() is the errno of the system call that failed.
class TrashError : public std::system_error {
public:
    // What refused, where the errno alone does not tell: a permission error of root is neither a
    // missing right nor one an administrator could grant.
    enum class Refusal {
        none,
        itemImmutable,    // the item carries the immutable attribute
        itemAppendOnly,   // the item carries the append-only attribute
        folderImmutable,  // so does the folder holding it
        folderAppendOnly,
        trashNotWritable, // the Trash folder (or its files/ or info/) refused the write
        trashNotFolder,   // a file stands where the Trash folder belongs
        trashIsLink,      // a symbolic link stands there
        trashOfAnotherUser,
        itemReplaced,     // the entry at the item's name is no longer the one checked
        itemReplacedKept, // … and the one that reached the Trash could not go back: it stays there
        folderMoved,      // the path the information records no longer leads to the item's folder
        mountedInside,    // a mount was at or below the entry that reached the Trash: it went back
        mountedInsideKept, // … and it could not go back: it stays in the Trash with its information
        mountsUnknown,     // the mounts below the folder that reached the Trash could not be looked up: it went back
        mountsUnknownKept, // … and it could not go back
        mountedOn,         // something is mounted on the entry itself: the rename was refused (EBUSY)
    };

    TrashError(int code, const std::string& operation, Refusal refusal = Refusal::none, std::string trashFolder = {})
        : std::system_error(code, std::system_category(), operation), refusal_(refusal),
          trashFolder_(std::move(trashFolder)) {}
    int errnoCode() const noexcept { return code().value(); }
    Refusal refusal() const noexcept { return refusal_; }
    // The Trash folder that was refused, for the Trash's own refusals.
    const std::string& trashFolder() const noexcept { return trashFolder_; }

private:
    Refusal refusal_;
    std::string trashFolder_;
};

// Where an item went.
struct TrashedItem {
    std::string trashDirectory; // the Trash folder holding files/ and info/
    std::string trashedPath;    // the item's new path in files/
    std::string infoPath;       // its .trashinfo in info/
    bool operator==(const TrashedItem&) const = default;
};

// One entry's place made ready in its Trash: the .trashinfo is written under a name that
// files/ does not hold, and nothing has moved yet. A slot that is given up (destroyed before
// its entry moved in) takes its .trashinfo away again. It borrows the folder descriptor it was
// made with, which must stay open while the slot lives.
class TrashSlot {
public:
    TrashSlot(TrashSlot&& other) noexcept;
    TrashSlot& operator=(TrashSlot&&) = delete;
    TrashSlot(const TrashSlot&) = delete;
    TrashSlot& operator=(const TrashSlot&) = delete;
    ~TrashSlot();

    // Where the entry goes.
    const TrashedItem& destination() const noexcept { return item_; }

    // Renames the entry into the Trash, without replacing anything, when the entry at its name
    // (read through the folder descriptor) is the one of `device` and `inode`; `rightBefore` is
    // called after that check. Right before the rename, the entry's folder as the original path
    // and the information name it must still be the folder (links followed, as a restore follows
    // them), or nothing moves (folderMoved); the path is followed one folder at a time, so no length
    // stops it. The entry that arrived is checked too: another one, or a folder with a mount below
    // it, goes back where it was, again without replacing anything. A different entry throws
    // TrashError with the refusal itemReplaced, a mount mountedInside, a folder whose mounts cannot
    // be looked up mountsUnknown (…Kept when what arrived could not go back: it stays in the Trash
    // with its information, to be restored from there). An entry something is mounted on does not
    // move: mountedOn.
    TrashedItem moveIn(std::uint64_t device, std::uint64_t inode, const std::function<void()>& rightBefore = {});

    // After moveIn: the Trash's files/ folder (open while the slot lives) and the entry's name there,
    // where no path the entry was known by reaches it.
    int filesFolder() const noexcept { return files_; }
    const std::string& trashedName() const noexcept { return candidate_; }
    // Puts the entry that moved in back where it was, without replacing anything, and removes its
    // information; false when it stays in the Trash, its information with it.
    bool takeBack() noexcept;

private:
    friend class Trash;
    TrashSlot(int parentFD, std::string name, std::string originalPath, std::string recordedFolder, int files,
              int info, TrashedItem item, std::string text);
    // Writes the information under the first free name after the one tried last.
    void claimNext();
    // Removes the information written for the current name.
    void releaseInformation() noexcept;
    // Renames what arrived under the current name back to the entry's name, without replacing
    // anything, and removes its information; false when it stays in the Trash (its information
    // with it).
    bool moveBack() noexcept;

    int parentFD_;
    std::string name_;
    std::string originalPath_;
    std::string recordedFolder_; // the entry's folder as its information records it, absolute
    int files_;
    int info_;
    TrashedItem item_;
    std::string text_;
    std::string candidate_;
    int tried_ = 0;
    bool claimed_ = false;
};

class Trash {
public:
    // Makes the place for the entry `name` of the open folder `parentFD` in its Trash (creating
    // the Trash folders where missing) and writes its .trashinfo; moves nothing. `originalPath`
    // is the absolute path the .trashinfo records (the entry's path as the user knows it).
    static TrashSlot prepare(int parentFD, const std::string& name, const std::string& originalPath);

    // Moves the entry `name` of the open folder `parentFD` to the Trash: prepare(), then the
    // entry as it is now moves in. The entry is not followed when it is a symbolic link: the
    // link itself is moved.
    static TrashedItem moveToTrash(int parentFD, const std::string& name, const std::string& originalPath);

    // Convenience for an absolute path; its last component is not followed.
    static TrashedItem moveToTrash(const std::string& absolutePath);

    // Where an item of the open folder `parentFD` went, found by its identity ("device:inode", which
    // a rename keeps) in the Trash that moveToTrash would use for it, with its .trashinfo beside
    // it; none when it is not there. Creates nothing.
    static std::optional<TrashedItem> findTrashed(int parentFD, const std::string& identity);

    // Whether the system lists a mount at or below an item in the Trash (none below a file).
    static VolumeInfo::MountsBelow mountsInside(const TrashedItem& item);

    // Renames an item in the Trash back to the entry `name` of the open folder `parentFD`, without
    // replacing anything, and removes its .trashinfo; false when it stays in the Trash, its
    // information with it.
    static bool putBack(const TrashedItem& item, int parentFD, const std::string& name);

    // Removes the .trashinfo files that a move of the entry `name` of `parentFD` (whose path is
    // `originalPath`) wrote and never used: information recording its path whose item is not in
    // the Trash's files/. Creates nothing. Returns how many it removed.
    static std::size_t removeUnusedInformation(int parentFD, const std::string& name, const std::string& originalPath);

    // Trash in the user's data folder (UserFolders::homeTrash()).
    static std::string homeTrashDirectory();

    // The Trash folder for a top directory of another file system, created when missing:
    // $topdir/.Trash/$uid when $topdir/.Trash is a folder (not a link) with the sticky bit,
    // else $topdir/.Trash-$uid. Throws TrashError when neither can be used.
    static std::string topdirTrashDirectory(const std::string& topdir, uid_t uid);

    // The mount point of the folder `realFolderPath` (a path without symbolic links): its
    // highest ancestor on the same mount.
    static std::string mountTopdir(const std::string& realFolderPath);

    // The Path value of a .trashinfo: bytes escaped as in URIs, "/" kept.
    static std::string encodePath(std::string_view path);

    // The DeletionDate value: local time as YYYY-MM-DDThh:mm:ss.
    static std::string deletionDate(std::time_t when);

    // The whole .trashinfo text.
    static std::string infoText(std::string_view recordedPath, std::time_t when);

    // The n-th name tried for `name` in the Trash (n = 1 is the name itself, then
    // "stem.2.ext", "stem.3.ext", …), shortened so that name + ".trashinfo" fits a file name.
    static std::string candidateName(const std::string& name, int n);
};

} // namespace bytegarden
