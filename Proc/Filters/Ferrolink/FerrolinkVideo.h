// The bridge stream. It wraps a source video stream and, on a producer thread
// of its own started by the first GetFrame(), reads frames ahead, converts
// each into a memory kind its settings allow and hands them out in source
// order. GetFrame() is called by one consumer thread at a time and may block
// until the next frame is ready; a failure of the producer is delivered once,
// after the frames queued before it, and logged once when it happens.
// Seek(), StopStream() and Interrupt() may be called from any thread but the
// producer's; they are serialised among themselves and return once the
// producer has been joined. Called on the producer thread (from the source's
// GetFrame() or a transformer's Transform()) they, and GetFrame(), would wait
// for that thread itself, so they raise FilterException there instead; a
// thread started after the producer ended is served, whatever its id.
// Destruction joins the producer without stopping the transformers; it never
// throws.
//
// What a host must know:
//  - Frames that fail. A GetFrame() that raises has lost one frame: the next
//    call goes on with the next one, or returns null when the failure ended
//    the stream (the source or a Transform() raised). After Seek(),
//    StopStream() or Interrupt(), frames queued before it may fail as their
//    transformer's stop leaves them (a dropped task raises
//    std::future_error); treat that as a dropped frame too.
//  - Calls into the source. GetFrame() runs on the producer thread. Its
//    GetPosition() (while the bridge's position is unknown), GetFormatCodec(),
//    GetStatistic(), Accept(), Seek() and Interrupt() are called with the
//    bridge's lock held: they must not call back into the bridge, and must
//    not wait for a read in progress (a GetStatistic() that waits for a
//    blocked read hangs the Interrupt() that would end it). GetLength(),
//    GetStreamName() and SetOption() pass through without a lock.
//  - Interrupt() calls the source's Interrupt() before it waits for the
//    producer, so a read that blocks until it is interrupted cannot hang it;
//    a Seek() that overlaps may make the bridge call it again. The source
//    should keep later reads from blocking until its next Seek().
//  - Logging. The record of a producer failure goes to glog with the
//    bridge's lock held: a glog sink the host installs must not call the
//    bridge.
//  - Releasing the bridge does not interrupt the source: when a read may
//    block, call Interrupt() first, or the release waits for that read.
//  - A transformer handed in through the settings serves one bridge at a
//    time (IVideoContentTransformer.h says why and what else it must keep to).
//  - Memory: the maximum of the frame-count range bounds what the bridge
//    keeps, up to that many queued frames of their frame size and the one
//    being converted; nothing else does.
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
