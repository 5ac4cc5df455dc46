/*
 * Pins down how a ProtectedPathPolicy turns a path into a protection reason or into no answer, and
 * which rule wins when several fit. Tables of literal paths run through protection() with /home/u
 * as the home folder, and the same policy is asked through ownPlace() and through the overload
 * that takes a scanned node, the kinds of its parent folders and an optional absolute path. The
 * built-in policy holds the path of the running executable, so the large tables work on a copy
 * without it. The last test covers how that path is derived from an executable's location.
 */
#include "Domain/ProtectedPaths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace bytegarden;
using nlohmann::json;

namespace {

using Reason = std::optional<ProtectionReason>;

// The plain auto takes a copy, so clearing the field leaves the shared default policy as it was.
// Without the clearing, a table path at or below the place where the test executable was built
// would answer ownApplication, and the results would depend on the machine.
ProtectedPathPolicy policyWithoutOwnApplication() {
    auto policy = ProtectedPathPolicy::defaultPolicy();
    policy.ownApplicationPath = std::nullopt;
    return policy;
}

// Builds a node from its path relative to the scanned folder. An empty path stands for the scanned
// folder itself, which gets the name "Scope" because it has no last piece to take one from.
FileNode node(std::string relativePath, FileKind kind) {
    // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole text becomes the name.
    // For "a/Tool.pkg" the slash is at 1 and the name starts at 2: "Tool.pkg".
    std::string name = relativePath.substr(relativePath.rfind('/') + 1);
    return FileNode(NodeID(), SnapshotID(), std::nullopt, std::nullopt, relativePath, name.empty() ? "Scope" : name, kind,
                    0, 0, std::nullopt, 0, FileNodeFlags(), std::nullopt);
}

} // namespace

TEST(ProtectionReasons, RawTextsAndCoding) {
    const char* texts[] = {"systemPath",      "applicationBundle", "ownApplication", "userLibrarySensitive",
                           "packageInterior", "outsideScope",      "unreadable",     "stale",
                           "ownData",         "trashFolder"};
    // An ASSERT, because the loop below indexes ten entries and must not run on a shorter list. A
    // new reason needs its text added in the same position.
    ASSERT_EQ(allProtectionReasons.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(toText(allProtectionReasons[i]), texts[i]);
        EXPECT_EQ(parseProtectionReason(texts[i]), allProtectionReasons[i]);
        EXPECT_EQ(json(allProtectionReasons[i]), texts[i]);
        EXPECT_EQ(json(texts[i]).get<ProtectionReason>(), allProtectionReasons[i]);
    }
    // Texts match by exact case. A mismatch gives no value when parsing, but throws when decoding
    // JSON.
    EXPECT_EQ(parseProtectionReason("Stale"), std::nullopt);
    EXPECT_THROW(json("Stale").get<ProtectionReason>(), std::exception);
}

TEST(ProtectedPathPolicies, DefaultKeepsListsAndAddsLinuxPlaces) {
    const auto& policy = ProtectedPathPolicy::defaultPolicy();
    EXPECT_EQ(policy.version, "protected-paths-0.2");
    // The vectors are compared whole, so a missing, extra or reordered prefix fails here.
    const std::vector<std::string> prefixes{"/System", "/usr",    "/bin",   "/sbin",  "/etc",          "/var",  "/private",
                                            "/Library/Apple",       "/cores", "/dev", "/Volumes/Recovery", "/boot", "/lib",
                                            "/lib32", "/lib64",     "/libx32", "/proc", "/sys",          "/run"};
    EXPECT_EQ(policy.systemPrefixes, prefixes);
    const std::vector<std::string> sensitive{"Library/Keychains", "Library/Mail",    "Library/Messages",
                                             "Library/Accounts",  "Library/Cookies", "Library/Preferences",
                                             ".ssh",              ".gnupg",          ".local/share/keyrings"};
    EXPECT_EQ(policy.userLibrarySensitive, sensitive);
    // Compares addresses: repeated calls hand out the same object, not equal copies.
    EXPECT_EQ(&ProtectedPathPolicy::defaultPolicy(), &policy);
    // The running test executable stands for the application here.
    EXPECT_EQ(policy.ownApplicationPath, ProtectedPathPolicy::runningApplicationPath());
    ASSERT_TRUE(policy.ownApplicationPath);
    // Holds even if the tests are built below a system prefix such as /usr, since the own
    // application is checked before the system places.
    EXPECT_EQ(policy.protection(*policy.ownApplicationPath, "/home/u"), ProtectionReason::ownApplication);
}

