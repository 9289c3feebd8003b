// Writes delivered frames to a video file with the FFmpeg libraries, so that a
// person can watch what the bridge delivered.
//
// The container comes from the file name. The codec is FFV1 (lossless,
// version 3 with slice checksums) when the container can hold it, else the container's own default
// video codec at near-lossless quality. The encoder takes the frames' pixel format when it can,
// else the closest one it has (losslessly where one exists); frames are converted with libswscale
// as needed, and scaled to the first frame's size when a later one differs. GPU frames are
// downloaded first.
//
// Frames are written in the order given, one frame period apart at the
// given frame rate, whatever their own time stamps: a run with seeks delivers
// the same time stamps more than once, and the file shows the run as it went.
//
// Not thread-safe: one thread writes and finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Ferrolink::Samples {

class VideoFileWriter {
  public:
    // Raises MediaError when no container is known for the file name. Opens
    // nothing yet: the encoder and the file are set up by the first frame.
    // codec: an encoder's name, e.g. "mpeg4"; empty for the default.
    VideoFileWriter(std::string path, double frameRate, std::string codec = "");
    // Leaves an unfinished file as it is.
    ~VideoFileWriter();
    VideoFileWriter(const VideoFileWriter&) = delete;
    VideoFileWriter& operator=(const VideoFileWriter&) = delete;

    // Raises MediaError (file and reason) when the file or the encoder cannot
    // be set up or the frame cannot be written.
    void Write(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame);
    // Flushes the encoder and closes the file; without a frame written, no
    // file is made. Raises MediaError.
    void Finish();

    std::uint64_t FramesWritten() const noexcept { return m_written; }
    // The encoder's name, e.g. "ffv1"; empty before the first frame.
    std::string CodecName() const;

    // The codec that a file of this name would get; raises MediaError when no
    // container is known for the name.
    static std::string DefaultCodecFor(const std::string& path);

  private:
    struct Encoder;

    void Open(const Zolvane::Proc::DataVideoFF& first);
    void Drain(bool flushing);

    const std::string m_path;
    const double m_frameRate;
    const std::string m_codec;
    std::unique_ptr<Encoder> m_encoder;
    std::uint64_t m_written = 0;
    bool m_finished = false;
};

}  // namespace Ferrolink::Samples
