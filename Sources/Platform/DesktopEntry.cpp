/*
 * Turns the text of a desktop entry into a name, icon and command, and finds the program that a
 * command line runs. parse() and isHidden() share mainGroupKeys(), which checks the whole text but
 * keeps only the main group's values, still escaped. parse() unescapes a value when it looks up
 * its key, so a bad escape makes that one key count as missing instead of spoiling the file.
 * read() puts its file checks in front of parse(), and program() expects a command line already
 * unescaped, as parse() leaves it in exec.
 */
#include "Platform/DesktopEntry.hpp"

#include "Platform/DesktopLaunch.hpp"
#include "Platform/ForeignFiles.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace bytegarden::DesktopEntry {

namespace {

constexpr std::string_view mainGroup = "Desktop Entry";

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedFront(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trimmedBack(std::string_view text) {
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isLocaleCharacter(char c) { return isKeyCharacter(c) || c == '_' || c == '.' || c == '@'; }

bool validGroupName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c >= 0x80 || c == '[' || c == ']') return false;
    return true;
}

// "Key" or "Key[locale]", as written before the "=".
bool validKey(std::string_view key) {
    const auto open = key.find('[');
    // Without a bracket `open` is npos, and substr then takes the whole key as the base.
    std::string_view base = key.substr(0, open);
    if (base.empty()) return false;
    for (char c : base)
        if (!isKeyCharacter(c)) return false;
    if (open == std::string_view::npos) return true;
    // The locale needs at least one character: "Name[]" has its bracket at 4 and size 6, below 7,
    // and is refused. "Name[de]" has size 8, so the 2 characters between the brackets are checked.
    if (key.back() != ']' || key.size() < open + 3) return false;
    for (char c : key.substr(open + 1, key.size() - open - 2))
        if (!isLocaleCharacter(c)) return false;
    return true;
}

// A string value with its escapes replaced; none for an unknown escape or a lone backslash.
std::optional<std::string> unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash; at the end of the value there is none to
        // step onto.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

// The Name[…] keys to try for a locale, most specific first (lang_COUNTRY@MODIFIER, lang_COUNTRY,
// lang@MODIFIER, lang); the encoding takes no part.
std::vector<std::string> localeKeys(std::string_view locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return {};
    std::string_view modifier;
    // Each cut takes the tail off what is left, so the order matters: modifier, encoding, country.
    // "sr_RS.UTF-8@latin" gives "latin", then "sr_RS", then "RS" and "sr", and so the keys
    // sr_RS@latin, sr_RS, sr@latin and sr.
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view country;
    if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        country = locale.substr(underscore + 1);
        locale = locale.substr(0, underscore);
    }
    if (locale.empty()) return {};
    const std::string lang(locale);
    std::vector<std::string> keys;
    if (!country.empty() && !modifier.empty()) keys.push_back(lang + "_" + std::string(country) + "@" + std::string(modifier));
    if (!country.empty()) keys.push_back(lang + "_" + std::string(country));
    if (!modifier.empty()) keys.push_back(lang + "@" + std::string(modifier));
    keys.push_back(lang);
    return keys;
}

// NAME=value, as env takes it.
bool isAssignment(std::string_view word) {
    const auto equals = word.find('=');
    // A word that starts with "=" has no name and is no assignment, while an empty value as in
    // "A=" is accepted.
    if (equals == 0 || equals == std::string_view::npos) return false;
    if (word.front() >= '0' && word.front() <= '9') return false;
    for (char c : word.substr(0, equals))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

using Keys = std::map<std::string, std::string, std::less<>>;

// The keys of the main group, as written; none when the text is not a valid key file.
std::optional<Keys> mainGroupKeys(std::string_view text) {
    // One pass over the lines, and the first invalid one rejects the whole text, even when it lies
    // in a group whose keys are not kept.
    Keys keys;
    std::set<std::string, std::less<>> groups;
    std::set<std::string, std::less<>> seenInGroup;
    bool inMain = false;
    bool anyGroup = false;

    while (!text.empty()) {
        const auto end = text.find('\n');
        // Only the front is trimmed here, so trailing blanks stay part of a value. A carriage
        // return is not trimmed either: a group header that ends in one fails the "]" test below.
        std::string_view line = trimmedFront(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            line = trimmedBack(line);
            if (line.size() < 2 || line.back() != ']') return std::nullopt;
            std::string_view group = line.substr(1, line.size() - 2);
            // emplace reports false for a name already present, so a group that appears twice
            // makes the text invalid.
            if (!validGroupName(group) || !groups.emplace(group).second) return std::nullopt;
            // Nothing but comments comes before the main group.
            if (!anyGroup && group != mainGroup) return std::nullopt;
            anyGroup = true;
            inMain = group == mainGroup;
            // Keys must be unique within their group only; another group may use the same key
            // again.
            seenInGroup.clear();
            continue;
        }
        const auto equals = line.find('=');
        if (!anyGroup || equals == std::string_view::npos) return std::nullopt;
        std::string_view key = trimmedBack(line.substr(0, equals));
        if (!validKey(key) || !seenInGroup.emplace(key).second) return std::nullopt;
        // Keys of other groups have passed the same checks by now and are then dropped.
        if (inMain) keys.emplace(std::string(key), std::string(trimmedFront(line.substr(equals + 1))));
    }
    if (!anyGroup) return std::nullopt;
    return keys;
}

} // namespace

