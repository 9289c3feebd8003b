/*
 * Computes in double precision what samples a picture should have in a given pixel format, writes
 * such samples into real frames, reads them back and measures the difference. Expected() is the
 * centre: MakeFrame() rounds its grids into a frame, Read() lifts a frame's samples into grids of
 * the same shape, and Measure() compares two sets. Decode() goes the other way, from a frame to
 * RGB, by inverting the equations Expected() uses. The functions share no mutable state; they
 * agree through DescriptorOf(), GridOf() and QuantisationOf(), so a change to one of these moves
 * both directions together.
 */
#include "support/ColourReference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Zolvane::Proc::Testing::Reference {
namespace {

// Luma coefficients: BT.601-7, BT.709-6 item 3.2, BT.2020-2 table 4.
struct Luma {
    double kr, kb;
    double Kg() const { return 1.0 - kr - kb; }
};

// No default label, so a compiler can warn when an enumerator is added; a value outside the
// enumerators falls out of the switch to the throw.
Luma LumaOf(ColorSpace::Matrix matrix) {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return {0.299, 0.114};
        case ColorSpace::Matrix::Bt709:
            return {0.2126, 0.0722};
        case ColorSpace::Matrix::Bt2020:
            return {0.2627, 0.0593};
    }
    throw std::invalid_argument("Reference: unknown matrix");
}

// Code value = offset + scale * E' (E' in [0, 1] for Y, [-0.5, 0.5] for Pb, Pr).
struct Quantisation {
    double yOffset, yScale, cOffset, cScale;
};

// Limited range scales the 8-bit constants by a power of two: at 10 bits step is 4, so Y runs from
// 64 to 940 and chroma is 512 plus or minus 448. Full range uses 2^bits - 1 instead, so at 10 bits
// Y ends at 1023 and chroma is centred on 512.
Quantisation QuantisationOf(bool fullRange, int bits) {
    const double step = std::ldexp(1.0, bits - 8);
    if (fullRange) {
        const double top = std::ldexp(1.0, bits) - 1.0;
        return {0.0, top, std::ldexp(1.0, bits - 1), top};
    }
    return {16.0 * step, 219.0 * step, 128.0 * step, 224.0 * step};
}

// The gate for the public functions that take a format or frame: what passes here has integer
// samples in addressable memory. The result refers to libavutil's static table, so callers may
// keep the reference. The cast relies on PixFmt sharing AVPixelFormat's numbering.
const AVPixFmtDescriptor& DescriptorOf(PixFmt format) {
    const AVPixFmtDescriptor* descriptor =
        IsKnownPixFmt(format) ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format)) : nullptr;
    // Hardware frames expose no samples to read, Bayer holds one colour per pixel, float samples
    // are not code values, and bitstream formats pack pixels within bytes.
    constexpr auto kUnsupported = AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER |
                                  AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BITSTREAM;
    if (descriptor == nullptr || (descriptor->flags & kUnsupported) != 0)
        throw std::invalid_argument("Reference: no equations for " +
                                    std::string(PixFmtName(format)));
    return *descriptor;
}

double Maximum(int depth) {
    return std::ldexp(1.0, depth) - 1.0;
}

// The order matters: pal8 has a single component and would pass for gray if the palette flag were
// not tested first. Gray with alpha has two components, hence the threshold of three.
Family FamilyOfDescriptor(const AVPixFmtDescriptor& descriptor) {
    if ((descriptor.flags & AV_PIX_FMT_FLAG_PAL) != 0)
        return Family::Palette;
    if ((descriptor.flags & AV_PIX_FMT_FLAG_RGB) != 0)
        return Family::Rgb;
    return descriptor.nb_components >= 3 ? Family::Yuv : Family::Gray;
}

