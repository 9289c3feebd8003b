// Builds the standard part of a statistics node of the library: the
// StatisticInfo of a transformer (codes 11 and 1) or of the bridge (codes 2
// and 1), implementation ImplNames::ZOLVANE, laid out by MakeStatistics.
#pragma once

#include <cstdint>
#include <string>

#include "Zolvane/Core/Property.h"

namespace Zolvane::Proc::Diagnostics {

// The child that tells a host grouping statistics to skip the node.
extern const std::string kSkipDuringGrouping;

enum class NodeKind { Bridge, Transformer };

Core::Property MakeNode(NodeKind kind, const std::string& name, std::int64_t timeNs,
                        std::uint64_t count);

}  // namespace Zolvane::Proc::Diagnostics
