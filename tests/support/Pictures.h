// Test pictures: frames built from and read back as the visible bytes of each
// plane (rows without their padding; a palette as its 1024 bytes), libswscale's
// own conversion of a whole frame as the reference for the host's, the
// difference of two pictures, and a download of a GPU picture run on the GPU
// service's context. Header-only, so the host's tests and the product's tests
// share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc::Testing {

using PlaneBytes = std::vector<std::vector<std::uint8_t>>;

// Bytes of one visible row of a plane, and the plane's row count.
inline std::size_t VisibleRowBytes(const DataVideoFF& frame, int plane) {
    if (frame.LineSizes()[plane] == 0)
        return frame.Plane(plane).size();
    return static_cast<std::size_t>(
        av_image_get_linesize(static_cast<AVPixelFormat>(frame.GetPixFmt()),
                              static_cast<int>(frame.GetFrameInfo().width), plane));
}

inline std::size_t PlaneRows(const DataVideoFF& frame, int plane) {
    const int lineSize = frame.LineSizes()[plane];
    return lineSize == 0 ? 1 : frame.Plane(plane).size() / static_cast<std::size_t>(lineSize);
}

inline PlaneBytes VisibleBytes(const IDataVideo& video) {
    const auto& frame = dynamic_cast<const DataVideoFF&>(video);
    PlaneBytes planes;
    for (int p = 0; p < frame.PlaneCount(); ++p) {
        const std::size_t rowBytes = VisibleRowBytes(frame, p);
        const auto lineSize = static_cast<std::size_t>(frame.LineSizes()[p]);
        std::vector<std::uint8_t>& bytes = planes.emplace_back();
        for (std::size_t y = 0; y < PlaneRows(frame, p); ++y) {
            const std::uint8_t* row = frame.PlaneData()[p] + y * lineSize;
            bytes.insert(bytes.end(), row, row + rowBytes);
        }
    }
    return planes;
}

// The first plane's visible bytes: all of a packed format's pixels.
inline std::vector<std::uint8_t> PackedBytes(const IDataVideo& video) {
    return VisibleBytes(video).at(0);
}

inline boost::intrusive_ptr<IDataVideo> FrameWithBytes(const ColorSpace& colorSpace, PixFmt format,
                                                       const FrameInfo& info,
                                                       const PlaneBytes& planes) {
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(colorSpace, format, info);
    auto& frame = static_cast<DataVideoFF&>(*video);
    if (planes.size() != static_cast<std::size_t>(frame.PlaneCount()))
        throw std::invalid_argument("FrameWithBytes: wrong plane count");
    for (int p = 0; p < frame.PlaneCount(); ++p) {
        const std::size_t rowBytes = VisibleRowBytes(frame, p);
        const std::size_t rows = PlaneRows(frame, p);
        if (planes[p].size() != rowBytes * rows)
            throw std::invalid_argument("FrameWithBytes: wrong byte count");
        for (std::size_t y = 0; y < rows; ++y) {
            std::memcpy(frame.PlaneData()[p] + y * static_cast<std::size_t>(frame.LineSizes()[p]),
                        planes[p].data() + y * rowBytes, rowBytes);
        }
    }
    return video;
}

namespace Detail {

// libswscale's name for the layout of a full-range "J" format.
inline AVPixelFormat ScalerFormat(PixFmt format) {
    std::string name(PixFmtName(format));
    if (name.starts_with("yuvj"))
        name.erase(3, 1);
    return av_get_pix_fmt(name.c_str());
}

// The range the host gives a format: J formats, RGB, palettes and gray full,
// other YUV formats as the colour space says.
inline bool FullRange(PixFmt format, const ColorSpace& colorSpace) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    const bool yuv = (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
                     descriptor->nb_components >= 3;
    return !yuv || colorSpace.fullRange || std::string(descriptor->name).starts_with("yuvj");
}

inline int SwsMatrix(ColorSpace::Matrix matrix) {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return SWS_CS_ITU601;
        case ColorSpace::Matrix::Bt709:
            return SWS_CS_ITU709;
        case ColorSpace::Matrix::Bt2020:
            return SWS_CS_BT2020;
    }
    return SWS_CS_DEFAULT;
}

