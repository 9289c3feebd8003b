// How GoogleTest prints the framework's frame kinds in a failure: by name
// ("FF", "OGL", "RESERVED") with the value, or as "kind N" for any other.
#pragma once

#include <ostream>

#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc {

inline void PrintTo(FrameAllocType kind, std::ostream* out) {
    switch (kind.Value()) {
        case FrameAllocType::FF:
            *out << "FF(1)";
            return;
        case FrameAllocType::OGL:
            *out << "OGL(2)";
            return;
        case FrameAllocType::RESERVED:
            *out << "RESERVED(4)";
            return;
        default:
            *out << "kind " << static_cast<int>(kind.Value());
    }
}

}  // namespace Zolvane::Proc
