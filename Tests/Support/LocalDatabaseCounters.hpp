#pragma once
// What only tests and measurements ask of a local database: how often it looked, checked and
// sliced, and its background checks driven by hand.

#include "Storage/AccountsReadAhead.hpp"
#include "Storage/IdleChecks.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/OwedWork.hpp"

#include <cstdint>
#include <functional>
#include <utility>

namespace bytegarden {

struct LocalDatabaseCounters {
    // Looks at the whole file for met damage (a look that confirms a mend not counted).
    static std::uint64_t looksMade(const LocalDatabase& database) { return database.recovery_->looksMade(); }
    // Start checks ended.
    static std::uint64_t idleChecksMade(const LocalDatabase& database) { return database.checks_->startChecksMade(); }
    static std::uint64_t idleSlicesMade(const LocalDatabase& database) { return database.checks_->slicesMade(); }
    // Rounds through the whole history ended.
    static std::uint64_t idleRoundsMade(const LocalDatabase& database) { return database.checks_->roundsMade(); }
    // Every scan owed a check again, not yet begun (after an unclean end, a failed write).
    static bool everyScanOwed(const LocalDatabase& database) { return database.checks_->everyScanOwed(); }
    // The start's check and a whole round through the history at once: whether all was whole.
    static bool checkSearchIndex(LocalDatabase& database) {
        const bool whole = database.checks_->checkAtStart();
        return database.checks_->wholeRound() && whole;
    }
    // One slice of a round through the whole history.
    static bool checkIdleSlice(LocalDatabase& database) { return database.checks_->slice(); }
    // The owed renumbering of the search rows: its share of a step, and what runs after each.
    static void setRenumbering(LocalDatabase& database, SearchRowRenumbering::Limits limits,
                               OwedWork::AfterStep afterStep = {}, OwedWork::AtMerge atMerge = {}) {
        database.owed_->setRenumbering(limits, std::move(afterStep), std::move(atMerge));
    }
    // The search index's accounts read ahead for a save: until what was asked for was read or
    // left, and the reads cut short for a block that waited for the writer.
    static void settleReadAhead(LocalDatabase& database) { database.ahead_->settle(); }
    static std::uint64_t readAheadWaysGiven(const LocalDatabase& database) { return database.ahead_->waysGiven(); }
    // Each of the renumbering's turns on the writer, and how long it held it.
    static void watchRenumbering(LocalDatabase& database, OwedWork::AfterTurn afterTurn) {
        database.owed_->watchRenumbering(std::move(afterTurn));
    }
};

} // namespace bytegarden
