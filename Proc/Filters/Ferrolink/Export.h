// Marks the library's exported names; everything else is built hidden.
#pragma once

#define FERROLINK_EXPORT __attribute__((visibility("default")))
