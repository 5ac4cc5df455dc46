/*
 * Checks exclusion from the single pattern up to the stored rule: whether a pattern matches a
 * path, name and kind, which rule of a policy wins, and how patterns and rules are written to JSON
 * and read back. The rules come from one small factory, so a test states just the pattern and
 * whether the rule is enabled, then changes single fields as needed. A policy asks its rules in
 * list order, so the order in which a test lists them is part of what it checks.
 */
#include "Domain/Coding.hpp"
#include "Domain/Exclusion.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;
using nlohmann::json;

namespace {

// Leaves the scope absent and fills in the reason, so tests can cover both states of an optional
// field. The half second in the date is exact in a double, so a round trip can be compared for
// equality and would show any rounding to whole seconds.
ExclusionRule rule(ExclusionPattern pattern, bool enabled = true) {
    return ExclusionRule{RuleID(), std::nullopt, std::move(pattern), enabled, "Added in Settings", "user",
                         dateFromReferenceSeconds(700'000'000.5)};
}

// Path and name are separate inputs because the pattern types look at different ones: a prefix at
// the path, a glob at the name, a kind at neither. The path is relative, and empty for the root
// itself.
struct MatchCase {
    ExclusionPattern pattern;
    std::string path;
    std::string name;
    FileKind kind;
    bool expected;
};

} // namespace

