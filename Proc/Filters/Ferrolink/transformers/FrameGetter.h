// A future that holds a frame ready from the start: Get() never blocks or
// raises and returns the same frame (possibly null) every time; the getter
// keeps its own reference until it is destroyed. Get() may be called from
// several threads at once.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc {

class FrameGetter final : public IDataVideoFuture {
  public:
    explicit FrameGetter(const boost::intrusive_ptr<IDataVideo>& frame) noexcept : m_frame(frame) {}
    boost::intrusive_ptr<IDataVideo> Get() noexcept override { return m_frame; }

  private:
    const boost::intrusive_ptr<IDataVideo> m_frame;
};

}  // namespace Zolvane::Proc
