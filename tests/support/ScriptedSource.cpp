/*
 * Turns each read of a scripted stream into a numbered event that a test can hold, fail or
 * interrupt. A read takes its number under m_mutex, waits at the gate without the lock, then locks
 * again to settle its outcome and pick a script entry, and builds the frame after unlocking. Read
 * numbers and script positions advance separately, so a read that fails or is interrupted uses up
 * no entry. Setters, observers and reads share m_mutex, and m_changed wakes the threads waiting
 * for reads or interrupts.
 */
#include "support/ScriptedSource.h"

#include <stdexcept>
#include <utility>

#include "support/Frames.h"

namespace Zolvane::Proc::Testing {
namespace {

constexpr FrameInfo kFrameSize{2, 2};

// A frame of a kind the host has no class for.
class KindFrame final : public DataVideoCommon {
  public:
    KindFrame(FrameAllocType kind, PixFmt pixFmt)
        : DataVideoCommon(ColorSpace{}, pixFmt, kFrameSize), m_kind(kind) {}

    ZOLVANE_REFCOUNT_IMPL()
    FrameAllocType GetFrameAllocType() const noexcept override { return m_kind; }

  private:
    const FrameAllocType m_kind;
};

}  // namespace

std::vector<ScriptedFrame> FrameRun(std::size_t count, FrameAllocType kind, std::int64_t start,
                                    std::int64_t duration) {
    // A count of 0 gives an empty run; pixFmt and end keep their defaults in every entry.
    std::vector<ScriptedFrame> frames(count);
    for (std::size_t i = 0; i < count; ++i) {
        frames[i].kind = kind;
        // The index is cast first so that the product stays signed and a negative duration steps
        // backwards. With start 100 and duration 10, entries 0, 1 and 2 get 100, 110 and 120.
        frames[i].timeStamp = start + static_cast<std::int64_t>(i) * duration;
        frames[i].duration = duration;
    }
    return frames;
}

boost::intrusive_ptr<IDataVideo> MakeFrame(const ScriptedFrame& entry) {
    boost::intrusive_ptr<IDataVideo> frame;
    if (entry.kind == FrameAllocType::FF) {
        frame = NewFrame(entry.pixFmt);
    } else if (entry.kind == FrameAllocType::OGL) {
        // The GPU frame starts as a system-memory frame of the same pixel format, which is then
        // uploaded.
        frame = Uploaded(*NewFrame(entry.pixFmt));
    } else {
        frame = new KindFrame(entry.kind, entry.pixFmt);
    }
    frame->SetTimeStamp(entry.timeStamp);
    frame->SetDuration(entry.duration);
    return frame;
}

ScriptedSource::ScriptedSource(std::vector<ScriptedFrame> frames) : m_frames(std::move(frames)) {}

// Private in the class, so a source cannot live on the stack or be deleted directly by a test.
ScriptedSource::~ScriptedSource() = default;

void ScriptedSource::AppendFrames(const std::vector<ScriptedFrame>& frames) {
    std::lock_guard lock(m_mutex);
    m_frames.insert(m_frames.end(), frames.begin(), frames.end());
}

void ScriptedSource::FailAtRead(std::size_t n) {
    std::lock_guard lock(m_mutex);
    m_failAt = n;
}

void ScriptedSource::GateReadsFrom(std::size_t n) {
    std::lock_guard lock(m_mutex);
    m_gateFrom = n;
}

void ScriptedSource::BlockReadsFrom(std::size_t n, bool raiseWhenInterrupted) {
    std::lock_guard lock(m_mutex);
    m_blockFrom = n;
    m_raiseWhenInterrupted = raiseWhenInterrupted;
}

void ScriptedSource::SetPhase(int phase) {
    std::lock_guard lock(m_mutex);
    m_phase = phase;
}

void ScriptedSource::SetPosition(std::int64_t position) {
    std::lock_guard lock(m_mutex);
    m_position = position;
}

void ScriptedSource::SetFormatCodec(const FormatCodecVideo& codec) {
    std::lock_guard lock(m_mutex);
    m_codec = codec;
}

std::size_t ScriptedSource::ReadCount() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

void ScriptedSource::WaitForReads(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping, so a count that was already reached returns at
    // once.
    m_changed.wait(lock, [&] { return m_reads >= count; });
}

std::vector<int> ScriptedSource::ReadPhases() const {
    std::lock_guard lock(m_mutex);
    return m_readPhases;
}

std::int64_t ScriptedSource::LastSeekPosition() const {
    std::lock_guard lock(m_mutex);
    return m_lastSeekPosition;
}

boost::intrusive_ptr<IRefCountable> ScriptedSource::LastSeekContext() const {
    std::lock_guard lock(m_mutex);
    return m_lastSeekContext;
}

std::vector<std::string> ScriptedSource::Options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

void ScriptedSource::Initialize(const Core::Property& /*parameters*/) {}

Core::Property ScriptedSource::GetSettings() const {
    return Core::Property("ScriptedSource");
}

std::int64_t ScriptedSource::GetPosition() const {
    m_positionQueries.fetch_add(1);
    std::lock_guard lock(m_mutex);
    return m_position;
}

// Only records the request and lets reads block again: neither the script position nor the value
// GetPosition() reports moves.
void ScriptedSource::Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) {
    m_seeks.fetch_add(1);
    std::lock_guard lock(m_mutex);
    m_lastSeekPosition = position;
    m_lastSeekContext = std::move(context);
    m_interrupted = false;
}

