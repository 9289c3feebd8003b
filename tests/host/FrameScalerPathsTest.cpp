// The scaler's direct paths (libyuv's functions and the RGB-to-YUV kernel)
// against the colour equations, and its band rule. Pictures are written and
// read sample by sample through libavutil's component accessors, so the
// oracle shares no arithmetic with the conversions.
#include "FrameScaler.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "CpuCount.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc {
namespace {

using Matrix = ColorSpace::Matrix;

// ---- The colour equations (double precision) ----------------------------

struct Weights {
    double kr;
    double kb;
};

Weights WeightsOf(Matrix matrix) {
    switch (matrix) {
        case Matrix::Bt601:
            return {0.299, 0.114};
        case Matrix::Bt709:
            return {0.2126, 0.0722};
        case Matrix::Bt2020:
            return {0.2627, 0.0593};
    }
    return {0.299, 0.114};
}

struct Triple {
    double a, b, c;
};

// Full-range 8-bit R, G, B into Y, Cb, Cr levels of `bits` bits.
Triple RgbToYuv(Triple rgb, Matrix matrix, bool full, int bits = 8) {
    const auto [kr, kb] = WeightsOf(matrix);
    const double r = rgb.a / 255.0, g = rgb.b / 255.0, b = rgb.c / 255.0;
    const double y = kr * r + (1.0 - kr - kb) * g + kb * b;
    const double pb = (b - y) / (2.0 * (1.0 - kb));
    const double pr = (r - y) / (2.0 * (1.0 - kr));
    const double scale = std::ldexp(1.0, bits - 8);
    const double max = std::ldexp(1.0, bits) - 1.0;
    const double mid = std::ldexp(1.0, bits - 1);
    if (full)
        return {y * max, mid + pb * max, mid + pr * max};
    return {(16.0 + 219.0 * y) * scale, (128.0 + 224.0 * pb) * scale, (128.0 + 224.0 * pr) * scale};
}

// Y, Cb, Cr levels of `bits` bits into full-range 8-bit R, G, B (unclamped).
Triple YuvToRgb(Triple yuv, Matrix matrix, bool full, int bits = 8) {
    const auto [kr, kb] = WeightsOf(matrix);
    const double scale = std::ldexp(1.0, bits - 8);
    const double max = std::ldexp(1.0, bits) - 1.0;
    const double mid = std::ldexp(1.0, bits - 1);
    const double y = full ? yuv.a / max : (yuv.a / scale - 16.0) / 219.0;
    const double pb = full ? (yuv.b - mid) / max : (yuv.b / scale - 128.0) / 224.0;
    const double pr = full ? (yuv.c - mid) / max : (yuv.c / scale - 128.0) / 224.0;
    const double r = y + 2.0 * (1.0 - kr) * pr;
    const double b = y + 2.0 * (1.0 - kb) * pb;
    const double g = (y - kr * r - kb * b) / (1.0 - kr - kb);
    return {r * 255.0, g * 255.0, b * 255.0};
}

TEST(ColourEquationsTest, GiveThePublishedBarValues) {
    // 75 % bars, BT.709 limited range, 8 bit.
    const Triple yellow = RgbToYuv({191.25, 191.25, 0}, Matrix::Bt709, false);
    EXPECT_NEAR(yellow.a, 168, 0.5);
    EXPECT_NEAR(yellow.b, 44, 0.5);
    EXPECT_NEAR(yellow.c, 136, 0.5);
    const Triple blue = RgbToYuv({0, 0, 191.25}, Matrix::Bt709, false);
    EXPECT_NEAR(blue.a, 28, 0.5);
    EXPECT_NEAR(blue.b, 212, 0.5);
    EXPECT_NEAR(blue.c, 120, 0.5);
    EXPECT_NEAR(RgbToYuv({191.25, 191.25, 191.25}, Matrix::Bt709, false).a, 180, 0.5);
    EXPECT_NEAR(RgbToYuv({255, 255, 255}, Matrix::Bt2020, true).a, 255, 1e-9);
    // And back: the inverse gives the colour again.
    const Triple back =
        YuvToRgb(RgbToYuv({10, 200, 90}, Matrix::Bt2020, false, 10), Matrix::Bt2020, false, 10);
    EXPECT_NEAR(back.a, 10, 1e-9);
    EXPECT_NEAR(back.b, 200, 1e-9);
    EXPECT_NEAR(back.c, 90, 1e-9);
}

// ---- Pictures, sample by sample ------------------------------------------

const AVPixFmtDescriptor& Descriptor(PixFmt format) {
    return *av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

bool IsRgb(PixFmt format) {
    return (Descriptor(format).flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

int Bits(PixFmt format) {
    return Descriptor(format).comp[0].depth;
}

// One component's samples, row by row, at the component's own resolution.
struct Component {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> samples;
    std::uint16_t At(int x, int y) const {
        return samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)];
    }
};

int ComponentWidth(PixFmt format, int component, int width) {
    const int shift =
        (component == 1 || component == 2) && !IsRgb(format) ? Descriptor(format).log2_chroma_w : 0;
    return -((-width) >> shift);
}
int ComponentHeight(PixFmt format, int component, int height) {
    const int shift =
        (component == 1 || component == 2) && !IsRgb(format) ? Descriptor(format).log2_chroma_h : 0;
    return -((-height) >> shift);
}

// libavutil's accessors take non-const plane arrays; they only read them here.
std::vector<Component> Read(const DataVideoFF& frame) {
    const AVPixFmtDescriptor& descriptor = Descriptor(frame.GetPixFmt());
    const int width = static_cast<int>(frame.GetFrameInfo().width);
    const int height = static_cast<int>(frame.GetFrameInfo().height);
    std::vector<Component> components(descriptor.nb_components);
    for (int c = 0; c < descriptor.nb_components; ++c) {
        Component& component = components[static_cast<std::size_t>(c)];
        component.width = ComponentWidth(frame.GetPixFmt(), c, width);
        component.height = ComponentHeight(frame.GetPixFmt(), c, height);
        component.samples.resize(static_cast<std::size_t>(component.width) * component.height);
        for (int y = 0; y < component.height; ++y) {
            av_read_image_line2(
                component.samples.data() + static_cast<std::size_t>(y) * component.width,
                const_cast<const std::uint8_t**>(frame.PlaneData()), frame.LineSizes(), &descriptor,
                0, y, c, component.width, 0, 2);
        }
    }
    return components;
}

void Write(DataVideoFF& frame, const std::vector<Component>& components) {
    const AVPixFmtDescriptor& descriptor = Descriptor(frame.GetPixFmt());
    // libavutil's writer ORs the samples into the bytes that are there.
    for (int p = 0; p < frame.PlaneCount(); ++p)
        std::fill(frame.Plane(p).begin(), frame.Plane(p).end(), std::uint8_t{0});
    for (int c = 0; c < descriptor.nb_components; ++c) {
        const Component& component = components[static_cast<std::size_t>(c)];
        for (int y = 0; y < component.height; ++y) {
            av_write_image_line2(
                component.samples.data() + static_cast<std::size_t>(y) * component.width,
                const_cast<std::uint8_t**>(frame.PlaneData()), frame.LineSizes(), &descriptor, 0, y,
                c, component.width, 2);
        }
    }
}

// A smooth picture: gentle waves with a little texture on luma and RGB;
// chroma filters legitimately differ on sharp chroma edges.
boost::intrusive_ptr<IDataVideo> Smooth(PixFmt format, FrameInfo info, const ColorSpace& space) {
    auto frame = DataVideoFF::Create(space, format, info);
    auto& ff = static_cast<DataVideoFF&>(*frame);
    const AVPixFmtDescriptor& descriptor = Descriptor(format);
    const int bits = Bits(format);
    const double scale = std::ldexp(1.0, bits - 8);
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    std::vector<Component> components(descriptor.nb_components);
    for (int c = 0; c < descriptor.nb_components; ++c) {
        Component& component = components[static_cast<std::size_t>(c)];
        component.width = ComponentWidth(format, c, width);
        component.height = ComponentHeight(format, c, height);
        component.samples.resize(static_cast<std::size_t>(component.width) * component.height);
        const bool alpha =
            (descriptor.flags & AV_PIX_FMT_FLAG_ALPHA) != 0 && c == descriptor.nb_components - 1;
        for (int y = 0; y < component.height; ++y) {
            for (int x = 0; x < component.width; ++x) {
                double level = 0;
                if (alpha) {
                    level = 100 + ((x * 7 + y * 3) % 150);
                } else if (IsRgb(format)) {
                    level = 115 + 75 * std::sin(x / 120.0 + y / 150.0 + 2.0 * c) + ((x + y) % 3);
                } else if (c == 0) {
                    level = 120 + 90 * std::sin(x / 50.0 + y / 70.0) + ((x * 5 + y) % 4);
                } else {
                    // Chroma changes by under a level per sample.
                    level = 128 + 45 * std::sin(x / 90.0 + c) + 35 * std::cos(y / 110.0 + c);
                }
                component.samples[static_cast<std::size_t>(y) * component.width + x] =
                    static_cast<std::uint16_t>(std::lround(level * scale));
            }
        }
    }
    Write(ff, components);
    return frame;
}

struct Errors {
    double worst = 0;
    double sum = 0;
    std::size_t count = 0;
    void Add(double error) {
        worst = std::max(worst, std::abs(error));
        sum += std::abs(error);
        ++count;
    }
    double Mean() const { return count == 0 ? 0 : sum / static_cast<double>(count); }
};

// The per-component errors of `out` against the equations applied to `in`.
// Chroma of a subsampled target is the mean over the pixels it covers; a
// subsampled source's chroma is taken from the sample covering the pixel.
Errors Check(const DataVideoFF& in, const DataVideoFF& out, Matrix matrix, bool fromFull,
             bool toFull) {
    const PixFmt from = in.GetPixFmt();
    const PixFmt to = out.GetPixFmt();
    const std::vector<Component> source = Read(in);
    const std::vector<Component> target = Read(out);
    const int width = static_cast<int>(in.GetFrameInfo().width);
    const int height = static_cast<int>(in.GetFrameInfo().height);
    const int fromBits = Bits(from);
    const int toBits = Bits(to);
    // The picture as R, G, B (8-bit levels) or Y, Cb, Cr (target bits) per pixel.
    const auto pixel = [&](int x, int y) -> Triple {
        if (IsRgb(from)) {
            const Triple rgb{double(source[0].At(x, y)), double(source[1].At(x, y)),
                             double(source[2].At(x, y))};
            return IsRgb(to) ? rgb : RgbToYuv(rgb, matrix, toFull, toBits);
        }
        const AVPixFmtDescriptor& d = Descriptor(from);
        const double mid = std::ldexp(1.0, fromBits - 1);  // a gray source has no chroma
        const int cx = x >> d.log2_chroma_w, cy = y >> d.log2_chroma_h;
        const Triple yuv{double(source[0].At(x, y)),
                         source.size() > 1 ? double(source[1].At(cx, cy)) : mid,
                         source.size() > 2 ? double(source[2].At(cx, cy)) : mid};
        if (IsRgb(to))
            return YuvToRgb(yuv, matrix, fromFull, fromBits);
        const double scale = std::ldexp(1.0, toBits - fromBits);
        return {yuv.a * scale, yuv.b * scale, yuv.c * scale};
    };
    Errors errors;
    if (IsRgb(to)) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Triple want = pixel(x, y);
                const double values[] = {want.a, want.b, want.c};
                for (int c = 0; c < 3; ++c) {
                    const double clamped = std::clamp(values[c], 0.0, 255.0);
                    errors.Add(target[static_cast<std::size_t>(c)].At(x, y) - clamped);
                }
            }
        }
        return errors;
    }
    const AVPixFmtDescriptor& d = Descriptor(to);
    const double max = std::ldexp(1.0, toBits) - 1.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            errors.Add(target[0].At(x, y) - std::clamp(pixel(x, y).a, 0.0, max));
    }
    for (int cy = 0; cy < target[1].height; ++cy) {
        for (int cx = 0; cx < target[1].width; ++cx) {
            double cb = 0, cr = 0;
            int covered = 0;
            for (int y = cy << d.log2_chroma_h; y < std::min(height, (cy + 1) << d.log2_chroma_h);
                 ++y) {
                for (int x = cx << d.log2_chroma_w;
                     x < std::min(width, (cx + 1) << d.log2_chroma_w); ++x) {
                    const Triple want = pixel(x, y);
                    cb += want.b;
                    cr += want.c;
                    ++covered;
                }
            }
            errors.Add(target[1].At(cx, cy) - std::clamp(cb / covered, 0.0, max));
            errors.Add(target[2].At(cx, cy) - std::clamp(cr / covered, 0.0, max));
        }
    }
    return errors;
}

