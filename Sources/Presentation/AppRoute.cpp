/*
 * Gives a route its title, its diagnostic route and its hash, all led by the index of the case
 * that the variant holds. The title and the diagnostic route come from one table, so its rows must
 * stand in the order of AppRoute::Value.
 */
#include "Presentation/AppRoute.hpp"

namespace bytegarden {

namespace {
struct CaseInfo {
    const char* title;
    UIRoute route;
};
// In the order of the cases.
constexpr CaseInfo caseInfo[] = {
    {"Scanning", UIRoute::scan},         {"Explore", UIRoute::explore},         {"Search", UIRoute::search},
    {"Review cleanup", UIRoute::cleanup}, {"Insights", UIRoute::insights},       {"Large files", UIRoute::largeFiles},
    {"Welcome", UIRoute::welcome},       {"Cleanup queue", UIRoute::cleanup},   {"Applications", UIRoute::apps},
    {"History", UIRoute::history},       {"Settings", UIRoute::settings},       {"About", UIRoute::about},
};
// This catches a missing row but not two swapped ones, which would compile and show the wrong
// title.
static_assert(std::size(caseInfo) == std::variant_size_v<AppRoute::Value>);
} // namespace

std::string AppRoute::title() const { return caseInfo[value.index()].title; }
UIRoute AppRoute::diagnosticRoute() const { return caseInfo[value.index()].route; }

} // namespace bytegarden

std::size_t std::hash<bytegarden::AppRoute>::operator()(const bytegarden::AppRoute& route) const noexcept {
    using namespace bytegarden;
    std::size_t payload = std::visit(
        [](const auto& c) -> std::size_t {
            using T = std::decay_t<decltype(c)>;
            // Explore must be tested before the general snapshotID branch, which would drop its
            // node. Adding 1 keeps a node that hashes to 0 apart from no node.
            if constexpr (std::is_same_v<T, AppRoute::Scan>) return std::hash<JobID>{}(c.jobID);
            else if constexpr (std::is_same_v<T, AppRoute::Explore>)
                return std::hash<SnapshotID>{}(c.snapshotID) * 31 + (c.node ? std::hash<NodeID>{}(*c.node) + 1 : 0);
            else if constexpr (std::is_same_v<T, AppRoute::Cleanup>) return std::hash<PlanID>{}(c.planID);
            else if constexpr (requires { c.snapshotID; }) return std::hash<SnapshotID>{}(c.snapshotID);
            else return 0;
        },
        route.value);
    // The index keeps cases with the same payload apart, such as Search and Insights of one
    // snapshot.
    return route.value.index() * 0x9e3779b97f4a7c15ULL ^ payload;
}
