/*
 * Passes a decoder to a visitor, then optionally hands back the visitor's pipeline configuration.
 */
#include "Zolvane/Proc/Visitors.h"

namespace Zolvane::Proc::Visitors {

void ProcessStandartVisitors(IStreamVisitor& visitor, const std::string& objectName,
                             IStreamVideoDecoder* decoder,
                             std::weak_ptr<PipelineConfiguration>* configuration) {
    visitor.Visit(objectName, decoder);
    // Read after the visit; the weak_ptr does not keep the configuration alive.
    if (configuration != nullptr)
        *configuration = visitor.GetPipelineConfiguration();
}

}  // namespace Zolvane::Proc::Visitors