bool FullRange(PixFmt format, const ColorSpace& space) {
    const std::string_view name = PixFmtName(format);
    return IsRgb(format) || name.substr(0, 4) == "yuvj" || name == "gray" || space.fullRange;
}

constexpr PixFmt Av(AVPixelFormat format) {
    return static_cast<PixFmt>(format);
}

struct Case {
    PixFmt from;
    PixFmt to;
    Matrix matrix;
    bool full;
    const char* path;  // the function the scaler must choose
    double worst;      // levels (of the target's bit depth)
    double mean;
};

std::string Name(const Case& c) {
    const char* matrices[] = {"bt601", "bt709", "bt2020"};
    return std::string(PixFmtName(c.from)) + "->" + std::string(PixFmtName(c.to)) + " " +
           matrices[static_cast<int>(c.matrix)] + (c.full ? " full" : " limited");
}

// Tolerances (in levels, before the reference's own rounding): RGB reorders
// and same-range copies are exact. libyuv's RGB-to-YUV rows use 7-bit
// coefficients and average in two rounded steps (1.6 seen). Its YUV-to-RGB
// rows use 6-bit coefficients (2.9 seen, mean 1.3 on the smallest frames). 4:2:2 and 4:4:4 into
// 4:2:0 average rows in 8 bits; 10-bit samples are truncated to 8 (0.75 of a level, mean 0.4). The
// kernel is within 0.55 of the equations by construction; the rounded
// result is then 1 level off at worst.
const Case kCases[] = {
    {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt601, false, "ARGBToI420", 1.5, 0.5},
    {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt601, false, "ARGBToI420", 1.5, 0.5},
    {PixFmt::Rgba, PixFmt::Yuv420p, Matrix::Bt601, false, "ABGRToI420", 1.5, 0.5},
    {PixFmt::Argb, PixFmt::Yuv420p, Matrix::Bt601, false, "BGRAToI420", 1.5, 0.5},
    {PixFmt::Abgr, PixFmt::Yuv420p, Matrix::Bt601, false, "RGBAToI420", 1.5, 0.5},
    {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt601, false, "RAWToI420", 1.5, 0.5},
    {PixFmt::Bgr24, PixFmt::Yuvj420p, Matrix::Bt601, true, "RGB24ToJ420", 1.5, 0.5},
    {PixFmt::Bgra, PixFmt::Nv12, Matrix::Bt601, false, "ARGBToNV12", 1.5, 0.5},
    {PixFmt::Rgba, PixFmt::Nv21, Matrix::Bt601, false, "ABGRToNV21", 1.5, 0.5},
    {PixFmt::Bgra, PixFmt::Yuv422p, Matrix::Bt601, false, "ARGBToI422", 1.5, 0.5},
    {PixFmt::Bgra, PixFmt::Yuv444p, Matrix::Bt601, false, "ARGBToI444", 1.5, 0.5},
    {PixFmt::Bgra, PixFmt::Yuyv422, Matrix::Bt601, false, "ARGBToYUY2", 1.5, 0.5},

    {PixFmt::Yuv420p, PixFmt::Bgra, Matrix::Bt601, false, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, true, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuvj420p, PixFmt::Rgb0, Matrix::Bt709, true, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Argb, Matrix::Bt2020, true, "I420ToRGBAMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Abgr, Matrix::Bt709, true, "I420ToRGBAMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Rgb24, Matrix::Bt601, false, "I420ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Bgr24, Matrix::Bt2020, true, "I420ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuvj422p, PixFmt::Rgba, Matrix::Bt709, true, "I422ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv422p, PixFmt::Rgb24, Matrix::Bt601, false, "I422ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuv444p, PixFmt::Bgra, Matrix::Bt601, false, "I444ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv444p, PixFmt::Rgb24, Matrix::Bt2020, true, "I444ToRGB24Matrix", 3, 1.25},
    {PixFmt::Nv12, PixFmt::Bgra, Matrix::Bt601, false, "NV12ToARGBMatrix", 3, 1.25},
    {PixFmt::Nv12, PixFmt::Rgba, Matrix::Bt709, true, "NV21ToARGBMatrix", 3, 1.25},
    {PixFmt::Nv21, PixFmt::Rgb24, Matrix::Bt601, true, "NV12ToRGB24Matrix", 3, 1.25},
    {Av(AV_PIX_FMT_YUV420P10LE), PixFmt::Bgra, Matrix::Bt709, true, "I010ToARGBMatrix", 3, 1.25},
    {Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Rgba, Matrix::Bt601, false, "I210ToARGBMatrix", 3, 1.25},
    {Av(AV_PIX_FMT_P010LE), PixFmt::Bgra, Matrix::Bt2020, true, "P010ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuyv422, PixFmt::Bgra, Matrix::Bt601, false, "YUY2ToARGB", 3, 1.25},

    {PixFmt::Nv12, PixFmt::Yuv420p, Matrix::Bt709, false, "NV12ToI420", 0, 0},
    {PixFmt::Nv21, PixFmt::Yuv420p, Matrix::Bt709, false, "NV21ToI420", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Nv12, Matrix::Bt709, false, "I420ToNV12", 0, 0},
    {PixFmt::Nv12, PixFmt::Nv21, Matrix::Bt709, false, "NV21ToNV12", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Yuvj420p, Matrix::Bt709, true, "I420Copy", 0, 0},
    {PixFmt::Yuv422p, PixFmt::Yuv420p, Matrix::Bt709, false, "I422ToI420", 1, 0.5},
    {PixFmt::Yuv444p, PixFmt::Yuv420p, Matrix::Bt709, false, "I444ToI420", 1, 0.5},
    {PixFmt::Yuyv422, PixFmt::Yuv420p, Matrix::Bt709, false, "YUY2ToI420", 1, 0.5},
    {PixFmt::Yuv422p, PixFmt::Yuyv422, Matrix::Bt709, false, "I422ToYUY2", 0, 0},
    {Av(AV_PIX_FMT_YUV420P10LE), PixFmt::Yuv420p, Matrix::Bt709, false, "I010ToI420", 0.75, 0.4},
    {Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv420p, Matrix::Bt709, false, "I210ToI420", 1, 0.5},
    {PixFmt::Gray8, PixFmt::Yuvj420p, Matrix::Bt601, true, "I400ToI420", 0, 0},

    {PixFmt::Bgra, PixFmt::Rgba, Matrix::Bt709, false, "ARGBShuffle", 0, 0},
    {PixFmt::Argb, PixFmt::Bgr0, Matrix::Bt709, false, "ARGBShuffle", 0, 0},
    {PixFmt::Bgr0, PixFmt::Rgba, Matrix::Bt709, false, "ARGBShuffle+ARGBCopyYToAlpha", 0, 0},
    {PixFmt::Rgb24, PixFmt::Rgba, Matrix::Bt709, false, "RGB24ToARGB", 0, 0},
    {PixFmt::Bgr24, PixFmt::Argb, Matrix::Bt709, false, "RAWToRGBA", 0, 0},
    {PixFmt::Rgba, PixFmt::Bgr24, Matrix::Bt709, false, "ARGBToRAW", 0, 0},
    {PixFmt::Rgb24, PixFmt::Bgr24, Matrix::Bt709, false, "RAWToRGB24", 0, 0},

    {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgr24, PixFmt::Yuv420p, Matrix::Bt2020, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Rgba, PixFmt::Yuvj420p, Matrix::Bt709, true, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt2020, true, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Argb, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Xbgr, PixFmt::Yuvj420p, Matrix::Bt601, true, "RgbToYuvHd", 1, 0.3},
};

// Odd sizes, a single pixel, and widths past one and several vectors.
const FrameInfo kSizes[] = {{1, 1}, {2, 2}, {33, 17}, {67, 5}, {1001, 9}};

TEST(FrameScalerPathsTest, DirectPathsMatchTheColourEquations) {
    for (const Case& c : kCases) {
        for (const FrameInfo& info : kSizes) {
            const std::string name =
                Name(c) + " " + std::to_string(info.width) + "x" + std::to_string(info.height);
            SCOPED_TRACE(name);
            const ColorSpace space{c.matrix, c.full};
            const auto in = Smooth(c.from, info, space);
            auto out = DataVideoFF::Create(space, c.to, info);
            FrameScaler scaler;
            scaler.Convert(static_cast<const DataVideoFF&>(*in), static_cast<DataVideoFF&>(*out));
            EXPECT_STREQ(scaler.PathName(), c.path);
            const Errors errors =
                Check(static_cast<const DataVideoFF&>(*in), static_cast<const DataVideoFF&>(*out),
                      c.matrix, FullRange(c.from, space), FullRange(c.to, space));
            EXPECT_LE(errors.worst, c.worst + 0.5) << name;  // + the reference's own rounding
            EXPECT_LE(errors.Mean(), c.mean + 0.25) << name;
        }
    }
}

// libyuv's limited-range BT.709 and BT.2020 YUV-to-RGB constants saturate the
// blue coefficient (up to 12 levels off), so those pairs stay with libswscale.
TEST(FrameScalerPathsTest, LimitedRangeHdIntoRgbStaysWithLibswscale) {
    const PixFmt sources[] = {PixFmt::Yuv420p, PixFmt::Nv12, PixFmt::Yuv422p};
    for (const Matrix matrix : {Matrix::Bt709, Matrix::Bt2020}) {
        for (const PixFmt from : sources) {
            const ColorSpace space{matrix, false};
            const auto in = Smooth(from, {16, 8}, space);
            auto out = DataVideoFF::Create(space, PixFmt::Rgba, {16, 8});
            FrameScaler scaler;
            scaler.Convert(static_cast<const DataVideoFF&>(*in), static_cast<DataVideoFF&>(*out));
            EXPECT_STREQ(scaler.PathName(), "libswscale") << PixFmtName(from);
        }
    }
}

// A padding byte turns into an opaque alpha; a real alpha is carried.
TEST(FrameScalerPathsTest, ReordersCarryAlphaOrMakeItOpaque) {
    struct AlphaCase {
        PixFmt from;
        PixFmt to;
        bool opaque;
    } cases[] = {{PixFmt::Bgra, PixFmt::Abgr, false},
                 {PixFmt::Bgr0, PixFmt::Rgba, true},
                 {PixFmt::Rgb24, PixFmt::Bgra, true},
                 {PixFmt::Yuv420p, PixFmt::Rgba, true}};
    const FrameInfo info{37, 6};
    for (const AlphaCase& c : cases) {
        SCOPED_TRACE(std::string(PixFmtName(c.from)) + "->" + std::string(PixFmtName(c.to)));
        const ColorSpace space{Matrix::Bt709, false};
        const auto in = Smooth(c.from, info, space);
        auto& source = static_cast<DataVideoFF&>(*const_cast<IDataVideo*>(in.get()));
        if (c.from == PixFmt::Bgr0) {
            // The padding bytes hold anything.
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 37; ++x)
                    source.PlaneData()[0][y * source.LineSizes()[0] + x * 4 + 3] = 7;
            }
        }
        auto out = DataVideoFF::Create(space, c.to, info);
        FrameScaler scaler;
        scaler.Convert(source, static_cast<DataVideoFF&>(*out));
        const std::vector<Component> target = Read(static_cast<const DataVideoFF&>(*out));
        const std::vector<Component> original = Read(source);
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 37; ++x) {
                const int want = c.opaque ? 255 : original[3].At(x, y);
                ASSERT_EQ(target[3].At(x, y), want) << x << "," << y;
            }
        }
    }
}

