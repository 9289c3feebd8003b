// Writes a delivered frame, system-memory or GPU, as an 8-bit RGBA PNG file.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Ferrolink::Samples {

// Converts the frame to RGBA with libswscale (YUV with the frame's matrix and
// range). Raises std::runtime_error naming the file when it cannot be
// written, and std::invalid_argument for a frame without readable pixels.
void WritePngSnapshot(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame,
                      const std::string& path);

}  // namespace Ferrolink::Samples
