#pragma once
// The command line's options, read before the toolkit starts: the help and the version are printed
// without a display (over ssh, in a script), and a wrong option is refused before anything opens.
// The folder arguments are read later, by BytegardenApp::commandLineItems.
#include <string>
#include <vector>

namespace bytegarden::CommandLine {

enum class Request { run, help, helpAll, version, wrongOption };

struct Reading {
    Request request = Request::run;
    // The argument refused, for wrongOption.
    std::string option;
};

// `arguments` are those after the program's name, as given. A wrong option anywhere decides, else
// the first option of ours; the toolkit's own options (-platform NAME, -style=NAME, …) are left to
// it, and everything after "--" is a folder.
Reading read(const std::vector<std::string>& arguments);

// Prints what a request other than run asks for and gives the exit status: the help and the
// version on standard output with 0, a wrong option with the usage on standard error with 2.
int answer(const Reading& reading);

// The usage line, the description, the options and the argument; with the toolkit's options too.
std::string helpText(bool withToolkitOptions = false);

} // namespace bytegarden::CommandLine