// Restricts the calling thread (and so what sched_getaffinity reports for
// it) to the first `cpus` of its CPUs until destroyed.
class AffinityLimit {
  public:
    explicit AffinityLimit(int cpus) {
        sched_getaffinity(0, sizeof m_saved, &m_saved);
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved)) {
                CPU_SET(cpu, &limited);
                ++kept;
            }
        }
        sched_setaffinity(0, sizeof limited, &limited);
    }
    ~AffinityLimit() { sched_setaffinity(0, sizeof m_saved, &m_saved); }
    AffinityLimit(const AffinityLimit&) = delete;
    AffinityLimit& operator=(const AffinityLimit&) = delete;

  private:
    cpu_set_t m_saved;
};

// Bands: never more than the CPUs, none below the size where they pay, and
// the same bytes as one whole-frame call.
TEST(FrameScalerPathsTest, BandsFollowTheCpusAndTheSizeAndChangeNoByte) {
    struct BandCase {
        PixFmt from;
        PixFmt to;
        Matrix matrix;
        FrameInfo info;
        bool banded;  // with two or more CPUs
    } cases[] = {
        {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, {1920, 1081}, true},   // kernel
        {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt601, {1921, 1083}, true},    // libyuv
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, {1920, 1080}, true},    // libyuv
        {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, {1280, 720}, false},   // direct, small
        {PixFmt::Yuv420p, PixFmt::Yuv410p, Matrix::Bt709, {400, 300}, false},  // libswscale, small
    };
    const int cpus = UsableCpus();
    for (const BandCase& c : cases) {
        SCOPED_TRACE(std::string(PixFmtName(c.from)) + "->" + std::string(PixFmtName(c.to)) + " " +
                     std::to_string(c.info.width) + "x" + std::to_string(c.info.height));
        const ColorSpace space{c.matrix, false};
        const auto in = Smooth(c.from, c.info, space);
        const auto& source = static_cast<const DataVideoFF&>(*in);
        auto whole = DataVideoFF::Create(space, c.to, c.info);
        auto banded = DataVideoFF::Create(space, c.to, c.info);
        FrameScaler oneBand(1);
        oneBand.Convert(source, static_cast<DataVideoFF&>(*whole));
        EXPECT_EQ(oneBand.Bands(), 1);
        FrameScaler scaler;
        scaler.Convert(source, static_cast<DataVideoFF&>(*banded));
        EXPECT_LE(scaler.Bands(), std::min(cpus, FrameScaler::kMaxBands));
        EXPECT_EQ(scaler.Bands() > 1, c.banded && cpus > 1);
        const std::vector<Component> ca = Read(static_cast<const DataVideoFF&>(*whole));
        const std::vector<Component> cb = Read(static_cast<const DataVideoFF&>(*banded));
        for (std::size_t k = 0; k < ca.size(); ++k)
            EXPECT_TRUE(ca[k].samples == cb[k].samples) << "component " << k;

        // Two CPUs: two bands at most, whatever the machine has.
        const AffinityLimit limit(2);
        FrameScaler twoCpus;
        auto limited = DataVideoFF::Create(space, c.to, c.info);
        twoCpus.Convert(source, static_cast<DataVideoFF&>(*limited));
        EXPECT_LE(twoCpus.Bands(), 2);
        EXPECT_TRUE(Read(static_cast<const DataVideoFF&>(*limited))[0].samples == ca[0].samples);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
