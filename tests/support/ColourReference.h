// An independent reference for pixel conversions: the colour equations in
// double precision, written from the standards' constants and sharing no code
// with libswscale or libyuv, so that a test of a converter cannot inherit a
// converter's fault. libavutil is used only to read and write the samples of
// a format's layout (av_read_image_line2 / av_write_image_line2).
//
// Colour: non-linear R'G'B' in [0, 1]; Y'CbCr by the BT.601, BT.709 or BT.2020
// (non-constant luminance) luma coefficients. Limited range puts Y at
// 16..235 and Cb, Cr at 16..240 (times 2^(bits-8) for deeper samples); full
// range puts Y at 0..2^bits-1 and Cb, Cr at 2^(bits-1) + (2^bits-1) * Pb.
// Gray formats hold Y alone; RGB formats are always full range.
//
// Chroma siting: a subsampled chroma sample is the mean of the chroma of the
// pixels its block covers (centred siting); at a picture's right or bottom
// edge a partial block averages the pixels that exist. Decoding takes the
// chroma sample whose block covers the pixel. Converters site and filter
// chroma differently, so tests judge chroma on pictures whose chroma is
// smooth (see Smooth()), where every reasonable filter agrees.
//
// Use: build a source frame from a Picture with MakeFrame(), convert it with
// the code under test, and compare Read() of the result with Expected() of
// Decode(source) in the target format, through Measure().
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc::Testing::Reference {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// Code values at some bit depth, unrounded.
struct Ycc {
    double y = 0, cb = 0, cr = 0;
};

Ycc FromRgb(const Rgb& rgb, ColorSpace::Matrix matrix, bool fullRange, int bits = 8);
// The inverse of FromRgb(); unclamped, so values outside [0, 1] show up.
Rgb ToRgb(const Ycc& ycc, ColorSpace::Matrix matrix, bool fullRange, int bits = 8);

struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // row after row
    const Rgba& At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Sharp grey detail over the whole of [0, 1], black and white included, with
// neutral chroma: range conversions meet their extremes, chroma filters have
// nothing to disagree on. Alpha varies from pixel to pixel.
Picture Greys(int width, int height);
// Sharp luma detail in [0.3, 0.7] plus a colour that changes by less than
// 0.0004 per pixel (amplitude 0.15): every colour stays inside the RGB cube
// in every matrix, and the chroma is smooth enough that siting and filters
// differ by well under a level. Alpha varies from pixel to pixel.
Picture Smooth(int width, int height);

// The expected samples of one frame: for each of the format's components in
// libavutil's order (Y, Cb, Cr, A or R, G, B, A; gray Y, A) a grid at the
// component's own resolution, in code values of its depth, unrounded but
// clamped to the code range.
struct Components {
    struct Grid {
        int width = 0;
        int height = 0;
        int depth = 8;
        int shiftX = 0;              // log2 of the subsampling: a sample covers
        int shiftY = 0;              // 2^shiftX by 2^shiftY pixels
        std::vector<double> values;  // row after row
    };
    std::vector<Grid> grids;
    PixFmt format{};
};

// Whether the format is Y'CbCr (three components or more, neither RGB nor
// palette), gray (one luma component, perhaps with alpha), RGB or a palette.
enum class Family { Yuv, Gray, Rgb, Palette };
Family FamilyOf(PixFmt format);

// The picture in the format. fullRange applies to Y'CbCr and gray formats.
// Raises std::invalid_argument for a palette target.
Components Expected(const Picture& picture, PixFmt format, ColorSpace::Matrix matrix,
                    bool fullRange);
// A frame of the format holding Expected()'s values rounded; a pal8 frame
// takes its palette from the picture's first 256 pixels and indexes it by
// position, so Decode() of it, not the picture, is what it shows.
boost::intrusive_ptr<IDataVideo> MakeFrame(const Picture& picture, PixFmt format,
                                           const ColorSpace& colorSpace, bool fullRange);
// The frame's picture by the equations (alpha 1 where the format has none).
Picture Decode(const DataVideoFF& frame, ColorSpace::Matrix matrix, bool fullRange);
// The frame's samples (not for a palette format).
Components Read(const DataVideoFF& frame);

struct Error {
    int worst = 0;          // largest |actual - round(expected)| in levels
    double mean = 0.0;      // over every sample of every component
    std::string where;      // the worst sample: component and position
    bool sameShape = true;  // the same components of the same sizes
};
Error Measure(const Components& actual, const Components& expected);

}  // namespace Zolvane::Proc::Testing::Reference