bool HasAlpha(const AVPixFmtDescriptor& descriptor) {
    return (descriptor.flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// The grid of component c of the format at the given picture size.
Components::Grid GridOf(const AVPixFmtDescriptor& descriptor, int c, int width, int height) {
    Components::Grid grid;
    // Only components 1 and 2 of Y'CbCr are subsampled. The family test keeps component 1 of gray
    // with alpha, which is the alpha, at full resolution, as are G and B.
    if (FamilyOfDescriptor(descriptor) == Family::Yuv && (c == 1 || c == 2)) {
        grid.shiftX = descriptor.log2_chroma_w;
        grid.shiftY = descriptor.log2_chroma_h;
    }
    // Negating around the arithmetic shift rounds up, so a partial block still gets a sample:
    // width 5 with shift 1 gives -((-5) >> 1) = 3, where a plain shift would give 2.
    grid.width = -((-width) >> grid.shiftX);
    grid.height = -((-height) >> grid.shiftY);
    grid.depth = descriptor.comp[c].depth;
    grid.values.assign(static_cast<std::size_t>(grid.width) * grid.height, 0.0);
    return grid;
}

}  // namespace

Ycc FromRgb(const Rgb& rgb, ColorSpace::Matrix matrix, bool fullRange, int bits) {
    const Luma luma = LumaOf(matrix);
    const double y = luma.kr * rgb.r + luma.Kg() * rgb.g + luma.kb * rgb.b;
    // The divisor brings the largest difference to one half: for pure blue y equals kb, so pb = (1
    // - kb) / (2 * (1 - kb)) = 0.5. Nothing is clamped here; Expected() does that after averaging.
    const double pb = (rgb.b - y) / (2.0 * (1.0 - luma.kb));
    const double pr = (rgb.r - y) / (2.0 * (1.0 - luma.kr));
    const Quantisation q = QuantisationOf(fullRange, bits);
    return {q.yOffset + q.yScale * y, q.cOffset + q.cScale * pb, q.cOffset + q.cScale * pr};
}

Rgb ToRgb(const Ycc& ycc, ColorSpace::Matrix matrix, bool fullRange, int bits) {
    const Luma luma = LumaOf(matrix);
    const Quantisation q = QuantisationOf(fullRange, bits);
    const double y = (ycc.y - q.yOffset) / q.yScale;
    const double pb = (ycc.cb - q.cOffset) / q.cScale;
    const double pr = (ycc.cr - q.cOffset) / q.cScale;
    const double r = y + 2.0 * (1.0 - luma.kr) * pr;
    const double b = y + 2.0 * (1.0 - luma.kb) * pb;
    // Green comes from the luma equation solved for g, so r and b must be restored first.
    const double g = (y - luma.kr * r - luma.kb * b) / luma.Kg();
    return {r, g, b};
}

Family FamilyOf(PixFmt format) {
    return FamilyOfDescriptor(DescriptorOf(format));
}

namespace {

// Since 37 is odd, 256 consecutive pixels of a row visit all 256 levels once, while neighbours
// differ sharply: (0,0) gives 0 and (1,0) gives 37/255. Coordinates must not be negative, or the
// remainder would be too.
double Pattern(int x, int y) {
    return static_cast<double>((x * 37 + y * 91) % 256) / 255.0;
}

// Different multipliers and an offset keep alpha from following the grey, so swapped or copied
// channels show: at (0,0) grey is 0 and alpha 7/255.
double AlphaPattern(int x, int y) {
    return static_cast<double>((x * 53 + y * 29 + 7) % 256) / 255.0;
}

// Takes a plain function pointer, so the lambdas passed in must capture nothing. Rows are the
// outer loop because Picture::At() expects that order.
Picture Generate(int width, int height, Rgba (*pixel)(int, int)) {
    Picture picture{width, height, {}};
    picture.pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            picture.pixels.push_back(pixel(x, y));
    }
    return picture;
}

}  // namespace

Picture Greys(int width, int height) {
    return Generate(width, height, [](int x, int y) {
        const double v = Pattern(x, y);
        return Rgba{v, v, v, AlphaPattern(x, y)};
    });
}

Picture Smooth(int width, int height) {
    return Generate(width, height, [](int x, int y) {
        constexpr double kAmplitude = 0.15;
        // One full wave takes 3000 units of phase, so the steepest step along x is about 0.15 * 2
        // * pi / 3000 = 0.00031. With l in [0.3, 0.7] the channels stay within [0.15, 0.85], so no
        // clamp in Expected() takes effect.
        constexpr double kTurn = 2.0 * std::numbers::pi / 3000.0;
        const double l = 0.3 + 0.4 * Pattern(x, y);
        // The three waves differ in direction and phase; equal waves would cancel in the colour
        // differences and leave neutral chroma.
        const double r = kAmplitude * std::sin(kTurn * (x + 0.6 * y));
        const double g = kAmplitude * std::sin(kTurn * (0.5 * x - y) + 2.0);
        const double b = kAmplitude * std::cos(kTurn * (0.8 * x + 0.4 * y) + 1.0);
        return Rgba{l + r, l + g, l + b, AlphaPattern(x, y)};
    });
}

