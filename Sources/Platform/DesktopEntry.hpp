#pragma once
// The freedesktop.org desktop entries that name Linux applications and their icons. The reader is
// strict and small: the file must be a valid key file (comments, groups, keys with an optional
// locale), only its leading [Desktop Entry] group is kept, values are unescaped as strings
// (\s \n \t \r \\), and an entry without Type=Application or without Name is none. Nothing here
// runs a program or opens more than the files named below.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden::DesktopEntry {

struct Entry {
    std::string name;                    // Name in the reader's locale when there is one, else Name
    std::optional<std::string> icon;     // an absolute path or an icon theme name, as written
    std::optional<std::string> exec;     // the command line, unescaped as a string
    std::optional<std::string> tryExec;  // the program whose presence the entry depends on
    bool operator==(const Entry&) const = default;
};

// The entry in `text`, with `Name[…]` chosen for `locale` (as in LC_MESSAGES: lang_COUNTRY.ENCODING@MODIFIER;
// empty, "C" or "POSIX" chooses plain Name); none when the text is not a valid desktop entry.
std::optional<Entry> parse(std::string_view text, std::string_view locale);

// Whether the entry in `text` says Hidden=true: it then stands for an entry deleted, and hides one
// of the same name in a folder searched later.
bool isHidden(std::string_view text);

// Files larger than this are not desktop entries.
constexpr std::size_t largestFile = 64 * 1024;

// The entry read from `file`, none when it cannot be read or is not one: only a regular file of at
// most `largestFile` bytes whose last component is not a link is read, through ForeignFiles.
std::optional<Entry> read(const std::filesystem::path& file, std::string_view locale);

// The program an Exec line runs, its words split as the launcher splits them: the first word, or
// the word after "env" and its NAME=value assignments. None for an empty line, an open quote, or env
// with an option of its own. The path is as written: a ".." in it is for the file system to resolve.
std::optional<std::string> program(std::string_view exec);

// The locale that chooses names for messages: LC_ALL, else LC_MESSAGES, else LANG.
std::string messagesLocale();

} // namespace bytegarden::DesktopEntry
