// The progress display of the sample host. On a terminal a bar that fits the
// terminal's width and is redrawn in place (carriage return, then clear to
// the end of the line) at most ten times a second, with frames done, rate,
// elapsed time and the estimated time left; elsewhere (a pipe, a file) one
// summary line at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Ferrolink::Samples {

// The bar's text for a line of width columns, never wider than width - 1
// (a full line would wrap on some terminals). total 0: unknown, then no bar
// and no estimate. Parts are dropped from the right as the width shrinks:
// the bar first, then the estimate, the elapsed time and the rate.
std::string ProgressLine(std::uint64_t done, std::uint64_t total,
                         std::chrono::steady_clock::duration elapsed, std::size_t width);

// Minutes and seconds, "1:05", with hours when needed, "2:01:05".
std::string ClockText(std::chrono::steady_clock::duration elapsed);

class Progress {
  public:
    using Clock = std::chrono::steady_clock;

    // Draws on stderr when it is a terminal.
    explicit Progress(std::uint64_t total);

    void Update(std::uint64_t done, Clock::duration elapsed);
    // The last bar and a line break on a terminal, the summary line elsewhere.
    void Finish(std::uint64_t done, std::uint64_t failed, std::uint64_t dropped,
                Clock::duration elapsed);
    // Ends a bar that is on the screen, so that a message starts on its own line.
    void Interject();

    static double Seconds(Clock::duration elapsed);
    static double Rate(std::uint64_t done, Clock::duration elapsed);

  private:
    void Draw(std::uint64_t done, Clock::duration elapsed);

    const std::uint64_t m_total;
    const bool m_terminal;
    bool m_drawn = false;
    Clock::time_point m_lastDraw{};
};

}  // namespace Ferrolink::Samples