class ReadBackTask final : public Ogl::IOglTask {
  public:
    ReadBackTask(boost::intrusive_ptr<Ogl::Frame> picture, boost::intrusive_ptr<IDataVideo> target)
        : IOglTask(Ogl::OglCapability::Transfer, "TestDownload"),
          m_picture(std::move(picture)),
          m_target(std::move(target)) {}
    void Run(Ogl::OglContext& /*context*/, const Ogl::ShaderStorage& shaders) override {
        m_picture->Download(m_target, shaders);
        // The caller may count live frames as soon as the future is ready,
        // before the service drops the task.
        m_picture.reset();
        m_target.reset();
    }

  private:
    boost::intrusive_ptr<Ogl::Frame> m_picture;
    boost::intrusive_ptr<IDataVideo> m_target;
};

}  // namespace Detail

// libswscale's conversion of the whole frame at once into format, with the
// source's colour space on both sides; a copy into the same format.
inline boost::intrusive_ptr<IDataVideo> DirectConversion(const DataVideoFF& source, PixFmt format) {
    const FrameInfo& info = source.GetFrameInfo();
    const ColorSpace& colorSpace = source.GetColorSpace();
    boost::intrusive_ptr<IDataVideo> target = DataVideoFF::Create(colorSpace, format, info);
    auto& out = static_cast<DataVideoFF&>(*target);
    const int width = static_cast<int>(info.width), height = static_cast<int>(info.height);
    if (format == source.GetPixFmt()) {
        // libswscale's identity conversion of nv12 leaves the chroma plane
        // unwritten; a copy is the reference.
        for (int p = 0; p < out.PlaneCount(); ++p) {
            std::copy(source.Plane(p).begin(), source.Plane(p).end(), out.Plane(p).begin());
        }
        return target;
    }
    SwsContext* context =
        sws_getContext(width, height, Detail::ScalerFormat(source.GetPixFmt()), width, height,
                       Detail::ScalerFormat(format), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (context == nullptr)
        throw std::invalid_argument("DirectConversion: no scaler for the pair");
    const int* coefficients = sws_getCoefficients(Detail::SwsMatrix(colorSpace.matrix));
    sws_setColorspaceDetails(
        context, coefficients, Detail::FullRange(source.GetPixFmt(), colorSpace) ? 1 : 0,
        coefficients, Detail::FullRange(format, colorSpace) ? 1 : 0, 0, 1 << 16, 1 << 16);
    sws_scale(context, source.PlaneData(), source.LineSizes(), 0, height, out.PlaneData(),
              out.LineSizes());
    sws_freeContext(context);
    return target;
}

struct Difference {
    int worst = 0;          // the largest difference of two bytes
    double mean = 0.0;      // over all bytes
    bool sameShape = true;  // the same planes of the same sizes
};

inline Difference Compare(const PlaneBytes& a, const PlaneBytes& b) {
    Difference difference;
    if (a.size() != b.size()) {
        difference.sameShape = false;
        return difference;
    }
    double total = 0;
    std::size_t count = 0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        if (a[p].size() != b[p].size()) {
            difference.sameShape = false;
            return difference;
        }
        for (std::size_t i = 0; i < a[p].size(); ++i) {
            const int d = std::abs(a[p][i] - b[p][i]);
            difference.worst = std::max(difference.worst, d);
            total += d;
            ++count;
        }
    }
    difference.mean = count == 0 ? 0.0 : total / static_cast<double>(count);
    return difference;
}

// A new system-memory frame of the picture in the given format, downloaded
// on the service's context; raises what the download raised.
inline boost::intrusive_ptr<IDataVideo> DownloadOnService(
    const boost::intrusive_ptr<Ogl::Frame>& picture, PixFmt format,
    const ColorSpace& colorSpace = {}) {
    boost::intrusive_ptr<IDataVideo> target =
        DataVideoFF::Create(colorSpace, format, picture->Info());
    const boost::intrusive_ptr<Ogl::IOglTask> task = new Detail::ReadBackTask(picture, target);
    Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    task->GetFuture().Wait();
    return target;
}

}  // namespace Zolvane::Proc::Testing
