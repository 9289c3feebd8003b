/*
 * Builds test frames through the Create factories of the system-memory and GPU frame classes.
 */
#include "support/Frames.h"

namespace Zolvane::Proc::Testing {

boost::intrusive_ptr<IDataVideo> NewFrame(PixFmt format, FrameInfo size) {
    return DataVideoFF::Create(ColorSpace{}, format, size);
}

boost::intrusive_ptr<Ogl::DataVideoOGL> Uploaded(const IDataVideo& frame,
                                                 const ColorSpace& colorSpace) {
    // The reference cast throws std::bad_cast for another kind of frame, before Upload runs.
    return Ogl::DataVideoOGL::Create(Ogl::Frame::Upload(dynamic_cast<const DataVideoFF&>(frame)),
                                     colorSpace);
}

}  // namespace Zolvane::Proc::Testing
