// Factories of the four built-in transformers, for the bridge. Each returns a
// new object holding the first reference.
//  - MakeTransformer_ff_2_ff: system memory to system memory through the
//    pixel-format converter effect (synchronous).
//  - MakeTransformer_ff_2_ogl: system memory to GPU through the uploader effect
//    (synchronous).
//  - MakeTransformer_ogl_2_ff: GPU to system memory: download on the GPU frame
//    service, then the converter on the transformer's worker (asynchronous).
//  - MakeTransformer_ogl_2_ogl: GPU frames pass through unchanged.
// The two with a restriction raise std::invalid_argument when it lists no
// pixel format.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Zolvane/Proc/Settings.h"

namespace Zolvane::Proc {

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ff(
    const SettingsPixelFormatConverter& restriction);
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ogl();
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ff(
    const SettingsPixelFormatConverter& restriction);
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ogl();

}  // namespace Zolvane::Proc
