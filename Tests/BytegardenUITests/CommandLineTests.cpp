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

// Runs the application once for each list of arguments, all at once, in a session that has no
// display: no DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM (the test's own offscreen platform
// is not passed on).
std::vector<Ended> runWithoutDisplay(const TempFolder& work, const std::vector<std::vector<std::string>>& runs) {
    auto environment = sessionEnvironment(work.path());
    environment.push_back("PATH=/usr/bin:/bin");
    std::vector<Ended> ended(runs.size());
    std::vector<pid_t> launches(runs.size(), -1);
    const auto file = [&](std::size_t run, const char* kind) {
        return work.path() / (std::to_string(run) + kind);
    };
    for (std::size_t run = 0; run < runs.size(); ++run) {
        std::vector<std::string> command{application};
        command.insert(command.end(), runs[run].begin(), runs[run].end());
        const int output = ::open(file(run, ".out").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        const int errors = ::open(file(run, ".err").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (output >= 0 && errors >= 0) launches[run] = spawn(command, environment, errors, output);
        if (output >= 0) ::close(output);
        if (errors >= 0) ::close(errors);
    }
    for (std::size_t run = 0; run < runs.size(); ++run) {
        if (launches[run] <= 0) continue;
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(launches[run], &status, WNOHANG) == launches[run]; }, 60s)) {
            ::kill(launches[run], SIGKILL);
            ::waitpid(launches[run], &status, 0);
        }
        ended[run] = {status, contents(file(run, ".out")), contents(file(run, ".err"))};
    }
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
        {{"--help"}, 0, "Usage: bytegarden [options] [folder]\n", false, ""},
        {{"-?"}, 0, "Usage: bytegarden [options] [folder]\n", false, ""},
        {{"--help-all"}, 0, "Usage: bytegarden [options] [folder]\n", false, ""},
        // A folder beside it, and the toolkit's own options with their values, are no reason to refuse.
        {{"-platform", "xcb", "-style=Fusion", "/some/folder", "--reverse", "--version"}, 0, version, true, ""},
        {{"--bogus"}, 2, "", true, "Bytegarden: unknown option --bogus\n\nUsage: bytegarden [options] [folder]\n"},
        {{"-x", "/some/folder"}, 2, "", true, "Bytegarden: unknown option -x\n\nUsage: bytegarden [options] [folder]\n"},
        // A mistyped option is not run past, whatever else is asked.
        {{"--help", "--versoin"}, 2, "", true, "Bytegarden: unknown option --versoin\n\nUsage: bytegarden"},
    };
    std::vector<std::vector<std::string>> runs;
    for (const Case& expected : cases) runs.push_back(expected.arguments);
    const std::vector<Ended> results = runWithoutDisplay(work, runs);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& expected = cases[index];
        const Ended& ended = results[index];
        std::string named;
        for (const auto& argument : expected.arguments) named += " " + argument;
        SCOPED_TRACE("Bytegarden" + named);
        EXPECT_TRUE(WIFEXITED(ended.status)) << "wait status " << ended.status << "; standard error: " << ended.errors;
        EXPECT_EQ(WEXITSTATUS(ended.status), expected.exitStatus) << ended.errors;
        if (expected.outputExact) EXPECT_EQ(ended.output, expected.output);
        else EXPECT_TRUE(ended.output.starts_with(expected.output)) << ended.output;
        if (expected.exitStatus == 0) {
            EXPECT_EQ(ended.errors, "");
        } else {
            EXPECT_TRUE(ended.errors.starts_with(expected.errors)) << ended.errors;
        }
    }

    // The help names every option that is read, and the folder with its URL form; the toolkit's
    // options come with --help-all only.
    const auto outputOf = [&](const std::string& option) {
        for (std::size_t index = 0; index < std::size(cases); ++index)
            if (cases[index].arguments == std::vector<std::string>{option}) return results[index].output;
        return std::string();
    };
    const std::string help = outputOf("--help");
    const std::string all = outputOf("--help-all");
    for (const char* part : {"-h, --help", "-v, --version", "--help-all", "folder", "file:///home/me/Downloads"})
        EXPECT_NE(help.find(part), std::string::npos) << part << " in:\n" << help;
    EXPECT_EQ(help.find("-platform"), std::string::npos) << help;
    EXPECT_TRUE(all.starts_with(help)) << all;
    for (const char* part : {"-platform NAME", "-style STYLE", "-reverse"})
        EXPECT_NE(all.find(part), std::string::npos) << part << " in:\n" << all;
}
