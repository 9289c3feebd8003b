// Settings of the bridge stream: which memory kinds it may deliver, the
// pixel-format restriction of system-memory output, an optional transformer
// that replaces the built-in ones for every frame kind, and how many converted
// frames to keep ready ahead of the consumer. A plain value without locks;
// copies share the transformer object.
//
// The allowed kinds and the transformer exclude each other: AllowFF() and
// AllowOGL() drop the transformer, SetTransformer() clears the kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/Export.h"
#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Proc/diagnostics/Exceptions.h"
#include "Zolvane/Proc/PixelFormat.h"
#include "Zolvane/Proc/Settings.h"

namespace Zolvane::Proc {

class FERROLINK_EXPORT SettingsFerrolinkVideo : public Settings {
  public:
    struct FrameCountRange {
        std::uint64_t minFrameCount = 1;
        std::uint64_t maxFrameCount = 3;
    };

    static const std::string CLASS_ID;

    SettingsFerrolinkVideo();
    SettingsFerrolinkVideo(const SettingsFerrolinkVideo& other);
    SettingsFerrolinkVideo& operator=(const SettingsFerrolinkVideo& other);
    ~SettingsFerrolinkVideo() override;

    const std::string& GetClassId() const override;
    std::unique_ptr<Settings> Clone() const override;

    void AllowFF(const SettingsPixelFormatConverter& restriction);
    void AllowOGL();
    void SetTransformer(const boost::intrusive_ptr<IVideoContentTransformer>& transformer);
    // True when every bit of kind is allowed (so kind 0 always is).
    bool isAllowed(FrameAllocType kind) const noexcept;
    const SettingsPixelFormatConverter& GetFFFrameRestriction() const noexcept;
    const boost::intrusive_ptr<IVideoContentTransformer>& GetTransformer() const noexcept;
    // Raises SettingsException unless minimum < maximum; the range stays then.
    void SetFrameCountRange(const FrameCountRange& range);
    const FrameCountRange& GetFrameCountRange() const noexcept;

  private:
    std::uint8_t m_allowedKinds = 0;
    SettingsPixelFormatConverter m_ffRestriction;
    boost::intrusive_ptr<IVideoContentTransformer> m_transformer;
    FrameCountRange m_frameCountRange;
};

}  // namespace Zolvane::Proc
