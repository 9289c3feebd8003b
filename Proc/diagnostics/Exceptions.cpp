/*
 * Defining the destructors here gives each class's vtable and type information one home.
 */
#include "Proc/diagnostics/Exceptions.h"

namespace Zolvane::Proc {

ProcException::~ProcException() = default;
FilterException::~FilterException() = default;
SettingsException::~SettingsException() = default;

}  // namespace Zolvane::Proc