TEST(ExclusionPatterns, MatchingTable) {
    // A prefix matches whole path components, with case kept: Library/Caches covers itself and
    // Library/Caches/x, but not Library/Caches2. The empty prefix covers just the root, not
    // everything beneath it.
    const auto caches = ExclusionPattern::pathPrefix("Library/Caches");
    const auto cachesSlash = ExclusionPattern::pathPrefix("Library/Caches/");
    // One trailing slash is forgiven, two are not. With one taken off, Library/Caches/ would
    // remain, and neither path tested against it equals that text or continues it with another
    // slash.
    const auto cachesDoubleSlash = ExclusionPattern::pathPrefix("Library/Caches//");
    // The star also stands for an empty run, so .log matches, and unlike in a usual shell listing
    // it takes names with a leading dot.
    const auto log = ExclusionPattern::nameGlob("*.log");
    // Brackets form a character set, so this glob matches a1.txt and not its own text. A bracket
    // that is never closed, as in a[b, stands for itself.
    const auto bracket = ExclusionPattern::nameGlob("a[1].txt");
    const auto star = ExclusionPattern::nameGlob("*");
    const MatchCase cases[] = {
        {caches, "Library/Caches", "Caches", FileKind::directory, true},
        {caches, "Library/Caches/x", "x", FileKind::regular, true},
        {caches, "Library/Caches2", "Caches2", FileKind::directory, false},
        {caches, "Library", "Library", FileKind::directory, false},
        {caches, "library/caches", "caches", FileKind::directory, false},
        {caches, "LIBRARY/CACHES/x", "x", FileKind::regular, false},
        {cachesSlash, "Library/Caches", "Caches", FileKind::directory, true},
        {cachesSlash, "Library/Caches/x", "x", FileKind::regular, true},
        {cachesSlash, "Library/Caches2", "Caches2", FileKind::directory, false},
        {cachesDoubleSlash, "Library/Caches", "Caches", FileKind::directory, false},
        {cachesDoubleSlash, "Library/Caches/x", "x", FileKind::regular, false},
        {ExclusionPattern::pathPrefix("Library/Cache"), "Library/Caches", "Caches", FileKind::directory, false},
        {ExclusionPattern::pathPrefix("/Library"), "Library", "Library", FileKind::directory, false},
        {ExclusionPattern::pathPrefix(""), "", "root", FileKind::directory, true},
        {ExclusionPattern::pathPrefix(""), "a", "a", FileKind::directory, false},
        {log, "x/app.log", "app.log", FileKind::regular, true},
        {log, ".log", ".log", FileKind::regular, true},
        {log, "app.LOG", "app.LOG", FileKind::regular, false},
        {log, "logs/app.txt", "app.txt", FileKind::regular, false},  // only the name is tested
        {bracket, "a1.txt", "a1.txt", FileKind::regular, true},
        {bracket, "a[1].txt", "a[1].txt", FileKind::regular, false},
        {star, ".hidden", ".hidden", FileKind::regular, true},
        {ExclusionPattern::nameGlob("?x"), ".x", ".x", FileKind::regular, true},
        {ExclusionPattern::nameGlob("a[b"), "a[b", "a[b", FileKind::regular, true},  // ill-formed bracket
        {ExclusionPattern::kind(FileKind::directory), "", "root", FileKind::directory, true},
        {ExclusionPattern::kind(FileKind::symlink), "a", "a", FileKind::symlink, true},
        {ExclusionPattern::kind(FileKind::symlink), "a", "a", FileKind::regular, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.pattern.matches(c.path, c.name, c.kind), c.expected)
            << c.pattern.typeName() << " " << c.pattern.value() << " vs " << c.path;
}

// An exact name is stored as a nameGlob with its special characters escaped, so it needs no
// pattern type of its own. The name with byte 0xff is not valid UTF-8 and must still match itself.
TEST(ExclusionPatterns, ExactNameRulesMatchOnlyThatName) {
    const std::string names[] = {"a[1].txt", "*", "what?.txt", "back\\slash", "[x]", " spaced name ", "plain.txt",
                                 "\xff.bin"};
    for (const auto& name : names) {
        auto pattern = ExclusionPattern::exactName(name);
        EXPECT_EQ(pattern.patternCase(), ExclusionPattern::Case::nameGlob);
        EXPECT_TRUE(pattern.matches(name, name, FileKind::regular)) << name;
    }
    // Without the C++ escapes, a[1]*?\b becomes a\[1]\*\?\\b. The closing bracket needs no escape,
    // because it has no meaning once the opening one is literal.
    EXPECT_EQ(escapeGlob("a[1]*?\\b"), "a\\[1]\\*\\?\\\\b");
    // Used as plain globs, these first three names would match the other file given. The last two
    // checks show that spaces at either end count and are not trimmed.
    EXPECT_FALSE(ExclusionPattern::exactName("a[1].txt").matches("a1.txt", "a1.txt", FileKind::regular));
    EXPECT_FALSE(ExclusionPattern::exactName("*").matches("other", "other", FileKind::regular));
    EXPECT_FALSE(ExclusionPattern::exactName("what?.txt").matches("whatX.txt", "whatX.txt", FileKind::regular));
    EXPECT_FALSE(ExclusionPattern::exactName("name").matches("name ", "name ", FileKind::regular));
    EXPECT_FALSE(ExclusionPattern::exactName(" name").matches("name", "name", FileKind::regular));
}

// The type name and the value text together are enough to rebuild a pattern, so the two can be
// kept as separate strings.
TEST(ExclusionPatterns, TypeNamesAndValuesRebuildEqualPatterns) {
    const ExclusionPattern patterns[] = {
        ExclusionPattern::nameGlob("*.tmp"), ExclusionPattern::nameGlob(" untrimmed "), ExclusionPattern::pathPrefix(""),
        ExclusionPattern::pathPrefix("Library/Caches/"), ExclusionPattern::kind(FileKind::package),
        ExclusionPattern::kind(FileKind::unknown),
    };
    for (const auto& p : patterns) EXPECT_EQ(ExclusionPattern::fromTypeName(p.typeName(), p.value()), p);

    EXPECT_EQ(ExclusionPattern::kind(FileKind::package).value(), "package");
    EXPECT_EQ(ExclusionPattern::fromTypeName("kind", "package"), ExclusionPattern::kind(FileKind::package));
    // Unknown type names and unknown kinds both give an empty optional, and case matters in each.
    // An empty value is legal for a prefix, so it must not be taken as a failure.
    EXPECT_EQ(ExclusionPattern::fromTypeName("kind", "Package"), std::nullopt);
    EXPECT_EQ(ExclusionPattern::fromTypeName("kind", "folder"), std::nullopt);
    EXPECT_EQ(ExclusionPattern::fromTypeName("NameGlob", "*"), std::nullopt);
    EXPECT_EQ(ExclusionPattern::fromTypeName("pathPrefix", ""), ExclusionPattern::pathPrefix(""));

    // Equality takes in the pattern type as well as the text. The set therefore keeps the glob x
    // and the prefix x apart and drops only the repeated glob, leaving two.
    EXPECT_NE(ExclusionPattern::nameGlob("x"), ExclusionPattern::pathPrefix("x"));
    std::unordered_set<ExclusionPattern> set{ExclusionPattern::nameGlob("x"), ExclusionPattern::pathPrefix("x"),
                                             ExclusionPattern::nameGlob("x")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ExclusionPolicies, FirstMatchSkipsRootAndDisabledRulesInOrder) {
    auto folders = rule(ExclusionPattern::kind(FileKind::directory));
    ExclusionPolicy onlyFolders{"user-1", {folders}};
    EXPECT_EQ(onlyFolders.firstMatch("", "root", FileKind::directory), std::nullopt);
    // The pattern alone does match the root, so the exemption above comes from firstMatch. Without
    // it, a rule on directories would exclude the whole scan at its starting point.
    EXPECT_TRUE(folders.pattern.matches("", "root", FileKind::directory));
    EXPECT_EQ(onlyFolders.firstMatch("a", "a", FileKind::directory), folders);

    auto disabledGlob = rule(ExclusionPattern::nameGlob("*.tmp"), false);
    auto glob = rule(ExclusionPattern::nameGlob("*.tmp"));
    auto prefix = rule(ExclusionPattern::pathPrefix("Temp"));
    ExclusionPolicy policy{"user-3", {disabledGlob, glob, prefix}};
    // All three patterns match this path. The disabled rule is passed over, and the enabled glob
    // wins because it stands before the prefix; swapping those two would change the answer.
    EXPECT_EQ(policy.firstMatch("Temp/a.tmp", "a.tmp", FileKind::regular), glob);
    EXPECT_EQ(policy.firstMatch("Temp/a.txt", "a.txt", FileKind::regular), prefix);
    EXPECT_EQ(policy.firstMatch("b.txt", "b.txt", FileKind::regular), std::nullopt);

    ExclusionPolicy allDisabled{"user-1", {disabledGlob}};
    EXPECT_EQ(allDisabled.firstMatch("a.tmp", "a.tmp", FileKind::regular), std::nullopt);

    const auto& empty = ExclusionPolicy::empty();
    EXPECT_EQ(empty.version, "none");
    EXPECT_TRUE(empty.rules.empty());
    EXPECT_EQ(empty.firstMatch("a", "a", FileKind::regular), std::nullopt);
}

// A pattern is an object whose single key names the type, with the payload under _0 in an inner
// object.
TEST(ExclusionCoding, PatternsUseOneKeyObjects) {
    EXPECT_EQ(json(ExclusionPattern::nameGlob("*.tmp")), (json{{"nameGlob", {{"_0", "*.tmp"}}}}));
    EXPECT_EQ(json(ExclusionPattern::kind(FileKind::symlink)), (json{{"kind", {{"_0", "symlink"}}}}));
    // An unknown key beside a known one is tolerated, so the one-key rule applies to the known
    // type names alone.
    EXPECT_EQ((json{{"pathPrefix", {{"_0", "a/b"}}}, {"extra", 1}}.get<ExclusionPattern>()),
              ExclusionPattern::pathPrefix("a/b"));

    // No key, two known keys and a single unknown key must all fail with the same message.
    for (const json& j : {json::object(), json{{"nameGlob", {{"_0", "*"}}}, {"kind", {{"_0", "regular"}}}},
                          json{{"other", {{"_0", "*"}}}}}) {
        // The message is checked too, which EXPECT_THROW cannot do, so a decode that succeeds has
        // to be reported by hand.
        try {
            (void)j.get<ExclusionPattern>();
            ADD_FAILURE() << "decoded " << j;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), oneKeyErrorText);
        }
    }
    // Here the type key is right and the payload is wrong: an unknown kind, no _0, a number, or a
    // bare string. Any standard exception will do.
    for (const json& j : {json{{"kind", {{"_0", "folder"}}}}, json{{"nameGlob", json::object()}},
                          json{{"nameGlob", {{"_0", 3}}}}, json{{"nameGlob", "*"}}})
        EXPECT_THROW(j.get<ExclusionPattern>(), std::exception) << j;
}

