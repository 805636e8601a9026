/*
 * Formats progress lines and the closing summary, and decides when progress is shown.
 * progress_start or progress_start_stream must come first, since they set the total, the clock and
 * the counters that progress_advance works from. progress_advance adds to the tally on each gain,
 * but hands a line to `show` at most once an interval, and progress_end blanks what is left. Each
 * line begins with a carriage return and overwrites the one before, so shown_width remembers how
 * many columns have to be covered.
 */
#include "core/progress.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

double mebibytes_a_second(std::uint64_t done, double seconds)
{
    // No elapsed time gives a rate of 0 instead of a division by zero.
    return seconds > 0 ? static_cast<double>(done) / static_cast<double>(mebibyte) / seconds : 0;
}

} // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds)
{
    // An empty total counts as finished, which also avoids dividing by zero, and a `done` past the
    // total stays at 100. The division rounds down, so 999 of 1000 shows 99% and 100% waits for
    // the end.
    const std::uint64_t percent = total == 0 ? 100 : done >= total ? 100 : done * 100 / total;
    const double rate = mebibytes_a_second(done, seconds);
    char line[96];
    std::snprintf(line, sizeof line, "%3u%% %llu of %llu MiB, %.0f MiB/s", static_cast<unsigned>(percent),
                  static_cast<unsigned long long>(done / mebibyte), static_cast<unsigned long long>(total / mebibyte),
                  rate);
    return line;
}

std::string stream_progress_line(std::uint64_t done, double seconds)
{
    char line[64];
    std::snprintf(line, sizeof line, "%llu MiB read, %.0f MiB/s", static_cast<unsigned long long>(done / mebibyte),
                  mebibytes_a_second(done, seconds));
    return line;
}

std::string file_count_text(std::uint64_t done, std::uint64_t total)
{
    // Starts with a comma because it is appended to a progress line. The total picks the noun: "0
    // of 1 file".
    return ", " + std::to_string(done) + " of " + std::to_string(total) + (total == 1 ? " file" : " files");
}

std::atomic<std::size_t> standard_error_progress_width{0};

void show_on_standard_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // A line, or the blanks that end in a carriage return and leave none.
    standard_error_progress_width.store(text.size() > 1 && text.back() != '\r' ? text.size() - 1 : 0);
}

// `into` must have room for width + 2 characters, and no terminating null is written. A width of 3
// gives a return, three blanks and a return, 5 in all.
std::size_t erase_progress_text(char* into, std::size_t width)
{
    into[0] = '\r';
    for (std::size_t at = 1; at <= width; ++at) {
        into[at] = ' ';
    }
    into[width + 1] = '\r';
    return width + 2;
}

void progress_start(Progress& progress, std::uint64_t total)
{
    progress.total = total;
    progress.total_known = true;
    progress.shown_width = 0;
    // Only this record's share starts again at zero; what it has already added to `tally` stays
    // there.
    progress.tallied = 0;
    if (progress.show != nullptr) {
        progress.started = std::chrono::steady_clock::now();
        progress.next_update = progress.started + progress_delay;
    }
}

void progress_start_stream(Progress& progress)
{
    progress_start(progress, 0);
    // Set after progress_start, which marks the total as known; a total of 0 would otherwise be
    // shown as 100%.
    progress.total_known = false;
}

void progress_advance(Progress& progress, std::uint64_t done)
{
    // Done before the display tests, so that bytes count even with nothing to show or between
    // updates. Only the gain is added: 100 after 60 adds 40. A `done` that repeats or falls back
    // adds nothing, and the unsigned subtraction cannot wrap.
    if (progress.tally != nullptr && done > progress.tallied) {
        progress.tally->fetch_add(done - progress.tallied, std::memory_order_relaxed);
        progress.tallied = done;
    }
    if (progress.show == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < progress.next_update) {
        return;
    }
    progress.next_update = now + progress_interval;
    const std::chrono::duration<double> elapsed = now - progress.started;
    std::string text(1, '\r');
    text += progress.total_known ? progress_line(done, progress.total, elapsed.count())
                                 : stream_progress_line(done, elapsed.count());
    if (progress.files_total != 0) {
        text += file_count_text(progress.files_done, progress.files_total);
    }
    // Leaves out the leading carriage return, which takes no column. After a line of 40, one of 35
    // gets five blanks.
    const std::size_t width = text.size() - 1;
    if (width < progress.shown_width) {
        text.append(progress.shown_width - width, ' '); // covers the end of a longer line
    }
    progress.shown_width = std::max(width, progress.shown_width);
    progress.show(text);
}

void progress_end(Progress& progress)
{
    if (progress.show != nullptr && progress.shown_width > 0) {
        // The blanks plus a return at each end, so the cursor is back at the start of an empty
        // row. Setting the width to 0 afterwards makes a second call do nothing.
        std::string blank(progress.shown_width + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        progress.show(blank);
        progress.shown_width = 0;
    }
}

std::size_t run_summary_text(const RunCounts& counts, double seconds, char* into, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const auto number = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
    // Collided files are reported as failed, and the total counts them once through this sum.
    const std::uint64_t failed = counts.failed + counts.collided;
    const std::uint64_t files = counts.converted + failed + counts.skipped + counts.interrupted;
    char interrupted[48] = "";
    if (counts.interrupted != 0) {
        std::snprintf(interrupted, sizeof interrupted, ", %llu interrupted", number(counts.interrupted));
    }
    char removed[48] = "";
    // A count that is present but zero still prints "; 0 removed"; only an absent one leaves the
    // text out.
    if (counts.removed) {
        std::snprintf(removed, sizeof removed, "; %llu removed", number(*counts.removed));
    }
    const int length =
        std::snprintf(into, size, "%llu %s: %llu converted, %llu failed, %llu skipped%s; %llu bytes in %.1f s%s",
                      number(files), files == 1 ? "file" : "files", number(counts.converted), number(failed),
                      number(counts.skipped), interrupted, number(counts.input_bytes), seconds, removed);
    // snprintf returns the length the full text needs, so a result of `size` or more means it was
    // cut. The caller then gets an empty text rather than half a summary.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        into[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(length);
}

std::string run_summary_line(const RunCounts& counts, double seconds)
{
    char line[summary_text_size];
    // The length is passed along, so a summary that did not fit becomes an empty string.
    return {line, run_summary_text(counts, seconds, line, sizeof line)};
}
