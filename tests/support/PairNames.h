// How the conversion tests name a pair in their failure messages:
// "yuv420p -> rgba bt709 limited 1920x1080". Header-only, so the host's tests
// and the product's tests share it.
#pragma once

#include <string>

#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc::Testing {

inline const char* MatrixName(ColorSpace::Matrix matrix) {
    return matrix == ColorSpace::Matrix::Bt601   ? "bt601"
           : matrix == ColorSpace::Matrix::Bt709 ? "bt709"
                                                 : "bt2020";
}

inline std::string PairName(PixFmt from, PixFmt to, const ColorSpace& space) {
    return std::string(PixFmtName(from)) + " -> " + std::string(PixFmtName(to)) + " " +
           MatrixName(space.matrix) + (space.fullRange ? " full" : " limited");
}

inline std::string PairName(PixFmt from, PixFmt to, const ColorSpace& space,
                            const FrameInfo& info) {
    return PairName(from, to, space) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height);
}

}  // namespace Zolvane::Proc::Testing
