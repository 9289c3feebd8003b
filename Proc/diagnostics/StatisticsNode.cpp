/*
 * Fills a StatisticInfo from the caller's values and fixed codes, then lets Core::Statistics turn
 * it into the node.
 */
#include "Proc/diagnostics/StatisticsNode.h"

#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Proc/Settings.h"

namespace Zolvane::Proc::Diagnostics {

// Built dynamically, so static initialisers in other files must not rely on it being ready.
const std::string kSkipDuringGrouping{"_SKIP_DURING_GROUPING_"};

namespace {

constexpr std::int32_t kBridgeCode = 2;
constexpr std::int32_t kTransformerCode = 11;
constexpr std::int32_t kSubCode = 1;

}  // namespace

Core::Property MakeNode(NodeKind kind, const std::string& name, std::int64_t timeNs,
                        std::uint64_t count) {
    Core::StatisticInfo info;
    info.name = name;
    info.timeNs = timeNs;
    info.count = count;
    // Every kind except Bridge gets code 11, so a new NodeKind needs its own case.
    info.code = kind == NodeKind::Bridge ? kBridgeCode : kTransformerCode;
    info.subCode = kSubCode;
    info.implName = ImplNames::ZOLVANE;
    return Core::Statistics::MakeStatistics(info);
}

}  // namespace Zolvane::Proc::Diagnostics