Components Expected(const Picture& picture, PixFmt format, ColorSpace::Matrix matrix,
                    bool fullRange) {
    const AVPixFmtDescriptor& descriptor = DescriptorOf(format);
    const Family family = FamilyOfDescriptor(descriptor);
    if (family == Family::Palette)
        throw std::invalid_argument("Reference: no expected samples for a palette");
    Components components;
    components.format = format;
    for (int c = 0; c < descriptor.nb_components; ++c)
        components.grids.push_back(GridOf(descriptor, c, picture.width, picture.height));
    // Alpha, where present, is the last component; -1 matches no component index.
    const int alpha = HasAlpha(descriptor) ? descriptor.nb_components - 1 : -1;
    for (int c = 0; c < descriptor.nb_components; ++c) {
        Components::Grid& grid = components.grids[static_cast<std::size_t>(c)];
        const double top = Maximum(grid.depth);
        const int sx = grid.shiftX;
        const int sy = grid.shiftY;
        for (int j = 0; j < grid.height; ++j) {
            for (int i = 0; i < grid.width; ++i) {
                // The mean over the pixels the sample covers.
                double total = 0;
                int count = 0;
                // The limits cut blocks at the picture's edge: at width 5 and shift 1, sample 2
                // covers only x = 4. GridOf() rounds sizes up just far enough that a block holds
                // at least one pixel, so count is not zero at the division.
                for (int y = j << sy; y < std::min((j + 1) << sy, picture.height); ++y) {
                    for (int x = i << sx; x < std::min((i + 1) << sx, picture.width); ++x) {
                        const Rgba& p = picture.At(x, y);
                        double value = 0;
                        if (c == alpha) {
                            // Alpha uses the whole code range even when fullRange is false.
                            value = p.a * top;
                        } else if (family == Family::Rgb) {
                            const double e = c == 0 ? p.r : c == 1 ? p.g : p.b;
                            // RGB is clamped per pixel, before the mean, because Decode() can
                            // yield values outside [0, 1]. Y'CbCr is clamped only once averaged.
                            value = std::clamp(e, 0.0, 1.0) * top;
                        } else {
                            const Ycc ycc = FromRgb({p.r, p.g, p.b}, matrix, fullRange, grid.depth);
                            value = c == 0 ? ycc.y : c == 1 ? ycc.cb : ycc.cr;
                        }
                        total += value;
                        ++count;
                    }
                }
                // The clamp matters even for legal colours: full-range 8-bit blue gives Cb = 128 +
                // 255 * 0.5 = 255.5, which would round to 256 and not fit.
                grid.values[static_cast<std::size_t>(j) * grid.width + i] =
                    std::clamp(total / count, 0.0, top);
            }
        }
    }
    return components;
}

namespace {

struct Planes {
    std::uint8_t* data[4] = {};
    int lines[4] = {};
};

// Copies pointers and strides, not samples, into the four-entry arrays libavutil's line functions
// take. The result is usable only while the frame lives, and kMaxPlanes must not exceed four.
Planes PlanesOf(DataVideoFF& frame) {
    Planes planes;
    for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
        planes.data[p] = frame.PlaneData()[p];
        planes.lines[p] = frame.LineSizes()[p];
    }
    return planes;
}

// Returns 32 unsigned bits so that the alpha byte can be shifted left by 24 without overflowing an
// int.
std::uint32_t Byte(double value) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