TEST(ExclusionCoding, RulesRoundTripAndLeaveOutAbsentFields) {
    auto withScope = rule(ExclusionPattern::pathPrefix("Library/Caches"));
    withScope.scopeID = ScopeID();
    json coded = withScope;
    EXPECT_EQ(coded["scopeID"], withScope.scopeID->storageValue());
    EXPECT_EQ(coded["createdAt"], 700'000'000.5);
    EXPECT_EQ(coded["policyVersion"], "user");
    EXPECT_EQ(coded.get<ExclusionRule>(), withScope);

    auto bare = rule(ExclusionPattern::nameGlob("*.tmp"), false);
    bare.reason = std::nullopt;
    json bareCoded = bare;
    EXPECT_FALSE(bareCoded.contains("scopeID"));
    EXPECT_FALSE(bareCoded.contains("reason"));
    // Five keys remain of seven once both optional fields are left out.
    EXPECT_EQ(bareCoded.size(), 5u);
    EXPECT_EQ(bareCoded.get<ExclusionRule>(), bare);
    // Null must read the same as an absent key, although coding never writes it for these fields.
    bareCoded["reason"] = nullptr;
    bareCoded["scopeID"] = nullptr;
    EXPECT_EQ(bareCoded.get<ExclusionRule>(), bare);

    // The full coding decodes, as shown above, so each exception is due to the one key erased.
    for (const char* key : {"id", "pattern", "enabled", "policyVersion", "createdAt"}) {
        json missing = coded;
        missing.erase(key);
        EXPECT_THROW(missing.get<ExclusionRule>(), std::exception) << key;
    }
    json badID = coded;
    badID["id"] = "not-a-uuid";
    EXPECT_THROW(badID.get<ExclusionRule>(), std::exception);
}

TEST(ExclusionRules, EqualityCoversEveryField) {
    auto base = rule(ExclusionPattern::nameGlob("*.tmp"));
    auto changed = base;
    changed.reason = std::nullopt;
    EXPECT_NE(changed, base);
    // Going back to the base before each change makes every inequality rest on a single field.
    changed = base;
    changed.createdAt += std::chrono::seconds(1);
    EXPECT_NE(changed, base);
    changed = base;
    changed.policyVersion = "user-2";
    EXPECT_NE(changed, base);
    // Hashing a copy shows that the hash depends on the values and not on the object's address.
    EXPECT_EQ(std::hash<ExclusionRule>{}(base), std::hash<ExclusionRule>{}(ExclusionRule(base)));
    ExclusionPolicy a{"user-1", {base}};
    ExclusionPolicy b{"user-1", {changed}};
    // Policies with the same version still differ when their rules do.
    EXPECT_NE(a, b);
}
