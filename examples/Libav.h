// Small helpers shared by the samples that use the FFmpeg libraries: owning
// pointers for their objects, their error codes as text, and the mapping
// between the host's colour spaces and theirs. Included only from .cpp files,
// so that the samples' headers stay free of the libraries' headers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "Zolvane/Proc/PixelFormat.h"

namespace Ferrolink::Samples::Libav {

struct InputCloser {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
struct OutputFreer {
    void operator()(AVFormatContext* context) const noexcept { avformat_free_context(context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct ScalerFreer {
    void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputFreer>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;

// Drops a packet's payload when it leaves scope, however the scope is left.
class PacketUnref {
  public:
    explicit PacketUnref(AVPacket* packet) noexcept : m_packet(packet) {}
    ~PacketUnref() { av_packet_unref(m_packet); }
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;

  private:
    AVPacket* m_packet;
};

// The libraries' description of an error code, e.g. "Invalid data found when
// processing input".
std::string ErrorText(int code);

Packet NewPacket();
Frame NewFrame();

AVColorSpace ToLibav(Zolvane::Proc::ColorSpace::Matrix matrix) noexcept;

// Sets the YUV matrix and ranges of a converter from the host's colour spaces;
// a no-op for the sides that are RGB.
void SetScalerColors(SwsContext* scaler, const Zolvane::Proc::ColorSpace& from,
                     const Zolvane::Proc::ColorSpace& to) noexcept;

}  // namespace Ferrolink::Samples::Libav
