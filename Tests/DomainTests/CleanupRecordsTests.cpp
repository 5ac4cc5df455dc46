/*
 * Checks how cleanup plans, actions, results and receipts turn into JSON and back, and when two of
 * them count as equal. Most tests encode a value, look at the keys that matter, decode it and
 * compare it with the original; then they damage a copy of the JSON and expect decoding to throw.
 * Absent optional fields are left out of the output, while empty lists are written as empty
 * arrays. The helpers at the top build dates and a sample action and turn a decoding error into
 * text.
 */
#include "Domain/CleanupRecords.hpp"
#include "Domain/Coding.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;
using nlohmann::json;

namespace {

// The tests pass whole numbers or binary fractions such as .125, .25 and .5, which a double holds
// exactly, so dates can be compared with == after a round trip.
Date at(double referenceSeconds) { return dateFromReferenceSeconds(referenceSeconds); }

CleanupAction action(CleanupResult result) {
    return CleanupAction{ActionID(), PlanID(), NodeID(), CleanupOperation::trash, std::move(result),
                         FileIdentity{"66306:1234", FileKind::regular, 4096, at(700'000'000.125)}, std::nullopt,
                         at(800'000'000.5)};
}

// Returns the exception's message so that it can be compared directly. If decoding succeeds, the
// marker text makes the comparison fail with a readable value.
std::string errorText(const json& j) {
    try {
        (void)j.get<CleanupResult>();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(decoded)";
}

} // namespace

TEST(CleanupOperations, RawText) {
    EXPECT_EQ(toText(CleanupOperation::trash), "trash");
    EXPECT_EQ(parseCleanupOperation("trash"), CleanupOperation::trash);
    // Raw text is case-sensitive. The parser reports a mismatch as nullopt, while JSON decoding
    // throws for the same text.
    EXPECT_EQ(parseCleanupOperation("Trash"), std::nullopt);
    EXPECT_THROW(json("Trash").get<CleanupOperation>(), std::exception);
}

TEST(FileIdentities, AbsentFieldsAreLeftOutAndNullsReadAsAbsent) {
    FileIdentity bare{std::nullopt, FileKind::regular, 12, std::nullopt};
    json coded = bare;
    EXPECT_EQ(coded, (json{{"kind", "regular"}, {"logicalBytes", 12}}));
    EXPECT_EQ(coded.get<FileIdentity>(), bare);
    EXPECT_EQ((json{{"kind", "regular"}, {"logicalBytes", 12}, {"stableFileID", nullptr}, {"modifiedAt", nullptr}}
                   .get<FileIdentity>()),
              bare);

    // INT64_MAX is beyond 2^53, so it would not survive a trip through a double; the byte count
    // has to stay an integer in the JSON. The negative date lies before the reference point and
    // must keep its sign.
    FileIdentity full{"2049:77", FileKind::directory, INT64_MAX, at(-5.75)};
    json fullCoded = full;
    EXPECT_EQ(fullCoded["modifiedAt"], -5.75);
    EXPECT_EQ(fullCoded["logicalBytes"], INT64_MAX);
    EXPECT_EQ(fullCoded.get<FileIdentity>(), full);

    // Each entry breaks one rule: a required key is missing, the kind has the wrong case, or a
    // value has the wrong type. The size 12.5 must be refused, not cut down to 12.
    const json bad[] = {
        json{{"logicalBytes", 12}},
        json{{"kind", "regular"}},
        json{{"kind", "Regular"}, {"logicalBytes", 12}},
        json{{"kind", "regular"}, {"logicalBytes", 12.5}},
        json{{"kind", "regular"}, {"logicalBytes", "12"}},
        json{{"kind", "regular"}, {"logicalBytes", 12}, {"modifiedAt", "2020-01-01"}},
        json{{"kind", "regular"}, {"logicalBytes", 12}, {"stableFileID", 5}},
    };
    for (const auto& j : bad) EXPECT_THROW(j.get<FileIdentity>(), std::exception) << j;
}

TEST(CleanupResults, OneKeyCodedForms) {
    const std::pair<CleanupResult, json> cases[] = {
        {CleanupResult::succeeded(), json{{"succeeded", json::object()}}},
        {CleanupResult::failed("Unsafe path"), json{{"failed", {{"reason", "Unsafe path"}}}}},
        {CleanupResult::skipped("Inside another folder in this plan"),
         json{{"skipped", {{"reason", "Inside another folder in this plan"}}}}},
    };
    for (const auto& [result, coded] : cases) {
        EXPECT_EQ(json(result), coded);
        EXPECT_EQ(coded.get<CleanupResult>(), result);
    }
    // Unknown keys are ignored, both inside the payload and next to the case key. Only the known
    // case names count towards the one-key rule.
    EXPECT_EQ((json{{"succeeded", {{"extra", 1}}}}.get<CleanupResult>()), CleanupResult::succeeded());
    EXPECT_EQ((json{{"failed", {{"reason", "x"}}}, {"other", 1}}.get<CleanupResult>()), CleanupResult::failed("x"));

    // No known key, two known keys and a key in the wrong case all give the same message, because
    // in each the number of recognised keys is not one.
    EXPECT_EQ(errorText(json::object()), oneKeyErrorText);
    EXPECT_EQ(errorText(json{{"failed", {{"reason", "a"}}}, {"skipped", {{"reason", "b"}}}}), oneKeyErrorText);
    EXPECT_EQ(errorText(json{{"Succeeded", json::object()}}), oneKeyErrorText);
    // Here the single case key is valid but its payload is not, so only the throw is checked and
    // not its text.
    for (const json& j : {json{{"failed", json::object()}}, json{{"skipped", {{"reason", nullptr}}}},
                          json{{"failed", {{"reason", 3}}}}, json{{"succeeded", true}}})
        EXPECT_THROW(j.get<CleanupResult>(), std::exception) << j;
}

TEST(CleanupResults, EqualityStoredFormAndHash) {
    EXPECT_NE(CleanupResult::failed("x"), CleanupResult::skipped("x"));
    EXPECT_NE(CleanupResult::failed("x"), CleanupResult::failed("y"));
    auto odd = CleanupResult::succeeded();
    // A success has no use for a reason, so one set by hand must change neither equality nor the
    // hash; equal values with different hashes would break unordered containers.
    odd.reason = "ignored";
    EXPECT_EQ(odd, CleanupResult::succeeded());
    EXPECT_EQ(std::hash<CleanupResult>{}(odd), std::hash<CleanupResult>{}(CleanupResult::succeeded()));

    // The stored form is a case name plus an optional reason. Success gives nullopt for the reason
    // and must still be rebuilt from that.
    for (const auto& r : {CleanupResult::succeeded(), CleanupResult::failed("Unsafe path"), CleanupResult::skipped("")})
        EXPECT_EQ(CleanupResult::fromStored(r.caseName(), r.reasonText()), r);
    // A failure needs its reason, so a missing one is refused instead of being filled in.
    EXPECT_EQ(CleanupResult::fromStored("failed", std::nullopt), std::nullopt);
    EXPECT_EQ(CleanupResult::fromStored("Failed", std::string("x")), std::nullopt);
    EXPECT_EQ(CleanupResult::succeeded().reasonText(), std::nullopt);
}

TEST(CleanupPlans, ConfirmationKeyAppearsOnlyOnceConfirmed) {
    NodeID a, b;
    CleanupPlan plan{PlanID(), SnapshotID(), {a}, 8192, {CleanupProtection{b, ProtectionReason::systemPath}},
                     at(800'000'000.25), std::nullopt};
    json coded = plan;
    EXPECT_FALSE(coded.contains("confirmedAt"));
    EXPECT_EQ(coded["selectedNodeIDs"], (json{a.storageValue()}));
    // The outer braces form an array holding one object, so this compares the whole list and not
    // just its first entry.
    EXPECT_EQ(coded["protections"], (json{{{"nodeID", b.storageValue()}, {"reason", "systemPath"}}}));
    EXPECT_EQ(coded.get<CleanupPlan>(), plan);

    auto confirmed = plan;
    confirmed.confirmedAt = at(800'000'100.5);
    json confirmedCoded = confirmed;
    EXPECT_EQ(confirmedCoded["confirmedAt"], 800'000'100.5);
    EXPECT_EQ(confirmedCoded.get<CleanupPlan>(), confirmed);
    EXPECT_NE(confirmed, plan);

    // A plan may select nothing at all. Its empty list must still be written, since the decoder
    // requires that key.
    CleanupPlan whollyProtected{PlanID(), SnapshotID(), {}, 0,
                                {CleanupProtection{a, ProtectionReason::outsideScope},
                                 CleanupProtection{b, ProtectionReason::packageInterior}},
                                at(1), std::nullopt};
    json protectedCoded = whollyProtected;
    EXPECT_EQ(protectedCoded["selectedNodeIDs"], json::array());
    EXPECT_EQ(protectedCoded["estimatedBytes"], 0);
    EXPECT_EQ(protectedCoded["protections"].size(), 2u);
    EXPECT_EQ(protectedCoded.get<CleanupPlan>(), whollyProtected);

    // Removes one key at a time from a fresh copy, so each is shown to be required by itself.
    // confirmedAt is not in the list because an unconfirmed plan lacks it.
    for (const char* key : {"id", "snapshotID", "selectedNodeIDs", "estimatedBytes", "protections", "createdAt"}) {
        json missing = coded;
        missing.erase(key);
        EXPECT_THROW(missing.get<CleanupPlan>(), std::exception) << key;
    }
    json badNode = coded;
    badNode["selectedNodeIDs"] = json{"nope"};
    EXPECT_THROW(badNode.get<CleanupPlan>(), std::exception);
    json badReason = coded;
    badReason["protections"][0]["reason"] = "SystemPath";
    EXPECT_THROW(badReason.get<CleanupPlan>(), std::exception);
}

TEST(CleanupActions, CodedFormAndEquality) {
    auto logged = action(CleanupResult::failed("Unsafe path"));
    json coded = logged;
    // The action helper leaves the metadata from after the operation unset, and the key is then
    // missing rather than null.
    EXPECT_FALSE(coded.contains("postMetadata"));
    EXPECT_EQ(coded["operation"], "trash");
    EXPECT_EQ(coded["result"], (json{{"failed", {{"reason", "Unsafe path"}}}}));
    EXPECT_EQ(coded["preMetadata"]["stableFileID"], "66306:1234");
    EXPECT_EQ(coded.get<CleanupAction>(), logged);

    auto withPost = logged;
    withPost.postMetadata = FileIdentity{std::nullopt, FileKind::regular, 0, std::nullopt};
    EXPECT_EQ(json(withPost).get<CleanupAction>(), withPost);

    auto later = logged;
    // One millisecond is enough to make two actions differ, so the set below keeps logged and
    // later and drops the repeated logged.
    later.recordedAt += std::chrono::milliseconds(1);
    EXPECT_NE(later, logged);
    std::unordered_set<CleanupAction> set{logged, later, logged};
    EXPECT_EQ(set.size(), 2u);

    json badOperation = coded;
    badOperation["operation"] = "delete";
    EXPECT_THROW(badOperation.get<CleanupAction>(), std::exception);
    json noResult = coded;
    noResult.erase("result");
    EXPECT_THROW(noResult.get<CleanupAction>(), std::exception);
}

TEST(CleanupReceipts, ActionsCompareInOrder) {
    auto first = action(CleanupResult::succeeded());
    auto second = action(CleanupResult::skipped("Inside another folder in this plan"));
    CleanupReceipt receipt{PlanID(), {first, second}, 4096, at(800'000'000), at(800'000'002.5)};
    json coded = receipt;
    EXPECT_EQ(coded["actions"].size(), 2u);
    EXPECT_EQ(coded["estimatedBytesFreed"], 4096);
    EXPECT_EQ(coded.get<CleanupReceipt>(), receipt);

    auto reordered = receipt;
    // Both receipts hold the same two actions, so only their order can make them unequal.
    std::swap(reordered.actions[0], reordered.actions[1]);
    EXPECT_NE(reordered, receipt);

    // A receipt with no actions is valid and must come back unchanged, with its list written as an
    // empty array.
    CleanupReceipt empty{PlanID(), {}, 0, at(0), at(0)};
    EXPECT_EQ(json(empty)["actions"], json::array());
    EXPECT_EQ(json(empty).get<CleanupReceipt>(), empty);
}
