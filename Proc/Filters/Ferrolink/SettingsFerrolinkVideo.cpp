/*
 * Records which frame kinds a bridge may output, or one transformer that replaces that choice,
 * plus the limits of its frame queue. The two modes exclude each other: allowing a kind drops the
 * transformer, and setting a transformer clears the kinds. The bridge copies these settings and
 * reads them when it starts a producer.
 */
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"

#include "Proc/diagnostics/Exceptions.h"
#include "Proc/diagnostics/Throw.h"

namespace Zolvane::Proc {

const std::string SettingsFerrolinkVideo::CLASS_ID{"SettingsFerrolinkVideo"};

SettingsFerrolinkVideo::SettingsFerrolinkVideo() = default;

// Member-wise: the copy shares the transformer object and adds a reference.
SettingsFerrolinkVideo::SettingsFerrolinkVideo(const SettingsFerrolinkVideo& other) = default;

// intrusive_ptr references the new transformer before it releases the old
// one, so self-assignment is safe.
SettingsFerrolinkVideo& SettingsFerrolinkVideo::operator=(const SettingsFerrolinkVideo& other) =
    default;

SettingsFerrolinkVideo::~SettingsFerrolinkVideo() = default;

const std::string& SettingsFerrolinkVideo::GetClassId() const {
    return CLASS_ID;
}

// The clone shares a set transformer with the original rather than getting its own.
std::unique_ptr<Settings> SettingsFerrolinkVideo::Clone() const {
    return std::make_unique<SettingsFerrolinkVideo>(*this);
}

void SettingsFerrolinkVideo::AllowFF(const SettingsPixelFormatConverter& restriction) {
    m_allowedKinds |= FrameAllocType::FF;
    // A later call replaces the restriction, while the allowed kinds accumulate.
    m_ffRestriction = restriction;
    m_transformer.reset();
}

void SettingsFerrolinkVideo::AllowOGL() {
    m_allowedKinds |= FrameAllocType::OGL;
    m_transformer.reset();
}

void SettingsFerrolinkVideo::SetTransformer(
    const boost::intrusive_ptr<IVideoContentTransformer>& transformer) {
    m_transformer = transformer;
    // A null transformer therefore leaves nothing allowed, which the bridge's Initialize refuses.
    m_allowedKinds = 0;
}

bool SettingsFerrolinkVideo::isAllowed(FrameAllocType kind) const noexcept {
    return (m_allowedKinds & kind.Value()) == kind.Value();
}

const SettingsPixelFormatConverter& SettingsFerrolinkVideo::GetFFFrameRestriction() const noexcept {
    return m_ffRestriction;
}

const boost::intrusive_ptr<IVideoContentTransformer>& SettingsFerrolinkVideo::GetTransformer()
    const noexcept {
    return m_transformer;
}

void SettingsFerrolinkVideo::SetFrameCountRange(const FrameCountRange& range) {
    // Equal limits are refused too, and the previous range then stays. With 2 and 5, the producer
    // pauses at 5 queued futures and is woken once a take leaves 2.
    if (range.minFrameCount < range.maxFrameCount) {
        m_frameCountRange = range;
        return;
    }
    FERROLINK_THROW(SettingsException, "Minimum frame count should be less than maximum");
}

const SettingsFerrolinkVideo::FrameCountRange& SettingsFerrolinkVideo::GetFrameCountRange()
    const noexcept {
    return m_frameCountRange;
}

}  // namespace Zolvane::Proc
