// Effects and the factory that creates them. An effect is created once and
// then driven by one thread at a time: SetSettings() before the first frame,
// ProcessFrame() per frame. GetStatistics() may be called from any thread
// while frames flow.
//
// CreateStandardEffectFactory() gives the framework's own factory:
//  - (SettingsPixelFormatConverter::CLASS_ID, ImplNames::DEFAULT): a converter of
//    system-memory frames. A frame in an allowed format stays (when the settings
//    keep allowed formats); any other becomes a new frame in the first allowed
//    format, with the same colour space, times and geometry. Until SetSettings()
//    it leaves frames as they are; a frame already in the first format always
//    stays. A frame that is not a DataVideoFF raises std::invalid_argument, as
//    do settings of another class or without a format, and a first format
//    that libavutil does not know or libswscale cannot write (pal8), named in
//    the message. Conversions are libswscale's with the frame's colour space;
//    the effect keeps its scaler while the input's format, size and colour
//    space stay, and converts large frames in bands on helper threads of its
//    own (joined when the effect goes).
//  - (SettingsFrameUploader::CLASS_ID, ImplNames::OGL): an uploader; a
//    system-memory frame becomes a GPU frame (Ogl::DataVideoOGL) with the same
//    pixels, format, colour space and times (Ogl::Frame::Upload, with its
//    errors). A GPU frame stays as it is; any other frame, or settings of
//    another class, raise std::invalid_argument.
//  - anything else raises std::invalid_argument naming the request.
// Each effect reports a statistics node named "PixelFormatConverter" or
// "Uploader" with its ProcessFrame calls (refused ones too) and the time they
// took, kept in relaxed atomics.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Core/Property.h"
#include "Zolvane/Proc/Data.h"
#include "Zolvane/Proc/Settings.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Proc {

class IOneInputEffectVideo : public virtual IRefCountable {
  public:
    virtual void SetSettings(const Settings& settings) = 0;
    // Processes the frame in place or puts another frame into the pointer.
    // Returns whether the frame was changed.
    virtual bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) = 0;
    virtual Core::Property GetStatistics() const = 0;
};

class IEffectFactory : public virtual IRefCountable {
  public:
    // owner: the object the effect works for; may be null.
    virtual boost::intrusive_ptr<IOneInputEffectVideo> CreateEffect(
        const std::string& settingsClassId, const std::string& implName,
        const boost::intrusive_ptr<IRefCountable>& owner) const = 0;
};

boost::intrusive_ptr<const IEffectFactory> CreateStandardEffectFactory();

}  // namespace Zolvane::Proc
