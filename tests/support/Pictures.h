// Test pictures: frames built from and read back as the visible bytes of each
// plane (rows without their padding; a palette as its 1024 bytes), and a
// download of a GPU picture run on the GPU service's context. The oracle for
// converted pixels is ColourReference.h. Header-only, so the host's tests and the product's tests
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

// A system-memory frame whose every plane byte, padding included, depends on
// its place (odd sizes make row lengths, skips and alignments show).
inline boost::intrusive_ptr<IDataVideo> PlacePattern(PixFmt format, const FrameInfo& info) {
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(ColorSpace{}, format, info);
    auto& frame = static_cast<DataVideoFF&>(*video);
    for (int plane = 0; plane < frame.PlaneCount(); ++plane) {
        const auto bytes = frame.Plane(plane);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + plane * 50 + i / 251);
    }
    return video;
}

namespace Detail {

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