TEST(ProtectedPathPolicies, PathCheckTable) {
    const auto policy = policyWithoutOwnApplication();
    // Prefixes match whole path pieces: "/System" covers itself and "/System/Library/x" but not
    // "/Systems". For applications it is the inside of a bundle below /Applications that is kept,
    // while "/Applications/Tool.app" itself gets no reason. The sensitive entries are relative to
    // the home folder passed in, so "/home/other/.ssh" stays free when the home is /home/u.
    const std::pair<const char*, Reason> cases[] = {
        {"/System", ProtectionReason::systemPath},
        {"/System/Library/x", ProtectionReason::systemPath},
        {"/usr/local/bin/tool", ProtectionReason::systemPath},
        {"/private/etc/hosts", ProtectionReason::systemPath},
        {"/Library/Apple/x", ProtectionReason::systemPath},
        {"/Volumes/Recovery/x", ProtectionReason::systemPath},
        {"/boot/vmlinuz", ProtectionReason::systemPath},
        {"/proc", ProtectionReason::systemPath},
        {"/run/user/1000/x", ProtectionReason::systemPath},
        {"/Systems", std::nullopt},
        {"/variable", std::nullopt},
        {"/library/apple/x", std::nullopt},  // bytes compare exactly
        {"/USR/bin", std::nullopt},
        {"/Library/Application Support/x", std::nullopt},
        {"/Volumes/Data/x", std::nullopt},
        {"/Applications/Tool.app/Contents/Info.plist", ProtectionReason::applicationBundle},
        {"/Applications/Utilities/Tool.app/Contents", ProtectionReason::applicationBundle},
        {"/Applications/Tool.app", std::nullopt},
        {"/Applications/readme.txt", std::nullopt},
        {"/home/u/Applications/Tool.app/Contents", std::nullopt},
        {"/home/u/Library/Mail", ProtectionReason::userLibrarySensitive},
        {"/home/u/Library/Preferences/settings.plist", ProtectionReason::userLibrarySensitive},
        {"/home/u/.ssh", ProtectionReason::userLibrarySensitive},
        {"/home/u/.ssh/id_ed25519", ProtectionReason::userLibrarySensitive},
        {"/home/u/.gnupg/pubring.kbx", ProtectionReason::userLibrarySensitive},
        {"/home/u/.local/share/keyrings/login.keyring", ProtectionReason::userLibrarySensitive},
        {"/home/u/.local/share/Trash", std::nullopt},
        {"/home/u/.sshd", std::nullopt},
        {"/home/u/library/mail", std::nullopt},
        {"/home/u/Library/Mailbox", std::nullopt},
        {"/home/u/Library/Caches/x", std::nullopt},
        {"/home/other/.ssh", std::nullopt},
        // Standardized first: trailing "/", "/./", doubled "/" and ".." pieces.
        {"/usr/", ProtectionReason::systemPath},
        {"/./usr//local", ProtectionReason::systemPath},
        {"/home/u/Library/./Mail/", ProtectionReason::userLibrarySensitive},
        {"/home/u/Downloads/../.ssh", ProtectionReason::userLibrarySensitive},
        {"/Applications/Tool.app/./Contents/", ProtectionReason::applicationBundle},
        {"/Applications/./Tool.app/", std::nullopt},
    };
    // Each path is checked with three spellings of the same home folder, because the home is
    // standardized too: "/home//u/." must act as "/home/u". Otherwise the sensitive folders would
    // silently stop matching.
    for (auto [path, expected] : cases) {
        EXPECT_EQ(policy.protection(path, "/home/u"), expected) << path;
        EXPECT_EQ(policy.protection(path, "/home/u/"), expected) << path << " (home with trailing /)";
        EXPECT_EQ(policy.protection(path, "/home//u/."), expected) << path << " (home not standardized)";
    }
}

