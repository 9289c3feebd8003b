// Builds the standard part of a statistics node of the library: the
// StatisticInfo of a transformer (codes 11 and 1) or of the bridge (codes 2
// and 1), implementation ImplNames::ZOLVANE, laid out by MakeStatistics. The
// caller adds its own children to the returned node. No state, no locks.
#pragma once

#include <cstdint>
#include <string>

#include "Zolvane/Core/Property.h"

namespace Zolvane::Proc::Diagnostics {

// The name of the child that tells a host grouping statistics to skip the
// node: "_SKIP_DURING_GROUPING_", built when the library loads.
extern const std::string kSkipDuringGrouping;

enum class NodeKind { Bridge, Transformer };

// name: the full name of the reporting function; timeNs: steady-clock nanoseconds.
Core::Property MakeNode(NodeKind kind, const std::string& name, std::int64_t timeNs,
                        std::uint64_t count);

}  // namespace Zolvane::Proc::Diagnostics
