// The luma weights Kr and Kb of the host's matrices (BT.601, BT.709, BT.2020
// non-constant luminance), from which the kernels derive every coefficient.
#pragma once

#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc {

struct LumaWeights {
    double kr;
    double kb;
    constexpr double Kg() const noexcept { return 1.0 - kr - kb; }
};

constexpr LumaWeights LumaWeightsOf(ColorSpace::Matrix matrix) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return {0.299, 0.114};
        case ColorSpace::Matrix::Bt709:
            return {0.2126, 0.0722};
        case ColorSpace::Matrix::Bt2020:
            return {0.2627, 0.0593};
    }
    return {0.2126, 0.0722};
}

}  // namespace Zolvane::Proc
