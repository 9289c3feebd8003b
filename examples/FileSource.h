// A video file as a source stream on the stand-in host: the first video
// stream of any container and codec that the FFmpeg libraries read.
//
// Frames keep the decoder's own pixel format. They come as system-memory
// frames, as GPU frames uploaded inside GetFrame() (the way a hardware decoder
// hands frames over), or both in turn by frame number (FF for even numbers). Time stamps,
// durations, positions and the length are microseconds, counted from the stream's first time stamp;
// a frame without a duration of its own lasts one frame period of the stream's frame rate.
// System-memory frames hold the decoder's own buffers where their layout suits the host's
// frames (DataVideoFF::Adopt), so they are shared with the decoder and read only until it lets
// go of them; the others are copied once, and FramesCopied() counts them. A frame outlives the
// source. The colour space is the stream's: the matrix and range it states, else BT.601 below
// 720 lines and BT.709 from 720 up, limited range but for RGB and the full-range yuvj formats.
//
// Seek(position) moves to the key frame at or before position and decodes
// forward from it: the next frame is the one that holds the position, or the
// first one after it.
//
// Errors: the constructor raises MediaError naming the file and the
// libraries' reason (missing, not a container, no video stream, no decoder);
// GetFrame() raises MediaError for a packet that cannot be read or decoded or
// a frame that the decoder finds damaged (checksums are checked where the
// stream has them; damage before a seek position is passed over), moves the
// position past it, and goes on after it when called again; at the end it
// raises MediaError once when the frames stop more than a frame period short
// of the video's stated length (a file cut short), or when its packets gave
// no frame at all. That length is the video stream's own, as its duration or
// frame count, wherever the container states one; the file's length stands
// for it only when the file holds nothing else. A packet that cannot be read
// or is damaged is reported once the frames decoded before it are out, so
// the frames delivered do not depend on the decoder's threads. PNG's chunk
// checksums are not checked (a picture other readers show is shown).
//
// Threads: GetFrame() is called by one thread at a time. Seek() waits for a
// GetFrame() in progress. StopStream(), Interrupt() and the queries may come
// from any thread and never wait for decoding; Interrupt() also ends a read
// that is waiting for the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Base/Mutex.h"
#include "SyntheticSource.h"
#include "Zolvane/Proc/Streams.h"

namespace Ferrolink::Samples {

// A file that cannot be opened, read, decoded or written; the message names
// the file and says why.
class MediaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FileSourceOptions {
    std::string path;
    SourceKind kind = SourceKind::FF;
    int decoderThreads = 0;  // 0: as many as the decoder finds useful
};

class FileSource final : public Zolvane::Proc::IStreamVideo {
  public:
    static constexpr std::int64_t kUnitsPerSecond = 1'000'000;

    explicit FileSource(const FileSourceOptions& options);

    ZOLVANE_REFCOUNT_IMPL()

    // The memory kind of the frame with this number.
    std::uint8_t KindOf(std::uint64_t number) const noexcept;
    // The number of the frame with this time stamp: the frame periods from
    // the start, rounded.
    std::uint64_t FrameNumber(std::int64_t timeStamp) const noexcept;
    // The number of frames the file says it holds (or its length times its
    // frame rate); 0 when it says nothing.
    std::uint64_t FrameCountHint() const noexcept { return m_frameCountHint; }
    // Decoded pictures whose pixels were copied out of the decoder's buffers
    // into a frame of the host's own, because their layout did not suit it.
    std::uint64_t FramesCopied() const noexcept {
        return m_framesCopied.load(std::memory_order_relaxed);
    }
    const std::string& Path() const noexcept { return m_options.path; }

    void Initialize(const Zolvane::Core::Property& parameters) override;
    Zolvane::Core::Property GetSettings() const override;
    std::int64_t GetLength() const override { return m_length; }
    std::int64_t GetPosition() const override;
    boost::intrusive_ptr<Zolvane::Proc::IData> GetData() override;
    void Seek(std::int64_t position, boost::intrusive_ptr<Zolvane::IRefCountable> context) override;
    std::string GetStreamName() const override { return m_options.path; }
    bool SetOption(const std::string& key, const std::string& value) override;
    Zolvane::Core::Property GetStatistic() const override;
    void StopStream() override;
    bool IsFinished() const override;
    void Interrupt() override;
    void Accept(Zolvane::Proc::IStreamVisitor& visitor) override;

    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> GetFrame() override;
    Zolvane::Proc::FormatCodecVideo GetFormatCodec() const override { return m_formatCodec; }

  private:
    struct Decoder;

    ~FileSource() override;

    // The steps of GetFrame().
    // Decodes until a frame at or after the seek position comes out; null at
    // the end of the stream or once interrupted.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> ReadFrame() ZOLVANE_REQUIRES(m_decodeMutex);
    // Marks the end of the stream; raises MediaError when the file is cut short.
    void ReachEnd() ZOLVANE_REQUIRES(m_decodeMutex);
    // The decoder's picture as a frame of the requested kind; null for a
    // picture that ends before the seek position. Leaves the picture blank.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> TakePicture() ZOLVANE_REQUIRES(m_decodeMutex);
    // The picture as a system-memory frame: its own buffers, else a copy.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> SystemFrame(
        const Zolvane::Proc::ColorSpace& colorSpace) ZOLVANE_REQUIRES(m_decodeMutex);
    // Raises MediaError for a decoder error, unless it comes before a seek position.
    void CheckDecoder(int rc) ZOLVANE_REQUIRES(m_decodeMutex);
    // Reads the next packet of the video stream and gives it to the decoder
    // (the end of the file as the decoder's drain); false once interrupted.
    bool FeedDecoder() ZOLVANE_REQUIRES(m_decodeMutex);
    // Drains the decoder, and raises MediaError once its last frame is out.
    void FailAfterDrain(std::int64_t resumeAt, std::string reason) ZOLVANE_REQUIRES(m_decodeMutex);
    // Moves the position past what failed, then raises MediaError.
    [[noreturn]] void Fail(std::int64_t resumeAt, const std::string& reason);
    static int OnBlockingRead(void* self) noexcept;

    Zolvane::RefCountImpl m_refCount;
    const FileSourceOptions m_options;
    Zolvane::Base::Mutex m_decodeMutex;
    const std::unique_ptr<Decoder> m_decoder ZOLVANE_PT_GUARDED_BY(m_decodeMutex);
    Zolvane::Proc::FormatCodecVideo m_formatCodec;
    std::int64_t m_length = Zolvane::Proc::kUnknownPosition;       // the video's, else the file's
    std::int64_t m_videoLength = Zolvane::Proc::kUnknownPosition;  // as stated, when it is
    std::int64_t m_framePeriod = 40'000;
    std::uint64_t m_frameCountHint = 0;

    std::atomic<bool> m_stopped{false};      // StopStream or Interrupt until Seek
    std::atomic<bool> m_interrupted{false};  // ends reads that wait for the file
    std::atomic<bool> m_ended{false};        // the decoder gave its last frame
    std::atomic<std::int64_t> m_position{0};
    std::atomic<std::uint64_t> m_framesRead{0};
    std::atomic<std::uint64_t> m_framesSkipped{0};  // decoded to reach a seek position
    std::atomic<std::uint64_t> m_framesCopied{0};   // out of the decoder's buffers; relaxed
    std::atomic<std::uint64_t> m_failures{0};       // raised by GetFrame; relaxed
    std::atomic<std::int64_t> m_timeNs{0};          // spent in GetFrame; relaxed
};

}  // namespace Ferrolink::Samples
