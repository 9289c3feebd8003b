// What a file name's container and its encoders take, as the video file
// writer chooses them: the container by the name, the codec, the encoder's
// pixel format, whether the container keeps each frame's time and on what
// clock, and what its header refuses. Raises MediaError where the name
// leaves nothing to write with. Any thread.
#pragma once

#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Ferrolink::Samples {

// The container for a file name; raises MediaError for a name none has.
const AVOutputFormat* ContainerFor(const std::string& path);
// Whether the container writes images (a sequence, or one image).
bool IsImages(const AVOutputFormat& container);
// FFV1 where the container holds it, else the codec libavformat picks for
// the name; raises MediaError where no encoder is there.
const AVCodec* EncoderFor(const AVOutputFormat& container, const std::string& path);
// The frame's own format when the encoder (and the container) take it, else
// the one they take with the least loss.
AVPixelFormat EncoderFormat(const AVCodec& codec, const AVOutputFormat& container,
                            AVPixelFormat frameFormat);
// Containers that keep a time stamp per frame: those that say so, and the
// ISO media family, which keeps each sample's duration.
bool KeepsFrameTimes(const AVOutputFormat& container);
// The time base of a time-stamped container's frames with this codec.
AVRational FrameTimeBase(const AVOutputFormat& container, const AVCodec& codec);
// What writing the header of a container with one stream, described by
// describe, gives: 0, or the libraries' error. Some containers refuse there
// what avformat_query_codec takes (Y4M most pixel formats, MP4 FLAC).
int HeaderResult(const AVOutputFormat& container, const std::function<void(AVStream&)>& describe);

}  // namespace Ferrolink::Samples