TEST(ProtectedPathPolicies, OwnDataAndTrashFoldersAreNeverOffered) {
    auto policy = policyWithoutOwnApplication();
    // Set on the fields directly and on purpose not in standard form: a trailing "/" here, a
    // doubled one in the next line. The paths must still match "/home/u/.local/share/Bytegarden"
    // and "/home/u/.local/share/Trash".
    policy.ownDataFolders = {"/home/u/.local/share/Bytegarden/", "/var/lib/bg/Bytegarden"};
    policy.trashFolders = {"/home/u/.local/share//Trash", "/data/u/Trash"};
    // The match runs both ways: at or below a listed folder, and at the folders that contain one.
    // "/home/u/.local/share" contains both an own data folder and a Trash, and answers ownData. A
    // volume's Trash is not listed but known by its name, which is ".Trash" or ".Trash-" followed
    // by digits: ".Trash-0" fits, while ".Trash-" and ".Trash-10a" do not.
    const std::pair<const char*, Reason> cases[] = {
        {"/home/u/.local/share/Bytegarden", ProtectionReason::ownData},
        {"/home/u/.local/share/Bytegarden/local.sqlite-wal", ProtectionReason::ownData},
        {"/home/u/.local/share/Bytegarden/../Bytegarden/", ProtectionReason::ownData},
        {"/home/u/.local/share/Bytegarden2", std::nullopt},
        {"/home/u/.local/share/bytegarden", std::nullopt}, // bytes compare exactly
        // What holds them moves them along: kept with their reason, own data first.
        {"/home/u/.local/share", ProtectionReason::ownData},
        {"/home/u/.local", ProtectionReason::ownData},
        {"/data/u", ProtectionReason::trashFolder},
        {"/data", ProtectionReason::trashFolder},
        {"/", ProtectionReason::ownData},
        {"/home/u/.local/share/Bytegarde", std::nullopt},
        {"/data/u/Tra", std::nullopt},
        {"/home/u/.local/sharing", std::nullopt},
        {"/home/u/.local/share/Trash", ProtectionReason::trashFolder},
        {"/home/u/.local/share/Trash/files/old.iso", ProtectionReason::trashFolder},
        {"/home/u/.local/share/Trashcan", std::nullopt},
        // A volume's own Trash, wherever the scan meets it.
        {"/media/u/stick/.Trash-1000", ProtectionReason::trashFolder},
        {"/media/u/stick/.Trash-0/files/x", ProtectionReason::trashFolder},
        {"/mnt/disk/.Trash", ProtectionReason::trashFolder},
        {"/mnt/disk/.Trash/1000/info/x.trashinfo", ProtectionReason::trashFolder},
        {"/mnt/disk/.Trash-", std::nullopt},
        {"/mnt/disk/.Trash-10a", std::nullopt},
        {"/mnt/disk/.Trashes", std::nullopt},
        {"/mnt/disk/my.Trash", std::nullopt},
        // Before the system places: a Trash on a volume mounted below /run is still the Trash.
        {"/run/media/u/stick/.Trash-1000", ProtectionReason::trashFolder},
        {"/run/media/u/stick/data", ProtectionReason::systemPath},
    };
    for (auto [path, expected] : cases) {
        EXPECT_EQ(policy.protection(path, "/home/u"), expected) << path;
        // ownPlace() looks at own data and Trash alone, so where protection() answers systemPath
        // it has nothing to report. For the other rows of this table the two agree.
        EXPECT_EQ(policy.ownPlace(path), expected == ProtectionReason::systemPath ? Reason() : expected) << path;
    }
    // The node overload reaches the same rules through the absolute path, so a scanned node gets
    // the reason its path would get.
    EXPECT_EQ(policy.protection(node(".local/share/Bytegarden", FileKind::directory), {FileKind::directory},
                                std::string("/home/u/.local/share/Bytegarden"), "/home/u"),
              ProtectionReason::ownData);
    // A folder another rule keeps keeps that rule's reason; the scanned folder stays itself.
    EXPECT_EQ(policy.protection("/var/lib/bg", "/home/u"), ProtectionReason::systemPath);
    // "/var/lib/bg" contains own data but lies below /var. protection() checks the system places
    // before it looks for contained folders, hence systemPath above, while ownPlace() still
    // reports the own data. Being inside a Trash is checked earlier, which is why
    // "/run/media/u/stick/.Trash-1000" answers trashFolder in the table.
    EXPECT_EQ(policy.ownPlace("/var/lib/bg"), ProtectionReason::ownData);
    // As a plain path "/" answers ownData, but as the scanned folder it is outsideScope: that
    // check comes before the path rules.
    EXPECT_EQ(policy.protection(node("", FileKind::directory), {}, std::string("/"), "/home/u"),
              ProtectionReason::outsideScope);

    // The places take part in equality and hashing; the built-in policy names none.
    EXPECT_NE(policy, policyWithoutOwnApplication());
    auto copy = policy;
    EXPECT_EQ(std::hash<ProtectedPathPolicy>{}(copy), std::hash<ProtectedPathPolicy>{}(policy));
    // The Trash list is the single difference now, so the inequality below proves that this field
    // is compared.
    copy.trashFolders.clear();
    EXPECT_NE(copy, policy);
    EXPECT_TRUE(ProtectedPathPolicy::defaultPolicy().ownDataFolders.empty());
    EXPECT_TRUE(ProtectedPathPolicy::defaultPolicy().trashFolders.empty());
}

