// Pixel-format conversion of system-memory frames of one geometry, shared by
// the converter effect and the GPU service's downloads. A FrameScaler sets up
// a path for a pair (ConversionPaths.h: its formats, geometry and colour
// spaces) and its bands (Bands.h) on the pair's first frame and keeps them
// while like frames follow, so a stream sets up once. One thread at a time
// uses an object; Convert() returns once every band is written.
//
// Range: as IsFullRange() says for each side (the J formats, RGB, palette and
// gray full; other Y'CbCr formats as their frame's ColorSpace::fullRange), so
// a J format and its limited twin convert into each other, and so do two
// frames of one Y'CbCr format whose ranges differ. The matrix is the source
// frame's (its target's when the source is RGB); between two Y'CbCr frames of
// different matrices the picture goes through RGB by the equations. A frame
// is copied plane by plane only when format, range and matrix all agree.
//
// Paths, in the order they are chosen: libyuv where it has a function doing
// the arithmetic the colour spaces ask for (LibyuvConversions.h), the host's
// kernels (RGB into 4:2:0 and nv12 in RgbToYuvHd.h; YUV into packed RGB in
// YuvToRgb.h wherever libyuv has no exact function or truncates deeper
// samples), else libswscale with accurate rounding and chroma at full
// resolution, within a level or two of the colour equations.
// Where the frame is large enough the direct paths and libswscale into RGB
// run in bands on the process's executor, byte for byte the whole frame's
// (libswscale's own slice threads are off); libswscale into Y'CbCr or gray
// runs in one piece on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Core/Executor.h"
#include "Proc/ConversionPaths.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc {

class FrameScaler {
  public:
    static constexpr int kMaxBands = Proc::kMaxBands;

    // maxBands: at most this many bands for a large frame; 1 converts every
    // frame whole on the calling thread. Bands run on Core::ProcessExecutor(),
    // or on the executor given, which must outlive the object.
    explicit FrameScaler(int maxBands = kMaxBands) noexcept;
    FrameScaler(int maxBands, Core::Executor& executor) noexcept;
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Raises std::invalid_argument, naming the formats, when a conversion
    // between the two cannot be set up (a format libavutil does not know, or
    // one libswscale cannot read or write).
    static void CheckPair(PixFmt from, PixFmt to);
    // Whether a conversion can write the format (a copy from the same one aside).
    static bool CanWrite(PixFmt format) noexcept;

    // Writes source's picture into target in target's format and colour
    // space. Raises std::invalid_argument for another geometry or a pair
    // CheckPair refuses.
    void Convert(const DataVideoFF& source, DataVideoFF& target);

    // The path of the last conversion (ConversionPath::Name()) and how many
    // bands it cut the frame into.
    const char* PathName() const noexcept;
    int Bands() const noexcept;

  private:
    Core::Executor& m_executor;
    const int m_maxBands;
    std::optional<PairKey> m_key;            // the pair m_path and m_bands are for
    std::unique_ptr<ConversionPath> m_path;  // set up for m_key
    std::vector<Band> m_bands;               // m_path's bands for m_key
};

}  // namespace Zolvane::Proc