std::optional<Entry> parse(std::string_view text, std::string_view locale) {
    const auto keys = mainGroupKeys(text);
    if (!keys) return std::nullopt;
    // Gives none both for a key that is absent and for a value with a bad escape; callers cannot
    // tell the two apart.
    auto value = [&](const std::string& key) -> std::optional<std::string> {
        auto found = keys->find(key);
        if (found == keys->end()) return std::nullopt;
        return unescaped(found->second);
    };
    // An empty optional compares unequal to the text, so a missing Type is refused here too.
    if (value("Type") != "Application") return std::nullopt;

    std::optional<std::string> name;
    // A localized name that is missing, badly escaped or empty passes the turn to the next, less
    // specific key. When none fits, `name` is left empty or unset and the plain Name is tried.
    for (const auto& candidate : localeKeys(locale))
        if ((name = value("Name[" + candidate + "]")) && !name->empty()) break;
    if (!name || name->empty()) name = value("Name");
    if (!name || name->empty()) return std::nullopt;

    Entry entry;
    entry.name = std::move(*name);
    entry.icon = value("Icon");
    // An empty Icon counts as no icon, whereas an empty Exec or TryExec is kept as an empty
    // string.
    if (entry.icon && entry.icon->empty()) entry.icon.reset();
    entry.exec = value("Exec");
    entry.tryExec = value("TryExec");
    return entry;
}

bool isHidden(std::string_view text) {
    const auto keys = mainGroupKeys(text);
    // Text that is not a valid key file hides nothing. The value is compared as written, so "True"
    // or "true" followed by a blank does not count.
    if (!keys) return false;
    const auto found = keys->find("Hidden");
    return found != keys->end() && found->second == "true";
}

std::optional<Entry> read(const std::filesystem::path& file, std::string_view locale) {
    auto text = ForeignFiles::read(file, largestFile, ForeignFiles::Links::refuse);
    if (!text) return std::nullopt;
    return parse(*text, locale);
}

std::optional<std::string> program(std::string_view exec) {
    // Split as the launcher that starts it splits it.
    const auto split = DesktopLaunch::words(exec);
    if (!split) return std::nullopt;
    const std::vector<std::string>& words = *split;
    std::size_t first = 0;
    // "env NAME=value … program …" runs the program after the assignments.
    if (!words.empty() && (words.front() == "env" || words.front().ends_with("/env"))) {
        // For "env LANG=C viewer %f" the index moves from 1 past the assignment to 2, and "viewer"
        // is the program.
        first = 1;
        while (first < words.size() && isAssignment(words[first])) ++first;
        // An option of env's own changes what follows; the program is not known then.
        if (first < words.size() && words[first].starts_with('-')) return std::nullopt;
    }
    // Reached with nothing left for an empty line, for "env" alone and for "env" followed only by
    // assignments; an empty quoted word names no program either.
    if (first >= words.size() || words[first].empty()) return std::nullopt;
    return words[first];
}

std::string messagesLocale() {
    // A variable that is set but empty is passed over like an unset one. With none of them filled
    // the result is empty, which makes parse() use the plain Name.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) return value;
    return {};
}

} // namespace bytegarden::DesktopEntry
