/*
 * Builds the text of a progress line from counts and elapsed time, and draws it over itself on
 * stderr or prints one summary at the end. Update() limits how often Draw() runs, while Finish()
 * draws regardless. They share m_drawn, which says that a bar stands on the current line and has
 * to be cleared before other text.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

namespace Ferrolink::Samples {
namespace {

constexpr std::size_t kFallbackWidth = 80;
constexpr std::size_t kShortestBar = 10;

std::size_t TerminalWidth() {
    winsize size{};
    // The call fails when stderr is no terminal, and some terminals report 0 columns; both cases
    // get the fallback width.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kFallbackWidth;
}

}  // namespace

std::string ClockText(std::chrono::steady_clock::duration elapsed) {
    // A negative duration is shown as 0:00.
    const auto seconds = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 0);
    // 3725 seconds give 1:02:05.
    if (seconds >= 3600)
        return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string ProgressLine(std::uint64_t done, std::uint64_t total,
                         std::chrono::steady_clock::duration elapsed, std::size_t width) {
    // The width is unsigned, so 0 is kept apart; 0 - 1 would wrap to a huge room.
    const std::size_t room = width == 0 ? 0 : width - 1;
    const double rate = Progress::Rate(done, elapsed);
    std::vector<std::string> parts;
    // Fixed widths where they are cheap, so that the bar does not jump.
    const std::size_t digits = fmt::formatted_size("{}", total);
    parts.push_back(total != 0 ? fmt::format("{:>{}}/{}", done, digits, total)
                               : fmt::format("{}", done));
    parts.push_back(fmt::format("{:5.1f} fps", rate));
    parts.push_back(ClockText(elapsed));
    // With 25 of 100 frames done in 5 s the rate is 5, so 75 / 5 gives ETA 0:15. A rate of 0 would
    // divide by zero, and min() keeps the unsigned difference from wrapping when done exceeds
    // total.
    if (total != 0 && rate > 0) {
        const auto left = std::chrono::duration<double>(
            static_cast<double>(total - std::min(done, total)) / rate);
        parts.push_back(
            "ETA " +
            ClockText(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)));
    }
    // The most text that fits, dropping parts from the right.
    std::string text;
    // The count of frames is in every attempt; if even that is too long, it is cut to the room
    // below.
    for (std::size_t count = parts.size(); count > 0; --count) {
        text = parts[0];
        for (std::size_t i = 1; i < count; ++i)
            text += "  " + parts[i];
        if (text.size() <= room)
            break;
    }
    if (text.size() > room)
        return text.substr(0, room);
    // The 3 stands for two brackets and a space. With a room of 79 and 40 columns of text, 36 are
    // left for the bar.
    if (total == 0 || room < text.size() + 3 + kShortestBar)
        return text;
    const std::size_t inner = room - text.size() - 3;
    // Rounds down, so the bar is full only when done reaches total: 50 of 200 fills 9 of 36
    // columns.
    const std::size_t filled = static_cast<std::size_t>(std::min(done, total) * inner / total);
    return "[" + std::string(filled, '=') + std::string(inner - filled, ' ') + "] " + text;
}

Progress::Progress(std::uint64_t total) : m_total(total), m_terminal(isatty(STDERR_FILENO) != 0) {}

void Progress::Update(std::uint64_t done, Clock::duration elapsed) {
    if (!m_terminal)
        return;
    const auto now = Clock::now();
    // After Interject() has cleared the bar, the next update draws at once, whatever the time
    // since the last one.
    if (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100))
        return;
    m_lastDraw = now;
    Draw(done, elapsed);
}

void Progress::Draw(std::uint64_t done, Clock::duration elapsed) {
    fmt::print(stderr, "\r{}\x1b[K", ProgressLine(done, m_total, elapsed, TerminalWidth()));
    std::fflush(stderr);
    m_drawn = true;
}

void Progress::Finish(std::uint64_t done, std::uint64_t failed, std::uint64_t dropped,
                      Clock::duration elapsed) {
    if (m_terminal) {
        // Goes past the time limit in Update(), so the final count is shown even right after
        // another draw.
        Draw(done, elapsed);
        fmt::print(stderr, "\n");
        m_drawn = false;
        return;
    }
    fmt::print(stderr,
               "ferrolink-demo: {} frames delivered, {} failed, {} dropped by a seek in {:.3f} s, "
               "{:.1f} frames/s\n",
               done, failed, dropped, Seconds(elapsed), Rate(done, elapsed));
}

void Progress::Interject() {
    if (m_drawn)
        fmt::print(stderr, "\r\x1b[K");
    m_drawn = false;
}

double Progress::Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

double Progress::Rate(std::uint64_t done, Clock::duration elapsed) {
    const double seconds = Seconds(elapsed);
    // With no time elapsed the rate is 0, which also makes ProgressLine() leave out the estimate.
    return seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
}

}  // namespace Ferrolink::Samples
