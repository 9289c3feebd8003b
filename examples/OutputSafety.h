// Output-file safety of the sample host: before anything is opened for
// writing, refuses every --output and --snapshot that would harm a file (any
// file the input reads, under any name: every member of an image sequence
// pattern, the file behind a URL of FFmpeg's protocols; the other output; a
// folder; an existing file without -y). Raises BadOption, whose message names the option and the
// file.
#pragma once

#include "DemoOptions.h"

namespace Ferrolink::Samples {

void RefuseHarmfulOutputs(const DemoOptions& options);

}  // namespace Ferrolink::Samples
