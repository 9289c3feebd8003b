// Pixel-format conversion of system-memory frames of one geometry with
// libswscale, shared by the converter effect and the GPU service's downloads.
// A FrameScaler keeps one scaler context and makes a new one only when the
// source format, the target format, the size or a colour space changes, so a
// stream of like frames sets up once. One thread at a time uses an object.
//
// Range: a "J" format is always full range, an RGB, palette or gray format
// always full, any other YUV format takes its frame's ColorSpace::fullRange.
// The matrix is the source frame's (its target's when the source is RGB).
// Frames of the same format are copied plane by plane.
#pragma once

#include <optional>

#include "Zolvane/Proc/Data.h"

struct SwsContext;

namespace Zolvane::Proc {

class FrameScaler {
  public:
    FrameScaler() = default;
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // Raises std::invalid_argument, naming the formats, when a conversion
    // between the two cannot be set up (a format libavutil does not know, or
    // one libswscale cannot read or write).
    static void CheckPair(PixFmt from, PixFmt to);
    // Whether a conversion can write the format (a copy from the same one aside).
    static bool CanWrite(PixFmt format) noexcept;

    // Writes source's picture into target in target's format. Raises
    // std::invalid_argument for another geometry or a pair CheckPair refuses.
    void Convert(const DataVideoFF& source, DataVideoFF& target);

  private:
    struct Key {
        PixFmt from;
        PixFmt to;
        FrameInfo info;
        ColorSpace fromSpace;
        ColorSpace toSpace;
        friend bool operator==(const Key&, const Key&) = default;
    };

    SwsContext* m_context = nullptr;
    std::optional<Key> m_key;  // what m_context was made for
};

}  // namespace Zolvane::Proc