boost::intrusive_ptr<IDataVideo> MakeFrame(const Picture& picture, PixFmt format,
                                           const ColorSpace& colorSpace, bool fullRange) {
    const AVPixFmtDescriptor& descriptor = DescriptorOf(format);
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(
        colorSpace, format,
        {static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height)});
    auto& frame = static_cast<DataVideoFF&>(*video);
    // Padding bytes (rgb0's fourth byte) hold zero rather than the block's leftovers.
    for (int p = 0; p < frame.PlaneCount(); ++p)
        std::fill(frame.Plane(p).begin(), frame.Plane(p).end(), std::uint8_t{0});
    Planes planes = PlanesOf(frame);
    if (FamilyOfDescriptor(descriptor) == Family::Palette) {
        const std::size_t count = picture.pixels.size();
        for (std::size_t i = 0; i < 256; ++i) {
            // A picture of fewer than 256 pixels repeats: with 8 pixels, entry 8 is pixel 0 again.
            // The picture must have at least one pixel, as count is the divisor.
            const Rgba& p = picture.pixels[i % count];
            const std::uint32_t entry =
                Byte(p.a) << 24 | Byte(p.r) << 16 | Byte(p.g) << 8 | Byte(p.b);
            // An entry is a native-endian 32-bit word with alpha on top, then red, green and blue;
            // Decode() unpacks it with the same shifts.
            std::memcpy(planes.data[1] + 4 * i, &entry, 4);
        }
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                // Up to 256 pixels, each position has its own entry and the picture survives apart
                // from 8-bit rounding; beyond that, pixel 256 shows the colour of pixel 0.
                planes.data[0][static_cast<std::ptrdiff_t>(y) * planes.lines[0] + x] =
                    static_cast<std::uint8_t>((y * picture.width + x) % 256);
            }
        }
        return video;
    }
    const Components components = Expected(picture, format, colorSpace.matrix, fullRange);
    for (std::size_t c = 0; c < components.grids.size(); ++c) {
        const Components::Grid& grid = components.grids[c];
        // The element type must match the final argument 2 of the write call. Expected() has
        // clamped to the code range, so depths up to 16 bits fit.
        std::vector<std::uint16_t> row(static_cast<std::size_t>(grid.width));
        for (int y = 0; y < grid.height; ++y) {
            for (int x = 0; x < grid.width; ++x) {
                row[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(
                    std::lround(grid.values[static_cast<std::size_t>(y) * grid.width + x]));
            }
            // Writes one component's row, placing samples by the descriptor's plane, step, offset
            // and shift; y counts rows of the component, not of the picture. The call ORs samples
            // into the bytes present, so the zero fill above is needed for the samples too, not
            // just the padding.
            av_write_image_line2(row.data(), planes.data, planes.lines, &descriptor, 0, y,
                                 static_cast<int>(c), grid.width, 2);
        }
    }
    return video;
}

Components Read(const DataVideoFF& frame) {
    const AVPixFmtDescriptor& descriptor = DescriptorOf(frame.GetPixFmt());
    if (FamilyOfDescriptor(descriptor) == Family::Palette)
        throw std::invalid_argument("Reference: a palette frame is read through Decode()");
    const int width = static_cast<int>(frame.GetFrameInfo().width);
    const int height = static_cast<int>(frame.GetFrameInfo().height);
    const std::uint8_t* data[4] = {};
    std::copy_n(frame.PlaneData(), 4, data);
    Components components;
    components.format = frame.GetPixFmt();
    for (int c = 0; c < descriptor.nb_components; ++c) {
        Components::Grid grid = GridOf(descriptor, c, width, height);
        std::vector<std::uint32_t> row(static_cast<std::size_t>(grid.width));
        for (int y = 0; y < grid.height; ++y) {
            // The 0 asks for raw values rather than palette lookups, and the 4 is the size of a
            // row element.
            av_read_image_line2(row.data(), data, frame.LineSizes(), &descriptor, 0, y, c,
                                grid.width, 0, 4);
            std::copy(row.begin(), row.end(),
                      grid.values.begin() + static_cast<std::ptrdiff_t>(y) * grid.width);
        }
        components.grids.push_back(std::move(grid));
    }
    return components;
}