bool ScriptedSource::SetOption(const std::string& key, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_options.push_back(key + "=" + value);
    return key == "known";
}

Core::Property ScriptedSource::GetStatistic() const {
    Core::Property root("ScriptedSource");
    // ReadCount() takes m_mutex itself, and the mutex is not recursive, so this method must not
    // hold it here.
    root.Add(Core::Property("source node", std::uint64_t{ReadCount()}));
    return root;
}

bool ScriptedSource::IsFinished() const {
    std::lock_guard lock(m_mutex);
    // End() entries count as script entries, so a trailing one has to be read before this turns
    // true. AppendFrames() can turn it false again.
    return m_next >= m_frames.size();
}

int ScriptedSource::InterruptCount() const {
    std::lock_guard lock(m_mutex);
    return m_interrupts;
}

void ScriptedSource::WaitForInterrupts(int count) const {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_interrupts >= count; });
}

void ScriptedSource::Interrupt() {
    {
        std::lock_guard lock(m_mutex);
        ++m_interrupts;
        m_interrupted = true;
    }
    // Blocked reads, WaitForReads() and WaitForInterrupts() sleep on this one condition with
    // different predicates, so waking a single thread could pick the wrong one.
    m_changed.notify_all();
}

void ScriptedSource::Accept(IStreamVisitor& visitor) {
    m_accepts.fetch_add(1);
    Visitors::ProcessStandartVisitors(visitor, "ScriptedSource", nullptr, nullptr);
}

boost::intrusive_ptr<IDataVideo> ScriptedSource::GetFrame() {
    std::size_t number = 0;
    bool gated = false;
    {
        std::lock_guard lock(m_mutex);
        // Counted before the gate, so WaitForReads() can see a read that is still held there.
        number = ++m_reads;
        m_readPhases.push_back(m_phase);
        // The threshold starts at 1, so every read passes the gate unless a test moves it. Unlike
        // m_failAt and m_blockFrom, 0 does not turn it off.
        gated = number >= m_gateFrom;
    }
    m_changed.notify_all();
    if (gated)
        m_gate.Pass();

    ScriptedFrame entry;
    boost::intrusive_ptr<Ogl::Frame> picture;
    {
        std::unique_lock lock(m_mutex);
        // Blocking is tested before failing, so a read that matches both blocks. While
        // m_interrupted stays set, the wait falls through at once and the read still ends without
        // a frame.
        if (m_blockFrom != 0 && number >= m_blockFrom) {
            m_changed.wait(lock, [this] { return m_interrupted; });
            if (m_raiseWhenInterrupted)
                throw std::runtime_error("read interrupted");
            return nullptr;
        }
        // Leaves m_next alone: with FailAtRead(2), read 1 gives entry 0, read 2 throws and read 3
        // gives entry 1.
        if (number == m_failAt) {
            throw std::runtime_error("source failed at frame " + std::to_string(number));
        }
        if (m_next >= m_frames.size())
            return nullptr;
        // Entry and picture are copied under one lock, so the frame can be built without holding
        // up other members.
        entry = m_frames[m_next++];
        picture = m_gpuPicture;
    }
    if (entry.end)
        return nullptr;
    if (!picture || entry.kind != FrameAllocType::OGL)
        return MakeFrame(entry);
    // The shared picture replaces the upload, so the entry's pixFmt has no effect here, and the
    // times must be set because MakeFrame() is bypassed.
    boost::intrusive_ptr<IDataVideo> frame = Ogl::DataVideoOGL::Create(picture, ColorSpace{});
    frame->SetTimeStamp(entry.timeStamp);
    frame->SetDuration(entry.duration);
    return frame;
}

void ScriptedSource::SetGpuPicture(boost::intrusive_ptr<Ogl::Frame> picture) {
    std::lock_guard lock(m_mutex);
    m_gpuPicture = std::move(picture);
}

FormatCodecVideo ScriptedSource::GetFormatCodec() const {
    std::lock_guard lock(m_mutex);
    return m_codec;
}

}  // namespace Zolvane::Proc::Testing
