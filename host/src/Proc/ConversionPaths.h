// The ways FrameScaler converts a frame of one pair (source and target format,
// geometry and colour spaces), one class per kind: a plain copy, libyuv's
// functions and the host's own kernels (the direct paths, LibyuvConversions.h
// and RgbToYuvHd.h), libswscale, and two steps through an intermediate frame
// (a palette's colours, or RGB between two Y'CbCr matrices). ChoosePath()
// picks the kind for a pair once; Run() then converts frames of that pair.
//
// Run(source, target, band) writes the band's rows of target (whole rows of
// the picture, starting on a multiple of kBandRowMultiple) from source, which
// is always the whole frame. A path whose Bandable() is true writes each row
// from the source alone, so bands give the bytes of one whole-frame call and
// Run() may be called for disjoint bands from several threads at once; any
// other path is run once per frame with the whole picture as its band. A path
// holds only what it set up for its pair (a libswscale context, inner paths)
// and is used by one conversion at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc {

// Rows of the picture, [firstRow, firstRow + rows).
struct Band {
    int firstRow = 0;
    int rows = 0;
};

// A frame is never cut into more bands than this.
constexpr int kMaxBands = 8;

// Band edges fall on rows that every vertical chroma subsampling (up to 4:1) starts.
constexpr int kBandRowMultiple = 4;

// What a conversion depends on: the formats, the geometry and both colour spaces.
struct PairKey {
    PixFmt from;
    PixFmt to;
    FrameInfo info;
    ColorSpace fromSpace;
    ColorSpace toSpace;
    friend bool operator==(const PairKey&, const PairKey&) = default;
};

class ConversionPath {
  public:
    virtual ~ConversionPath() = default;

    virtual void Run(const DataVideoFF& source, DataVideoFF& target, Band band) = 0;
    // "copy", "libswscale", the direct path's function name, or the steps'
    // names joined by " then ".
    virtual const char* Name() const noexcept = 0;
    // Whether bands give the whole frame's bytes (see above), and the pixels
    // each band should have at least for bands to pay (their wake-ups and
    // shared memory bandwidth against the path's cost per pixel).
    virtual bool Bandable() const noexcept { return false; }
    virtual std::size_t PixelsPerBand() const noexcept { return 0; }
};

// The format's name and number for messages, e.g. "rgba(26)".
std::string Named(PixFmt format);

// The path for the pair. Raises std::invalid_argument, naming the formats,
// when no path can be set up (libswscale cannot convert the pair).
std::unique_ptr<ConversionPath> ChoosePath(const PairKey& key);

}  // namespace Zolvane::Proc