TEST(ProtectedPathPolicies, OwnApplicationComesFirst) {
    // The constructor standardizes the own application path, so the trailing "/" is gone when the
    // field is read back.
    ProtectedPathPolicy policy("test", {"/usr"}, {"Library/Mail"}, std::string("/Applications/Bytegarden.app/"));
    EXPECT_EQ(policy.ownApplicationPath, "/Applications/Bytegarden.app");
    // Unlike other bundles, the own application is kept itself and not just its inside. The match
    // is by whole piece, so "Bytegarden.apps" is a different folder.
    const std::pair<const char*, Reason> cases[] = {
        {"/Applications/Bytegarden.app", ProtectionReason::ownApplication},
        {"/Applications/Bytegarden.app/Contents/MacOS/x", ProtectionReason::ownApplication},
        {"/Applications/Bytegarden.apps", std::nullopt},
        {"/Applications/Other.app/Contents", ProtectionReason::applicationBundle},
    };
    for (auto [path, expected] : cases) EXPECT_EQ(policy.protection(path, "/home/u"), expected) << path;

    // Both rules fit "/usr/bin/bytegarden", and the own application wins over the prefix "/usr".
    // Its neighbour in the same folder falls back to systemPath.
    ProtectedPathPolicy inUsr("test", {"/usr"}, {}, std::string("/usr/bin/bytegarden"));
    EXPECT_EQ(inUsr.protection("/usr/bin/bytegarden", "/home/u"), ProtectionReason::ownApplication);
    EXPECT_EQ(inUsr.protection("/usr/bin/other", "/home/u"), ProtectionReason::systemPath);

    ProtectedPathPolicy none("test", {}, {}, std::nullopt);
    EXPECT_EQ(none.ownApplicationPath, std::nullopt);
}

