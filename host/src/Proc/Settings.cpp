/*
 * Compares converter settings through their base type and checks pixel formats against a list.
 */
#include "Zolvane/Proc/Settings.h"

#include <algorithm>

namespace Zolvane::Proc {

bool SettingsPixelFormatConverter::IsEqualTo(const Settings& other) const {
    // The pointer cast gives null for an unrelated type, so the result is false, not an exception.
    const auto* converter = dynamic_cast<const SettingsPixelFormatConverter*>(&other);
    return converter != nullptr && GetClassId() == other.GetClassId() && *this == *converter;
}

// An empty list allows no format.
bool SettingsPixelFormatConverter::IsAllowedFormat(PixFmt pixFmt) const noexcept {
    return std::find(m_pixFmts.begin(), m_pixFmts.end(), pixFmt) != m_pixFmts.end();
}

}  // namespace Zolvane::Proc
