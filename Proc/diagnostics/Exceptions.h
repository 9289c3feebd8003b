// The exception types the bridge and its settings raise. They add no data:
// the description travels as a TagDescription item, not in what().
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
