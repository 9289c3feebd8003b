// The exception types the bridge (FilterException) and its settings
// (SettingsException) raise, always through FERROLINK_THROW (Throw.h). They
// add no data: the description travels as a TagDescription item and the call
// stack as a TagCallStack item, not in what(). The thrown object is a
// boost::wrapexcept<E>, caught as E, as each base of E and as
// boost::exception.
//
// Exported with their type information, which the library alone defines (the
// destructors are its key functions), so a host catches them by type.
#pragma once

#include "Proc/Filters/Ferrolink/Export.h"
#include "Zolvane/Exception.h"

namespace Zolvane::Proc {

class FERROLINK_EXPORT ProcException : public Zolvane::Exception {
  public:
    ProcException() = default;
    ProcException(const ProcException&) = default;
    ~ProcException() override;
};

class FERROLINK_EXPORT FilterException : public ProcException {
  public:
    FilterException() = default;
    FilterException(const FilterException&) = default;
    ~FilterException() override;
};

class FERROLINK_EXPORT SettingsException : public ProcException {
  public:
    SettingsException() = default;
    SettingsException(const SettingsException&) = default;
    ~SettingsException() override;
};

}  // namespace Zolvane::Proc
