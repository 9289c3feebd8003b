// Writes delivered frames to a video file, an image sequence or a single
// image with the FFmpeg libraries, so that a person can watch what the bridge
// delivered.
//
// The container comes from the file name (".mkv", ".mp4", ".y4m", ...): a
// name with a frame number pattern ("frame%04d.png") is an image sequence, an
// image name without one ("last.png") a single image that holds the last
// frame written. The codec is FFV1 (lossless, version 3 with slice checksums)
// when the container can hold it, else the one libavformat picks for the name
// (PNG for .png, JPEG for .jpg, the container's default video codec
// elsewhere) at near-lossless quality. The encoder takes the frames' pixel
// format when it can (and the container takes it), else the closest one it
// has; frames are converted with libswscale as needed, and scaled to the
// first frame's size when a later one differs. GPU frames are downloaded
// first. The stream is tagged with the matrix and range of the frames as
// written (RGB, full range, for RGB formats; JPEG pictures are full range),
// and a full-range input stays full range.
//
// Time: in containers that keep a time stamp per frame (Matroska, WebM, NUT,
// MP4, MOV, ...) each frame keeps its own time stamp and duration, counted
// from the first frame (to the millisecond in Matroska, on a 90 kHz clock in
// MP4 and MOV, 30 kHz for MPEG-4 Part 2 and H.263 there); a frame whose time
// stamp comes before the one before (a run that seeks back) starts a new
// stretch right at the end of the frame before, so the file runs forward
// without a gap or an overlap, and one that repeats it goes on the next tick,
// moving nothing after it. Containers of one frame rate (AVI, Y4M, MPEG, ...)
// hold each frame in the slot of the given rate that its time falls into:
// the frame before is repeated over a gap, and a frame whose slot is taken
// is dropped (said in Notes()), so the times hold and the audio is untouched.
// Image sequences hold the frames in the order given. Where the frames keep
// the size (and the format) of the file they came from, its sample aspect
// ratio and field order (and chroma location) are kept.
//
// The file the frames came from, when given, is read a second time: the
// stream is tagged with its video's colour primaries and transfer (which
// the frames do not carry and no conversion here changes), and when asked
// its audio streams that the container can hold (and writes a header for) are copied packet for
// packet (no re-encoding), on the video's clock (both counted from the video
// stream's first time stamp), interleaved by time, up to the end of the last
// frame written; the others are left out with a note.
//
// Files: everything is written into a TemporaryOutput in the target's folder
// (made by the constructor, so that a folder that cannot be written to is
// known before the run: an unnamed file where the file system has them, a
// short hidden name elsewhere) and put into place by Finish(). A writer that
// is destroyed unfinished removes what it wrote, so a failed run never leaves
// a half-written file under the final name nor touches a file already there.
// An existing file is replaced only when replace is set (keeping its mode,
// owner and other hard links; a FIFO or device is written into); otherwise
// Finish() refuses to put the new file in its place.
//
// Not thread-safe: one thread writes and finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

struct AVCodec;
struct AVFrame;
struct AVOutputFormat;

namespace Ferrolink::Samples {

class OriginFile;
class TemporaryOutput;

struct VideoFileWriterOptions {
    std::string path;
    double frameRate = 25.0;  // for containers without time stamps; 0 or less: 25
    std::string codec;        // an encoder's name, e.g. "mpeg4"; empty: by the file name
    bool replace = false;     // a file already at path may be replaced
    std::string from;         // the file the frames came from; empty: none
    bool copyAudio = false;   // copy the audio streams of from
};

class VideoFileWriter {
  public:
    // Raises MediaError (file and reason) when no container or encoder is
    // known for the file name or the temporary file cannot be made.
    explicit VideoFileWriter(VideoFileWriterOptions options);
    VideoFileWriter(std::string path, double frameRate, std::string codec = "");
    // Removes what an unfinished writer wrote.
    ~VideoFileWriter();
    VideoFileWriter(const VideoFileWriter&) = delete;
    VideoFileWriter& operator=(const VideoFileWriter&) = delete;

    // Raises MediaError (file and reason) when the file or the encoder cannot
    // be set up or the frame cannot be written.
    void Write(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame);
    // Flushes the encoder, closes the file and renames it into place; without
    // a frame written, no file is made. Raises MediaError.
    void Finish();

    std::uint64_t FramesWritten() const noexcept { return m_written; }
    // The encoder's name, e.g. "ffv1"; empty before the first frame.
    std::string CodecName() const;
    // Constant-rate containers: frames repeated over gaps, and dropped for a
    // slot another frame took.
    std::uint64_t FramesRepeated() const noexcept { return m_framesRepeated; }
    std::uint64_t FramesDropped() const noexcept { return m_framesDropped; }
    // Audio packets copied so far.
    std::uint64_t AudioPacketsCopied() const noexcept;
    // One line each about what was left out (an audio stream the container
    // cannot hold, ...).
    const std::vector<std::string>& Notes() const noexcept { return m_notes; }

    // Whether a name is an image sequence pattern ("frame%04d.png").
    static bool IsImageSequence(const std::string& path);
    // Whether a name is a single image ("last.png", "last.jpg").
    static bool IsSingleImage(const std::string& path);
    // The file that an image sequence writes first; the path itself otherwise.
    static std::string FirstFileOf(const std::string& path);

  private:
    struct Encoder;

    void Open(const Zolvane::Proc::DataVideoFF& first);
    void Configure(Encoder& encoder, const AVCodec& codec, const AVOutputFormat& container,
                   const Zolvane::Proc::DataVideoFF& first) const;
    AVFrame* Picture(const Zolvane::Proc::DataVideoFF& system);
    void Drain(bool flushing);
    void CopyAudioUntil(std::int64_t end);
    std::int64_t OutputTime(const Zolvane::Proc::IDataVideo& frame);
    // Encodes the frame with this time stamp and duration (encoder time base).
    void Send(const Zolvane::Proc::DataVideoFF& system, std::int64_t pts, std::int64_t duration);
    // Repeats the frame before until slot (constant-rate containers).
    void RepeatUntil(std::int64_t slot);
    // The output time (microseconds) at which the frames written so far end.
    std::int64_t WrittenEnd() const;

    const VideoFileWriterOptions m_options;
    std::unique_ptr<TemporaryOutput> m_temporary;
    std::unique_ptr<Encoder> m_encoder;
    std::unique_ptr<OriginFile> m_origin;
    std::vector<std::string> m_notes;
    std::uint64_t m_written = 0;
    // Constant-rate containers: the frame before, and the frames repeated
    // over gaps and dropped for a taken slot.
    boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> m_previous;
    std::uint64_t m_framesRepeated = 0;
    std::uint64_t m_framesDropped = 0;
    bool m_finished = false;
    // Output clock in microseconds: the end of the last frame written, and
    // the shift from frame time stamps to output time.
    std::int64_t m_lastTimeStamp = 0;
    std::int64_t m_outputEnd = 0;
    std::int64_t m_shift = 0;
    std::int64_t m_lastPts = 0;
};

}  // namespace Ferrolink::Samples
