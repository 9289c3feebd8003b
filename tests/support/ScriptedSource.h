// A scriptable source stream for tests of the bridge. GetFrame() hands out the
// scripted frames in order (real system-memory and GPU frames for kinds 1 and
// 2, a plain frame of the given kind otherwise), then null at the end of the
// script. A read can be made to fail, to wait at a gate the test holds, or to
// block until Interrupt(); Interrupt() keeps later reads from blocking until
// the next Seek(), as a live source would. Every operation is counted, and
// each read records the phase the test set when the read began, so a test can
// tell which of its own steps let the producer read. All members may be
// called from any thread. Counts live instances.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Streams.h"
#include "support/Gate.h"
#include "support/LiveCount.h"

namespace Zolvane::Proc::Testing {

struct ScriptedFrame {
    FrameAllocType kind = FrameAllocType::FF;
    std::int64_t timeStamp = 0;
    std::int64_t duration = 10;
    PixFmt pixFmt = PixFmt::Rgba;
    bool end = false;  // the read returns null here; the script goes on after it

    static ScriptedFrame End() {
        ScriptedFrame entry;
        entry.end = true;
        return entry;
    }
};

// count frames of one kind with the time stamps start, start + duration, ...
std::vector<ScriptedFrame> FrameRun(std::size_t count, FrameAllocType kind = FrameAllocType::FF,
                                    std::int64_t start = 0, std::int64_t duration = 10);

// A new frame as the entry says (2x2 pixels).
boost::intrusive_ptr<IDataVideo> MakeFrame(const ScriptedFrame& entry);

class ScriptedSource final : public IStreamVideo, public LiveCount<ScriptedSource> {
  public:
    explicit ScriptedSource(std::vector<ScriptedFrame> frames = {});
    ScriptedSource(const ScriptedSource&) = delete;
    ScriptedSource& operator=(const ScriptedSource&) = delete;

    ZOLVANE_REFCOUNT_IMPL()

    // Script.
    void AppendFrames(const std::vector<ScriptedFrame>& frames);
    // Read number n (counted from 1) raises std::runtime_error("source failed at frame n").
    void FailAtRead(std::size_t n);
    // Reads from number n on pass ReadGate() before they do anything else.
    void GateReadsFrom(std::size_t n);
    Gate& ReadGate() { return m_gate; }
    // Reads from number n on block until Interrupt(); an interrupted read
    // ends the stream, or raises std::runtime_error("read interrupted").
    void BlockReadsFrom(std::size_t n, bool raiseWhenInterrupted = false);
    void SetPhase(int phase);
    void SetPosition(std::int64_t position);
    void SetFormatCodec(const FormatCodecVideo& codec);
    // GPU entries read from then on wrap this picture (of any size) rather
    // than an upload of their own.
    void SetGpuPicture(boost::intrusive_ptr<Ogl::Frame> picture);

    // Observations.
    std::size_t ReadCount() const;               // reads begun
    void WaitForReads(std::size_t count) const;  // until that many reads have begun
    std::vector<int> ReadPhases() const;         // the phase of each read, in order
    int SeekCount() const { return m_seeks.load(); }
    std::int64_t LastSeekPosition() const;
    boost::intrusive_ptr<IRefCountable> LastSeekContext() const;
    int InterruptCount() const;
    void WaitForInterrupts(int count) const;  // until Interrupt() has been called that often
    int StopStreamCount() const { return m_stopStreams.load(); }
    int GetPositionCount() const { return m_positionQueries.load(); }
    int AcceptCount() const { return m_accepts.load(); }
    std::vector<std::string> Options() const;  // "key=value" of every SetOption

    // IStream and IStreamVideo.
    void Initialize(const Core::Property& parameters) override;
    Core::Property GetSettings() const override;
    std::int64_t GetLength() const override { return 5000; }
    std::int64_t GetPosition() const override;
    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) override;
    std::string GetStreamName() const override { return "scripted"; }
    // Knows only the key "known".
    bool SetOption(const std::string& key, const std::string& value) override;
    // A root named "ScriptedSource" with one child "source node".
    Core::Property GetStatistic() const override;
    void StopStream() override { m_stopStreams.fetch_add(1); }
    bool IsFinished() const override;
    void Interrupt() override;
    // Reports itself to the visitor as "ScriptedSource".
    void Accept(IStreamVisitor& visitor) override;
    boost::intrusive_ptr<IDataVideo> GetFrame() override;
    FormatCodecVideo GetFormatCodec() const override;

  private:
    ~ScriptedSource() override;

    RefCountImpl m_refCount;
    Gate m_gate;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ScriptedFrame> m_frames;                    // guarded by m_mutex
    std::size_t m_next = 0;                                 // guarded by m_mutex; next script entry
    std::size_t m_reads = 0;                                // guarded by m_mutex
    std::vector<int> m_readPhases;                          // guarded by m_mutex
    int m_phase = 0;                                        // guarded by m_mutex
    std::size_t m_failAt = 0;                               // guarded by m_mutex; 0 for never
    std::size_t m_gateFrom = 1;                             // guarded by m_mutex
    std::size_t m_blockFrom = 0;                            // guarded by m_mutex; 0 for never
    bool m_raiseWhenInterrupted = false;                    // guarded by m_mutex
    bool m_interrupted = false;                             // guarded by m_mutex; cleared by Seek
    int m_interrupts = 0;                                   // guarded by m_mutex
    std::int64_t m_position = kUnknownPosition;             // guarded by m_mutex
    FormatCodecVideo m_codec;                               // guarded by m_mutex
    std::int64_t m_lastSeekPosition = 0;                    // guarded by m_mutex
    boost::intrusive_ptr<IRefCountable> m_lastSeekContext;  // guarded by m_mutex
    std::vector<std::string> m_options;                     // guarded by m_mutex
    boost::intrusive_ptr<Ogl::Frame> m_gpuPicture;          // guarded by m_mutex
    std::atomic<int> m_seeks{0};
    std::atomic<int> m_stopStreams{0};
    mutable std::atomic<int> m_positionQueries{0};
    std::atomic<int> m_accepts{0};
};

}  // namespace Zolvane::Proc::Testing
