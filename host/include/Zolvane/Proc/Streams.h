// Stream interfaces. A stream is pulled by one consumer at a time; control
// operations (Seek, StopStream, Interrupt) and queries may come from any
// thread. Positions and times are in the stream's time units; the smallest
// int64 value stands for an unknown position.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Core/Property.h"
#include "Zolvane/Proc/Data.h"
#include "Zolvane/Proc/Settings.h"
#include "Zolvane/Proc/Visitors.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Proc {

inline constexpr std::int64_t kUnknownPosition = std::numeric_limits<std::int64_t>::min();

struct FormatCodecBase {
    std::string codecName;
    friend bool operator==(const FormatCodecBase&, const FormatCodecBase&) = default;
};

struct FormatCodecVideo : FormatCodecBase {
    FrameInfo info;
    PixFmt pixFmt = PixFmt::Yuv420p;
    double frameRate = 0.0;
    friend bool operator==(const FormatCodecVideo&, const FormatCodecVideo&) = default;
};

class IStream : public virtual IRefCountable {
  public:
    // Old-style configuration from a parameter tree.
    virtual void Initialize(const Core::Property& parameters) = 0;
    virtual Core::Property GetSettings() const = 0;
    // Length of the whole stream, or kUnknownPosition.
    virtual std::int64_t GetLength() const = 0;
    virtual std::int64_t GetPosition() const = 0;
    // The next data item, or null at the end.
    virtual boost::intrusive_ptr<IData> GetData() = 0;
    // context: what the caller wants the seek to carry along; may be null.
    virtual void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) = 0;
    virtual std::string GetStreamName() const = 0;
    // Sets a named option; false when the stream does not know it.
    virtual bool SetOption(const std::string& key, const std::string& value) = 0;
    virtual FormatCodecBase GetFormatCodecBase() const = 0;
    virtual Core::Property GetStatistic() const = 0;
    virtual void StopStream() = 0;
    virtual bool IsFinished() const = 0;
    virtual void Interrupt() = 0;
    virtual void Accept(IStreamVisitor& visitor) = 0;
};

class IStreamVideo : public virtual IStream {
  public:
    // The next frame, or null at the end.
    virtual boost::intrusive_ptr<IDataVideo> GetFrame() = 0;
    virtual FormatCodecVideo GetFormatCodec() const = 0;
    FormatCodecBase GetFormatCodecBase() const override { return GetFormatCodec(); }
};

class IStreamVideoEx : public virtual IStreamVideo {
  public:
    using IStream::Initialize;
    virtual void Initialize(const Settings& settings) = 0;
};

class IFerrolinkVideo : public IStreamVideoEx {};

}  // namespace Zolvane::Proc
