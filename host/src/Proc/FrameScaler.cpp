/*
 * Converts frames between pixel formats through a path and bands that are cached for the last pair
 * of formats, geometry and colour spaces. Convert compares each frame's key with the cached one,
 * sets up again only when it differs, then runs the bands on the executor.
 */
#include "Proc/FrameScaler.h"

#include <stdexcept>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Proc/Bands.h"

namespace Zolvane::Proc {
FrameScaler::FrameScaler(int maxBands) noexcept : FrameScaler(maxBands, Core::ProcessExecutor()) {}

FrameScaler::FrameScaler(int maxBands, Core::Executor& executor) noexcept
    : m_executor(executor), m_maxBands(maxBands) {}

FrameScaler::~FrameScaler() = default;

// Gives "none" before the first conversion and after a pair that CheckPair refused.
const char* FrameScaler::PathName() const noexcept {
    return m_path ? m_path->Name() : "none";
}

int FrameScaler::Bands() const noexcept {
    return static_cast<int>(m_bands.size());
}

bool FrameScaler::CanWrite(PixFmt format) noexcept {
    return IsKnownPixFmt(format) && sws_isSupportedOutput(static_cast<AVPixelFormat>(format)) > 0;
}

void FrameScaler::CheckPair(PixFmt from, PixFmt to) {
    for (PixFmt format : {from, to}) {
        if (!IsKnownPixFmt(format)) {
            throw std::invalid_argument("pixel format conversion: unknown pixel format " +
                                        std::to_string(static_cast<std::int32_t>(format)));
        }
    }
    // Equal formats skip the libswscale queries, so a known format that it cannot read or write is
    // still accepted here.
    if (from == to)
        return;
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(from)) <= 0) {
        throw std::invalid_argument("pixel format conversion: cannot read " + Named(from));
    }
    if (!CanWrite(to)) {
        throw std::invalid_argument("pixel format conversion: cannot write " + Named(to));
    }
}

void FrameScaler::Convert(const DataVideoFF& source, DataVideoFF& target) {
    const FrameInfo& info = source.GetFrameInfo();
    // Checked before the cache is touched, so a mismatch keeps the current setup. It also lets the
    // key carry one geometry for both frames.
    if (!(target.GetFrameInfo() == info)) {
        throw std::invalid_argument("pixel format conversion: source " +
                                    std::to_string(info.width) + "x" + std::to_string(info.height) +
                                    ", target " + std::to_string(target.GetFrameInfo().width) +
                                    "x" + std::to_string(target.GetFrameInfo().height));
    }
    const PairKey key{source.GetPixFmt(), target.GetPixFmt(), info, source.GetColorSpace(),
                      target.GetColorSpace()};
    if (!m_key || !(*m_key == key)) {
        // The key is cleared first and set last. If a step between them throws, no key is left to
        // match a half-built setup, and the next call starts over.
        m_key.reset();
        m_bands.clear();
        m_path.reset();
        CheckPair(key.from, key.to);
        m_path = ChoosePath(key);
        // The thread count is read only here, so the bands stay as planned until the key changes.
        m_bands = PlanBands(*m_path, info, m_maxBands, m_executor.ThreadCount());
        m_key = key;
    }
    RunBands(*m_path, source, target, m_bands, m_executor);
}

}  // namespace Zolvane::Proc
