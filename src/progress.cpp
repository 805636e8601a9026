/*
 * Formats progress lines and redraws one in place through the callback held in a Progress. The
 * order is progress_start, then progress_advance as work gets done, then progress_end; all three
 * share the deadline and the width kept in that object. The carriage returns and the padding are
 * added here, not by the formatters, which return plain text. With no callback set, the clock is
 * never read and nothing is drawn.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

} // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds)
{
    // An empty input counts as complete, which also avoids dividing by zero, and `done` beyond
    // `total` stays at 100. The product fits 64 bits while `done` is below about 1.8e17.
    const std::uint64_t percent = total == 0 ? 100 : done >= total ? 100 : done * 100 / total;
    // With no time elapsed the rate is shown as 0 instead of being divided by zero.
    const double rate = seconds > 0 ? static_cast<double>(done) / static_cast<double>(mebibyte) / seconds : 0;
    char line[96];
    std::snprintf(line, sizeof line, "%3u%% %llu of %llu MiB, %.0f MiB/s", static_cast<unsigned>(percent),
                  static_cast<unsigned long long>(done / mebibyte), static_cast<unsigned long long>(total / mebibyte),
                  rate);
    return line;
}

std::string file_progress_line(std::uint64_t done, std::uint64_t total)
{
    const std::uint64_t percent = total == 0 ? 100 : done >= total ? 100 : done * 100 / total;
    char line[96];
    std::snprintf(line, sizeof line, "%3u%% %llu of %llu files", static_cast<unsigned>(percent),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    return line;
}

void show_on_standard_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    // The line has no newline, so it is flushed explicitly rather than left to the stream's
    // buffering.
    std::fflush(stderr);
}

void progress_start(Progress& progress, std::uint64_t total)
{
    progress.total = total;
    // Marks the terminal as holding no line, so that progress_end stays silent if no redraw ever
    // came due.
    progress.shown_width = 0;
    if (progress.show != nullptr) {
        progress.started = std::chrono::steady_clock::now();
        progress.next_update = progress.started + progress_delay;
    }
}

void progress_advance(Progress& progress, std::uint64_t done)
{
    if (progress.show == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < progress.next_update) {
        return;
    }
    // Counted from now, not from the missed deadline, so one slow block is not followed by a burst
    // of redraws.
    progress.next_update = now + progress_interval;
    const std::chrono::duration<double> elapsed = now - progress.started;
    std::string text(1, '\r');
    text += progress.counts_files ? file_progress_line(done, progress.total)
                                  : progress_line(done, progress.total, elapsed.count());
    // The leading carriage return moves the cursor and takes no column.
    const std::size_t width = text.size() - 1;
    if (width < progress.shown_width) {
        text.append(progress.shown_width - width, ' '); // covers the end of a longer line
    }
    // The padded text is as wide as the widest line so far, and progress_end has to blank all of
    // it.
    progress.shown_width = std::max(width, progress.shown_width);
    progress.show(text);
}

void progress_end(Progress& progress)
{
    if (progress.show != nullptr && progress.shown_width > 0) {
        // Two extra characters hold the carriage returns: a line of 27 columns gives 29
        // characters, with 27 spaces between the first return, which goes to the line's start, and
        // the last, which brings the cursor back there.
        std::string blank(progress.shown_width + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        progress.show(blank);
        // A second call to progress_end then writes nothing.
        progress.shown_width = 0;
    }
}
