// The exception types the bridge (FilterException) and its settings
// (SettingsException) raise, always through FERROLINK_THROW (Throw.h). They
// add no data: the description travels as a TagDescription item and the call
// stack as a TagCallStack item, not in what().
#pragma once

#include "Zolvane/Exception.h"

namespace Zolvane::Proc {

class ProcException : public Zolvane::Exception {
  public:
    ProcException() = default;
    ProcException(const ProcException&) = default;
    ~ProcException() override = default;
};

class FilterException : public ProcException {
  public:
    FilterException() = default;
    FilterException(const FilterException&) = default;
    ~FilterException() override = default;
};

class SettingsException : public ProcException {
  public:
    SettingsException() = default;
    SettingsException(const SettingsException&) = default;
    ~SettingsException() override = default;
};

}  // namespace Zolvane::Proc
