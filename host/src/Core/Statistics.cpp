/*
 * Turns one StatisticInfo into a property node of the same name, giving its time in both seconds
 * and milliseconds.
 */
#include "Zolvane/Core/Statistics.h"

namespace Zolvane::Core::Statistics {

Property MakeStatistics(const StatisticInfo& info) {
    Property node(info.name);
    node.Add(Property("time, s", Utils::ToFPSeconds(info.timeNs)));
    node.Add(Property("time, ms", Utils::ToMS(info.timeNs)));
    node.Add(Property("count", info.count));
    // Widened explicitly so that the value is held as a signed 64-bit integer.
    node.Add(Property("code", std::int64_t{info.code}));
    node.Add(Property("subcode", std::int64_t{info.subCode}));
    node.Add(Property("implementation", info.implName));
    return node;
}

}  // namespace Zolvane::Core::Statistics
