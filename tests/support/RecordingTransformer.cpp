/*
 * Records each frame handed to the transformer double, then answers by a mode scripted in advance.
 * DoTransform() picks the mode under the same mutex that the setters and the record readers take,
 * and acts on it after unlocking. Recorded frames are never dropped, so they stay referenced as
 * long as the double lives.
 */
#include "support/RecordingTransformer.h"

#include <stdexcept>
#include <utility>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/StatisticsNode.h"

namespace Zolvane::Proc::Testing {
namespace {

class FailingFuture final : public IDataVideoFuture {
  public:
    boost::intrusive_ptr<IDataVideo> Get() override { throw std::runtime_error("future failed"); }
};

}  // namespace

RecordingTransformer::RecordingTransformer() = default;

RecordingTransformer::~RecordingTransformer() = default;

Core::Property RecordingTransformer::GetStatistics() const {
    return Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                 "RecordingTransformer::GetStatistics", GetTransformTime(),
                                 GetTransformCount());
}

void RecordingTransformer::Accept(IStreamVisitor& visitor) {
    m_accepts.fetch_add(1);
    IVideoContentTransformer::Accept(visitor);
}

void RecordingTransformer::SetMode(TransformMode mode) {
    std::lock_guard lock(m_mutex);
    m_mode = mode;
}

// An entry outranks the general mode for that one call and stays in the map; setting it again
// replaces it, and a number already passed has no effect.
void RecordingTransformer::SetModeAt(std::size_t call, TransformMode mode) {
    std::lock_guard lock(m_mutex);
    m_modeAt[call] = mode;
}

std::vector<boost::intrusive_ptr<IDataVideo>> RecordingTransformer::Frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::vector<std::int64_t> RecordingTransformer::TimeStamps() const {
    std::vector<std::int64_t> stamps;
    // Frames() returns a copy, so the mutex is free while the stamps are read.
    for (const auto& frame : Frames())
        stamps.push_back(frame->GetTimeStamp());
    return stamps;
}

// Includes calls that threw or gave no future, as the frame is recorded before the mode acts.
std::size_t RecordingTransformer::CallCount() const {
    std::lock_guard lock(m_mutex);
    return m_frames.size();
}

bool RecordingTransformer::StoppedSinceLastCheck() {
    const std::uint64_t stops = GetStopCount();
    return std::exchange(m_stopsSeen, stops) != stops;
}

std::shared_ptr<IDataVideoFuture> RecordingTransformer::DoTransform(
    const boost::intrusive_ptr<IDataVideo>& frame) {
    TransformMode mode = TransformMode::PassThrough;
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(frame);
        // The frame is already pushed, so the size is this call's number: the first call looks up
        // 1, not 0.
        const auto scripted = m_modeAt.find(m_frames.size());
        mode = scripted != m_modeAt.end() ? scripted->second : m_mode;
    }
    switch (mode) {
        case TransformMode::PassThrough:
            return std::make_shared<FrameGetter>(frame);
        case TransformMode::Throw:
            throw std::runtime_error("transform failed");
        case TransformMode::FailingFuture:
            return std::make_shared<FailingFuture>();
        case TransformMode::EmptyFuture:
            return nullptr;
        case TransformMode::NullFrame:
            return std::make_shared<FrameGetter>(nullptr);
    }
    return nullptr;
}

}  // namespace Zolvane::Proc::Testing
