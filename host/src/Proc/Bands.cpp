/*
 * Splits a frame conversion into row ranges that cover the picture without gap or overlap, and
 * runs them in parallel. RunBands() takes the list PlanBands() makes: at least one band and at
 * most kMaxBands, the size of its failure array. The bands share one path object, so Run() of a
 * bandable path must bear concurrent calls.
 */
#include "Proc/Bands.h"

#include <algorithm>
#include <exception>

namespace Zolvane::Proc {

std::vector<Band> PlanBands(const ConversionPath& path, const FrameInfo& info, int maxBands,
                            int threads) {
    const int height = static_cast<int>(info.height);
    int count = 1;
    if (path.Bandable() && path.PixelsPerBand() > 0) {
        // Whole multiples only: at 1920x1080 pixels a band, a 3840x2160 frame allows 4, and a
        // smaller frame than 1920x1080 allows 0, handled as one band below.
        const std::size_t bySize = info.PixelCount() / path.PixelsPerBand();
        count = static_cast<int>(
            std::min<std::size_t>({bySize, static_cast<std::size_t>(std::max(threads, 1)),
                                   static_cast<std::size_t>(std::clamp(maxBands, 1, kMaxBands)),
                                   static_cast<std::size_t>(height / kMinBandRows)}));
    }
    if (count <= 1)
        return {{0, height}};
    // Rounds up twice, to cover the height and then to the row multiple, so there may be fewer
    // bands than count but never more. The last band takes what is left.
    const int perBand =
        ((height + count - 1) / count + kBandRowMultiple - 1) / kBandRowMultiple * kBandRowMultiple;
    std::vector<Band> bands;
    for (int firstRow = 0; firstRow < height; firstRow += perBand)
        bands.push_back({firstRow, std::min(perBand, height - firstRow)});
    return bands;
}

void RunBands(ConversionPath& path, const DataVideoFF& source, DataVideoFF& target,
              const std::vector<Band>& bands, Core::Executor& executor) {
    if (bands.size() == 1) {
        path.Run(source, target, bands.front());
        return;
    }
    // A band's failure, kept for the caller: the executor drops what escapes a task.
    std::exception_ptr failures[kMaxBands];
    {
        Core::TaskGroup group(executor);
        for (std::size_t i = 1; i < bands.size(); ++i) {
            // The band is copied, but the frames and the failure slot are referenced, so they must
            // outlive the task; Wait() below sees to that.
            group.Add([&path, &source, &target, band = bands[i], failure = &failures[i]] {
                try {
                    path.Run(source, target, band);
                } catch (...) {
                    *failure = std::current_exception();
                }
            });
        }
        try {
            path.Run(source, target, bands.front());
        } catch (...) {
            // Held back so that the other bands finish before the caller sees an exception.
            failures[0] = std::current_exception();
        }
        group.Wait();
    }
    // With several failures, the one of the topmost band is raised.
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

}  // namespace Zolvane::Proc
