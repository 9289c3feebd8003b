// Writes a delivered frame, system-memory or GPU, as an 8-bit RGBA PNG file.
#pragma once

#include <string>

#include "Zolvane/Proc/Data.h"

namespace Ferrolink::Samples {

// Raises std::runtime_error naming the file when it cannot be written, and
// std::invalid_argument for a frame of a kind without readable pixels.
void WritePngSnapshot(const Zolvane::Proc::IDataVideo& frame, const std::string& path);

}  // namespace Ferrolink::Samples