Picture Decode(const DataVideoFF& frame, ColorSpace::Matrix matrix, bool fullRange) {
    const AVPixFmtDescriptor& descriptor = DescriptorOf(frame.GetPixFmt());
    const int width = static_cast<int>(frame.GetFrameInfo().width);
    const int height = static_cast<int>(frame.GetFrameInfo().height);
    Picture picture{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
    const Family family = FamilyOfDescriptor(descriptor);
    if (family == Family::Palette) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t index =
                    frame.PlaneData()[0][static_cast<std::ptrdiff_t>(y) * frame.LineSizes()[0] + x];
                std::uint32_t entry = 0;
                std::memcpy(&entry, frame.PlaneData()[1] + 4 * index, 4);
                const auto part = [entry](int shift) { return ((entry >> shift) & 0xff) / 255.0; };
                picture.pixels[static_cast<std::size_t>(y) * width + x] = {part(16), part(8),
                                                                           part(0), part(24)};
            }
        }
        return picture;
    }
    const Components components = Read(frame);
    // Maps a picture position to the sample covering it: with shiftX 1, x = 2 and x = 3 both read
    // column 1.
    const auto sample = [&](int c, int x, int y) {
        const Components::Grid& grid = components.grids[static_cast<std::size_t>(c)];
        return grid
            .values[static_cast<std::size_t>(y >> grid.shiftY) * grid.width + (x >> grid.shiftX)];
    };
    const int alpha = HasAlpha(descriptor) ? descriptor.nb_components - 1 : -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgba& p = picture.pixels[static_cast<std::size_t>(y) * width + x];
            // Divides by the component's own maximum, since depths may differ within a format: in
            // RGB565 red is divided by 31 and green by 63.
            const auto fraction = [&](int c) {
                return sample(c, x, y) / Maximum(descriptor.comp[c].depth);
            };
            if (alpha >= 0)
                p.a = fraction(alpha);
            if (family == Family::Rgb) {
                p.r = fraction(0);
                p.g = fraction(1);
                p.b = fraction(2);
                continue;
            }
            const int depth = descriptor.comp[0].depth;
            Ycc ycc{sample(0, x, y), 0, 0};
            if (family == Family::Yuv) {
                ycc.cb = sample(1, x, y);
                ycc.cr = sample(2, x, y);
            } else {
                // Chroma at its zero point makes pb and pr 0 in ToRgb(), so r, g and b all equal
                // the luma.
                ycc.cb = ycc.cr = QuantisationOf(fullRange, depth).cOffset;
            }
            const Rgb rgb = ToRgb(ycc, matrix, fullRange, depth);
            p.r = rgb.r;
            p.g = rgb.g;
            p.b = rgb.b;
        }
    }
    return picture;
}

// Compares component count and grid sizes, not format or depth. When shapes differ it returns
// early, leaving worst and mean without meaning, so check sameShape first.
Error Measure(const Components& actual, const Components& expected) {
    Error error;
    if (actual.grids.size() != expected.grids.size()) {
        error.sameShape = false;
        return error;
    }
    double total = 0;
    std::size_t count = 0;
    for (std::size_t c = 0; c < actual.grids.size(); ++c) {
        const Components::Grid& a = actual.grids[c];
        const Components::Grid& e = expected.grids[c];
        if (a.width != e.width || a.height != e.height) {
            error.sameShape = false;
            return error;
        }
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            // Rounds halves away from zero as lround does in MakeFrame(), so a frame just built
            // measures zero against the values it was built from.
            const double want = std::round(e.values[i]);
            const int d = static_cast<int>(std::abs(a.values[i] - want));
            total += d;
            ++count;
            // The empty test records the first sample even when it matches, so where is filled in
            // for a perfect result; on ties the earliest sample stays.
            if (d > error.worst || error.where.empty()) {
                error.worst = std::max(error.worst, d);
                // Turns the index back into a position in the component's own grid: at width 4,
                // index 6 is (2,1). For subsampled chroma this is not the pixel position.
                const auto x = static_cast<int>(i % static_cast<std::size_t>(a.width));
                const auto y = static_cast<int>(i / static_cast<std::size_t>(a.width));
                error.where = "component " + std::to_string(c) + " at (" + std::to_string(x) + "," +
                              std::to_string(y) +
                              "): " + std::to_string(static_cast<int>(a.values[i])) + " for " +
                              std::to_string(static_cast<int>(want));
            }
        }
    }
    error.mean = count == 0 ? 0.0 : total / static_cast<double>(count);
    return error;
}

}  // namespace Zolvane::Proc::Testing::Reference
