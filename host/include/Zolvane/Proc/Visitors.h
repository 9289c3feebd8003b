// Visitor passes over a pipeline. Each visited object calls
// Visitors::ProcessStandartVisitors with its own name; the visitor sees the
// object and may hand it a pipeline configuration through the weak pointer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Zolvane/RefCount.h"

namespace Zolvane::Proc {

struct PipelineConfiguration {
    bool realTime = false;
    bool dropLateFrames = false;
    bool lowLatency = false;
    bool resetStatistics = false;  // visited objects set their statistics counters to 0
};
static_assert(offsetof(PipelineConfiguration, resetStatistics) == 3,
              "the fourth byte of a configuration is its statistics-reset flag");

class IStreamVideoDecoder : public virtual IRefCountable {};

class IStreamVisitor {
  public:
    virtual ~IStreamVisitor() = default;
    virtual void Visit(const std::string& objectName, IStreamVideoDecoder* decoder) = 0;
    // The configuration handed to visited objects; null for none.
    virtual std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const {
        return nullptr;
    }
};

namespace Visitors {
// Reports the object to the visitor, then stores the visitor's configuration
// (if any) in *configuration (when configuration is not null).
void ProcessStandartVisitors(IStreamVisitor& visitor, const std::string& objectName,
                             IStreamVideoDecoder* decoder,
                             std::weak_ptr<PipelineConfiguration>* configuration);
}  // namespace Visitors

}  // namespace Zolvane::Proc
