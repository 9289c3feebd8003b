// Small frames for tests that need a frame to pass around rather than its
// pixels: NewFrame() is a system-memory frame (2x2 pixels unless a size is
// given, its samples zero), Ff() the system-memory frame behind a pointer, Uploaded() a GPU
// frame holding the planes of a system-memory frame (uploaded on the GPU
// service, which must be able to make a context).
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc::Testing {

boost::intrusive_ptr<IDataVideo> NewFrame(PixFmt format = PixFmt::Rgba, FrameInfo size = {2, 2});

// The system-memory frame behind a pointer that holds one.
inline DataVideoFF& Ff(const boost::intrusive_ptr<IDataVideo>& frame) {
    return static_cast<DataVideoFF&>(*frame);
}

// frame must be a system-memory frame (DataVideoFF).
boost::intrusive_ptr<Ogl::DataVideoOGL> Uploaded(const IDataVideo& frame,
                                                 const ColorSpace& colorSpace = {});

}  // namespace Zolvane::Proc::Testing
