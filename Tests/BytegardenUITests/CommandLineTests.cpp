// The command line as a script or a terminal over ssh uses it: with no display at all, the help and
// the version are printed and the program ends, and a mistyped option is refused with the usage.
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

namespace {

struct Ended {
    int status = -1;
    std::string output;
    std::string errors;
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the application with `arguments` in a session that has no display: no DISPLAY, no
// WAYLAND_DISPLAY and no QT_QPA_PLATFORM (the test's own offscreen platform is not passed on).
Ended runWithoutDisplay(const TempFolder& work, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{application};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto environment = sessionEnvironment(work.path());
    environment.push_back("PATH=/usr/bin:/bin");
    const auto outputFile = work.path() / "output.txt";
    const auto errorsFile = work.path() / "errors.txt";
    const int output = ::open(outputFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    const int errors = ::open(errorsFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    Ended ended;
    if (output < 0 || errors < 0) return ended;
    const pid_t launch = spawn(command, environment, errors, output);
    ::close(output);
    ::close(errors);
    if (launch <= 0) return ended;
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(launch, &status, WNOHANG) == launch; }, 60s)) {
        ::kill(launch, SIGKILL);
        ::waitpid(launch, &status, 0);
    }
    ended.status = status;
    ended.output = contents(outputFile);
    ended.errors = contents(errorsFile);
    return ended;
}

} // namespace

TEST(CommandLineTests, WithoutADisplayTheHelpAndTheVersionArePrintedAndAWrongOptionIsRefused) {
    if (!application) GTEST_SKIP() << "the application is not built";
    TempFolder work;
    const std::string version = std::string("Bytegarden ") + AppServices::appVersion + "\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        // What standard output holds exactly, or starts with; what standard error holds.
        std::string output;
        bool outputExact;
        std::string errors;
    };
    const Case cases[] = {
        {{"--version"}, 0, version, true, ""},
        {{"-v"}, 0, version, true, ""},
        {{"--help"}, 0, "Usage: Bytegarden [options] [folder]\n", false, ""},
        {{"-h"}, 0, "Usage: Bytegarden [options] [folder]\n", false, ""},
        {{"-?"}, 0, "Usage: Bytegarden [options] [folder]\n", false, ""},
        {{"--help-all"}, 0, "Usage: Bytegarden [options] [folder]\n", false, ""},
        // A folder beside it, and the toolkit's own options with their values, are no reason to refuse.
        {{"/some/folder", "--version"}, 0, version, true, ""},
        {{"-platform", "xcb", "-style=Fusion", "--reverse", "--version"}, 0, version, true, ""},
        {{"--bogus"}, 2, "", true, "Bytegarden: unknown option --bogus\n\nUsage: Bytegarden [options] [folder]\n"},
        {{"-x", "/some/folder"}, 2, "", true, "Bytegarden: unknown option -x\n\nUsage: Bytegarden [options] [folder]\n"},
        // A mistyped option is not run past, whatever else is asked.
        {{"--help", "--versoin"}, 2, "", true, "Bytegarden: unknown option --versoin\n\nUsage: Bytegarden"},
    };
    for (const Case& expected : cases) {
        std::string named;
        for (const auto& argument : expected.arguments) named += " " + argument;
        SCOPED_TRACE("Bytegarden" + named);
        const Ended ended = runWithoutDisplay(work, expected.arguments);
        ASSERT_TRUE(WIFEXITED(ended.status)) << "wait status " << ended.status << "; standard error: " << ended.errors;
        EXPECT_EQ(WEXITSTATUS(ended.status), expected.exitStatus) << ended.errors;
        if (expected.outputExact) EXPECT_EQ(ended.output, expected.output);
        else EXPECT_TRUE(ended.output.starts_with(expected.output)) << ended.output;
        if (expected.exitStatus == 0) {
            EXPECT_EQ(ended.errors, "");
        } else {
            EXPECT_TRUE(ended.errors.starts_with(expected.errors)) << ended.errors;
        }
    }
}

// The help names every option that is read, and the folder argument with its URL form.
TEST(CommandLineTests, TheHelpNamesTheOptionsAndTheFolder) {
    if (!application) GTEST_SKIP() << "the application is not built";
    TempFolder work;
    const Ended help = runWithoutDisplay(work, {"--help"});
    for (const char* part : {"-h, --help", "-v, --version", "--help-all", "folder", "file:///home/me/Downloads"})
        EXPECT_NE(help.output.find(part), std::string::npos) << part << " in:\n" << help.output;
    EXPECT_EQ(help.output.find("-platform"), std::string::npos) << "the toolkit's options come with --help-all only";
    const Ended all = runWithoutDisplay(work, {"--help-all"});
    EXPECT_TRUE(all.output.starts_with(help.output));
    for (const char* part : {"-platform NAME", "-style STYLE", "-reverse"})
        EXPECT_NE(all.output.find(part), std::string::npos) << part << " in:\n" << all.output;
}
