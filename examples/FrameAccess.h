// Reading the pixels of a delivered frame, whatever its memory kind: GPU
// frames are downloaded into system memory by a task on the GPU service's
// context, as a host would do to write them out.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Ferrolink::Samples {

// The frame itself when it is in system memory; for a GPU frame a new
// system-memory copy of its picture, in its own pixel format when the GPU
// service can download that format, else in rgba, with the frame's time
// stamp, duration and colour space. Raises std::invalid_argument for a frame
// of another kind and passes on the download's failure.
boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> ToSystemMemory(
    const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame);

}  // namespace Ferrolink::Samples
