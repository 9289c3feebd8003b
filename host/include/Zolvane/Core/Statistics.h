// Statistics nodes and time conversion. MakeStatistics lays a StatisticInfo
// out as a Property named after info.name with the children "time, s"
// (double seconds), "time, ms" (whole milliseconds), "count", "code",
// "subcode" and "implementation", in that order.
#pragma once

#include <cstdint>
#include <string>

#include "Zolvane/Core/Property.h"

namespace Zolvane::Core {

struct StatisticInfo {
    std::string name;
    std::int64_t timeNs = 0;
    std::uint64_t count = 0;
    std::int32_t code = 0;
    std::int32_t subCode = 0;
    std::string implName;
};

namespace Statistics {
Property MakeStatistics(const StatisticInfo& info);
}  // namespace Statistics

namespace Utils {
// Nanoseconds to whole milliseconds, truncated toward zero.
constexpr std::int64_t ToMS(std::int64_t nanoseconds) noexcept {
    return nanoseconds / 1'000'000;
}
constexpr double ToFPSeconds(std::int64_t nanoseconds) noexcept {
    return static_cast<double>(nanoseconds) / 1e9;
}
}  // namespace Utils

}  // namespace Zolvane::Core