TEST(ProtectedPathPolicies, NodeCheck) {
    const auto policy = policyWithoutOwnApplication();
    // The kinds describe the folders above the node, from the scanned folder down to the direct
    // parent. For "A.bundle/x" that is the scanned directory, then the package A.bundle. The
    // scanned folder itself has none, so its list is empty.
    const std::vector<FileKind> folders{FileKind::directory, FileKind::directory};
    const std::vector<FileKind> inPackage{FileKind::directory, FileKind::package};

    // An empty relative path means the scanned folder. It answers outsideScope even at "/usr",
    // where the path rule would say systemPath, and needs no absolute path for that.
    EXPECT_EQ(policy.protection(node("", FileKind::directory), {}, std::string("/usr"), "/home/u"),
              ProtectionReason::outsideScope);
    EXPECT_EQ(policy.protection(node("", FileKind::directory), {}, std::nullopt, "/home/u"), ProtectionReason::outsideScope);
    // A package among the parents decides before the path is looked at, so "/System" does not turn
    // this into systemPath.
    EXPECT_EQ(policy.protection(node("A.bundle/x", FileKind::regular), inPackage, std::string("/System/A.bundle/x"),
                                "/home/u"),
              ProtectionReason::packageInterior);
    // The package itself is not its own interior. With plain folders above it, the path decides:
    // kept below /usr, free below /data.
    EXPECT_EQ(policy.protection(node("a/Tool.pkg", FileKind::package), folders, std::string("/usr/a/Tool.pkg"), "/home/u"),
              ProtectionReason::systemPath);
    EXPECT_EQ(policy.protection(node("a/Tool.pkg", FileKind::package), folders, std::string("/data/a/Tool.pkg"), "/home/u"),
              std::nullopt);
    // Without an absolute path the path rules have nothing to compare, so even ".ssh" gets no
    // reason. The next check gives the same node its path and gets userLibrarySensitive.
    EXPECT_EQ(policy.protection(node(".ssh", FileKind::directory), {FileKind::directory}, std::nullopt, "/home/u"),
              std::nullopt);
    EXPECT_EQ(policy.protection(node(".ssh", FileKind::directory), {FileKind::directory}, std::string("/home/u/.ssh"),
                                "/home/u"),
              ProtectionReason::userLibrarySensitive);
}

TEST(ProtectedPathPolicies, EqualityAndHashing) {
    ProtectedPathPolicy a("v", {"/a", "/b"}, {"x"}, std::nullopt);
    // The same prefixes in another order make a different policy, because the lists are compared
    // in order.
    ProtectedPathPolicy b("v", {"/b", "/a"}, {"x"}, std::nullopt);
    EXPECT_NE(a, b);
    ProtectedPathPolicy c("v", {"/a", "/b"}, {"x"}, std::string("/opt/app/"));
    EXPECT_NE(a, c);
    EXPECT_EQ(c, ProtectedPathPolicy("v", {"/a", "/b"}, {"x"}, std::string("/opt/app")));
    // Equal policies must hash alike. "/opt/app/" and "/opt//app" are both stored as "/opt/app",
    // so the spelling given to the constructor does not reach the hash.
    EXPECT_EQ(std::hash<ProtectedPathPolicy>{}(c),
              std::hash<ProtectedPathPolicy>{}(ProtectedPathPolicy("v", {"/a", "/b"}, {"x"}, std::string("/opt//app"))));
}

TEST(RunningApplication, BundleFolderOrTheExecutable) {
    EXPECT_EQ(applicationPathForExecutable("/opt/Bytegarden.app/bin/bytegarden"), "/opt/Bytegarden.app");
    // With nested bundles the one nearest to the executable is taken, so "/opt/A.app" is passed
    // over.
    EXPECT_EQ(applicationPathForExecutable("/opt/A.app/B.app/bin/x"), "/opt/A.app/B.app");
    EXPECT_EQ(applicationPathForExecutable("/opt/Bytegarden.APP/bin/bytegarden"), "/opt/Bytegarden.APP/bin/bytegarden");
    EXPECT_EQ(applicationPathForExecutable("/usr/bin/bytegarden"), "/usr/bin/bytegarden");
    // A piece that is just ".app" has nothing before the ending and does not count as a bundle. As
    // with "/usr/bin/bytegarden", the executable's own path is the answer.
    EXPECT_EQ(applicationPathForExecutable("/opt/.app/x"), "/opt/.app/x");

    // The real value depends on where the tests were built, so the checks ask just that it is
    // absolute and names something that exists.
    auto running = ProtectedPathPolicy::runningApplicationPath();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->front(), '/');
    EXPECT_EQ(::access(running->c_str(), F_OK), 0);
}
