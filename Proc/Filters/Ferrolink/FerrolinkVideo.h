// The bridge stream. It wraps a source video stream and, on a producer thread
// of its own started by the first GetFrame(), reads frames ahead, converts
// each into a memory kind its settings allow and hands them out in source
// order. GetFrame() is called by one consumer thread at a time and may block
// until the next frame is ready; a failure of the producer is delivered once,
// after the frames queued before it, and logged once when it happens.
// Seek(), StopStream() and Interrupt() may be called from any thread; they are
// serialised among themselves and return once the producer has been joined.
// Interrupt() calls the source's Interrupt() before it waits for that join, so
// a source read that blocks until it is interrupted cannot hang it. Queries,
// statistics and visitors call the source with the bridge's mutex held: the
// source must not call back into the bridge from them. Destruction joins the
// producer without stopping the transformers; it never throws.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/Export.h"
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"
#include "Zolvane/Proc/Effects.h"
#include "Zolvane/Proc/Streams.h"

namespace Zolvane::Proc {

// The first reference belongs to the caller. A null source raises
// std::invalid_argument; a null effect factory is accepted (only the built-in
// transformers that create effects need it).
FERROLINK_EXPORT boost::intrusive_ptr<IFerrolinkVideo> CreateFerrolinkVideo(
    const boost::intrusive_ptr<IStreamVideo>& source,
    const boost::intrusive_ptr<const IEffectFactory>& effectFactory);

}  // namespace Zolvane::Proc
