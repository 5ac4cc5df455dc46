#include "Platform/FileNames.hpp"

#include "Domain/PathPolicy.hpp"

#include <gtest/gtest.h>

namespace bytegarden {
namespace {

struct NameCase {
    const char* name;
    const char* type;
};

TEST(FileNamesTests, ASharedLibrarysVersionSuffixIsNotItsType) {
    const NameCase cases[] = {
        {"libfoo.so.13", "so"},
        {"libbar.so.1.2.3", "so"},
        {"ld-linux-x86-64.so.2", "so"},
        {"libstdc++.so.6.0.30", "so"},
        {"LIBQT.SO.6", "so"},
        {"libfoo.so", "so"},
        // Anything but whole numbers after ".so" keeps the general rule.
        {"libfoo.so.13.debug", "debug"},
        {"notes.so.txt", "txt"},
        {"libfoo.so.1a", "1a"},
        {"libfoo.so..1", "1"},
        {"archive.tar.gz", "gz"},
        {"release.1.2", "2"},
        {".so.1", "1"},
        {"so.1", "1"},
        {"README", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::fileExtension(c.name), c.type) << c.name;
}

TEST(FileNamesTests, TheGeneralRuleKeepsItsOwnAnswer) {
    // The Linux rule stands beside the general one, which still reads the last suffix.
    EXPECT_EQ(PathPolicy::fileExtension("libfoo.so.13"), "13");
}

} // namespace
} // namespace bytegarden
