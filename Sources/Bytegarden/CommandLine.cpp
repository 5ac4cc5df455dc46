/*
 * Sorts the arguments into our options, the toolkit's options and folders, and prints the answers
 * that need no window. Two constant tables drive it: read() looks each dashed argument up in ours
 * first and then in the toolkit's, and helpText() lists both, so an entry added to a table is
 * accepted and documented at once. read() only decides and answer() only prints; the Reading
 * passed between them carries the request and, for a refused argument, its text.
 */
#include "Bytegarden/CommandLine.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Domain/PathPolicy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace bytegarden::CommandLine {

namespace {

// The one list of our options: reading and the help both come from it.
struct Option {
    // An option with fewer than three spellings leaves the remaining places empty; joined() skips
    // those.
    std::array<std::string_view, 3> names;
    Request request;
    std::string_view description;
};

constexpr std::array<Option, 3> options{{
    {{"-?", "-h", "--help"}, Request::help, "Shows this help and exits."},
    {{"-v", "--version"}, Request::version, "Shows the version and exits."},
    {{"--help-all"}, Request::helpAll, "Shows this help with the toolkit's options and exits."},
}};

// The toolkit's standard options, which it takes off the command line itself as it starts; those
// with a value take it as the next argument or after "=".
struct ToolkitOption {
    std::string_view name;
    // Empty for an option that takes no value, so read() does not skip the argument after it.
    std::string_view value;
};

constexpr std::array<ToolkitOption, 14> toolkitOptions{{
    {"platform", "NAME"},
    {"platformpluginpath", "FOLDER"},
    {"platformtheme", "NAME"},
    {"plugin", "NAME"},
    {"display", "DISPLAY"},
    {"geometry", "GEOMETRY"},
    {"qwindowgeometry", "GEOMETRY"},
    {"qwindowicon", "FILE"},
    {"qwindowtitle", "TITLE"},
    {"session", "ID"},
    {"style", "STYLE"},
    {"stylesheet", "FILE"},
    {"reverse", ""},
    {"widgetcount", ""},
}};

// Matches the whole argument, so "--version=1" is not ours. An empty argument would match an
// unused name place; read() passes none shorter than two characters.
const Option* ourOption(std::string_view argument) {
    for (const Option& option : options)
        if (std::find(option.names.begin(), option.names.end(), argument) != option.names.end()) return &option;
    return nullptr;
}

// The toolkit's option that `argument` names, with one dash or two, its value after "=" or not.
const ToolkitOption* toolkitOption(std::string_view argument, bool& valueIncluded) {
    // The argument must start with a dash. "--style=NAME" and "-style=NAME" both become
    // "style=NAME", then the name "style" with valueIncluded true; without "=", substr() keeps the
    // whole text.
    argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
    const auto equals = argument.find('=');
    valueIncluded = equals != std::string_view::npos;
    const std::string_view name = argument.substr(0, equals);
    for (const ToolkitOption& option : toolkitOptions)
        if (option.name == name) return &option;
    return nullptr;
}

std::string joined(const std::array<std::string_view, 3>& names) {
    std::string text;
    for (std::string_view name : names) {
        if (name.empty()) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// "  label  text" lines, the texts starting `width` characters after the indent.
std::string table(const Rows& rows, std::size_t width) {
    std::string text;
    for (const auto& [label, description] : rows)
        text += "  " + label + std::string(width - label.size() + 2, ' ') + description + "\n";
    return text;
}

} // namespace

Reading read(const std::vector<std::string>& arguments) {
    Reading reading;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--") break;
        // "-" alone is a name, as for most programs.
        if (argument.size() < 2 || argument.front() != '-') continue;
        if (const Option* option = ourOption(argument)) {
            // The first request stays, so "-v -h" shows the version; the loop still goes on,
            // because a wrong option further along must be found.
            if (reading.request == Request::run) reading.request = option->request;
            continue;
        }
        bool valueIncluded = false;
        if (const ToolkitOption* option = toolkitOption(argument, valueIncluded)) {
            // The next argument is the value even if it looks like an option: in "-style -v" the
            // "-v" is not read as ours. With no argument left, the index passes the end and the
            // loop stops.
            if (!option->value.empty() && !valueIncluded) ++index;
            continue;
        }
        // A wrong option wins over any other: nothing runs on a command line that was mistyped.
        return {Request::wrongOption, argument};
    }
    return reading;
}

std::string helpText(bool withToolkitOptions) {
    std::string text = "Usage: bytegarden [options] [folder]\n"
                       "Shows what uses disk space and helps free it safely.\n\nOptions:\n";
    Rows rows;
    for (const Option& option : options) rows.emplace_back(joined(option.names), option.description);
    // Added by hand because read() handles "--" before any table lookup.
    rows.emplace_back("--", "Ends the options: every argument after it is a folder.");
    const Rows arguments{{"folder", "A folder or volume to scan: a path, or a local file URL such as"},
                         {"", "file:///home/me/Downloads."}};
    // Measured over the options alone, whose labels are longer than "folder", and used for both
    // tables so their texts line up: "-?, -h, --help" has 14 characters, so "folder" is followed
    // by 10 spaces.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    text += table(rows, width) + "\nArguments:\n" + table(arguments, width);
    if (withToolkitOptions) {
        text += "\nOptions the toolkit takes (with one dash or two):\n";
        std::string line;
        for (const ToolkitOption& option : toolkitOptions) {
            std::string item = "-" + std::string(option.name);
            if (!option.value.empty()) item += " " + std::string(option.value);
            // Wraps before a line would pass 78 characters, counting the two spaces before the
            // item. An item on an empty line is never wrapped, so no blank line comes out.
            if (!line.empty() && line.size() + item.size() + 2 > 78) {
                text += line + "\n";
                line.clear();
            }
            line += "  " + item;
        }
        // The loop writes a line only when the next item does not fit, so the last one is still
        // pending here.
        text += line + "\n";
    }
    return text;
}

int answer(const Reading& reading) {
    switch (reading.request) {
    case Request::run:
        return 0;
    case Request::help:
    case Request::helpAll:
        std::fputs(helpText(reading.request == Request::helpAll).c_str(), stdout);
        return 0;
    case Request::version:
        std::printf("Bytegarden %s\n", AppServices::appVersion);
        return 0;
    case Request::wrongOption:
        std::fprintf(stderr, "Bytegarden: unknown option %s\n\n%s", PathPolicy::displaySafe(reading.option).c_str(),
                     helpText().c_str());
        return 2;
    }
    return 2;
}

} // namespace bytegarden::CommandLine
