/*
 * Checks how command-line words become a request, how a message is worded for a terminal, and how
 * the progress line is formatted, delayed, redrawn and erased. The command-line and message tests
 * run tables of cases through one loop and print the case's name or message on failure. The
 * progress tests replace the terminal with a function that collects text, and shift the stored
 * time points instead of sleeping.
 */
#include "command_line.h"
#include "progress.h"
#include "terminal_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool posix_help(const Path& argument)
{
    return argument.shown == "--help" || argument.shown == "-h";
}

// Accepts the POSIX spellings too, so "/?" is the only difference between the two predicates.
bool windows_help(const Path& argument)
{
    return posix_help(argument) || argument.shown == "/?";
}

// Builds the arguments from plain words, without a program name in front, and uses the POSIX help
// options unless told otherwise.
CommandLine parse(const std::vector<std::string>& words, bool (*is_help)(const Path&) = posix_help)
{
    std::vector<Path> arguments;
    for (const std::string& word : words) {
        arguments.push_back({NativeString(word.begin(), word.end()), word}); // ASCII alone
    }
    return parse_command_line(arguments, is_help);
}

// Reduces the parsed paths to plain strings, so that a failed comparison prints readable text.
std::vector<std::string> shown_paths(const CommandLine& line)
{
    std::vector<std::string> shown;
    for (const Path& path : line.paths) {
        shown.push_back(path.shown);
    }
    return shown;
}

TEST(CommandLine, EachWayOfWritingACommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        CommandRequest request;
        std::vector<std::string> paths; // for convert
        std::string unknown;            // for unknown_option
    };
    using R = CommandRequest;
    // Together the cases fix an order of precedence. Help or version wins wherever it stands
    // before "--", even beside errors, and the first of the two decides. Next comes the first
    // unknown option, then the count of paths. After "--" everything is a path, including "--help"
    // and a second "--".
    const Case cases[] = {
        {"input alone", {"a.raw"}, R::convert, {"a.raw"}, ""},
        {"input and output", {"a.raw", "b.wav"}, R::convert, {"a.raw", "b.wav"}, ""},
        {"nothing", {}, R::no_input, {}, ""},
        {"-- alone", {"--"}, R::no_input, {}, ""},
        {"help first", {"--help", "a.raw"}, R::help, {}, ""},
        {"help last", {"a.raw", "b.wav", "--help"}, R::help, {}, ""},
        {"-h between paths", {"a.raw", "-h", "b.wav"}, R::help, {}, ""},
        {"version after the paths", {"a.raw", "b.wav", "--version"}, R::version, {}, ""},
        {"the first of help and version", {"--version", "--help"}, R::version, {}, ""},
        {"help beside an unknown option", {"-x", "--help"}, R::help, {}, ""},
        {"help beside too many paths", {"a", "b", "c", "--help"}, R::help, {}, ""},
        {"unknown option first", {"-o", "out.wav", "a.raw"}, R::unknown_option, {}, "-o"},
        {"unknown option last", {"a.raw", "--verbose"}, R::unknown_option, {}, "--verbose"},
        {"the first unknown option is named", {"a.raw", "-q", "-v"}, R::unknown_option, {}, "-q"},
        {"- is a path", {"-", "out.wav"}, R::convert, {"-", "out.wav"}, ""},
        {"an empty argument is a path", {"", "out.wav"}, R::convert, {"", "out.wav"}, ""},
        {"-- ends the options", {"--", "-x", "--help"}, R::convert, {"-x", "--help"}, ""},
        {"a second -- is a path", {"a.raw", "--", "--"}, R::convert, {"a.raw", "--"}, ""},
        {"-- after an unknown option", {"-x", "--", "a.raw"}, R::unknown_option, {}, "-x"},
        {"./NAME is a path", {"./-o", "./--help"}, R::convert, {"./-o", "./--help"}, ""},
        {"three paths", {"a.raw", "b.raw", "c.raw"}, R::too_many_paths, {}, ""},
        {"three paths after --", {"--", "a", "b", "c"}, R::too_many_paths, {}, ""},
        {"an unknown option before too many paths", {"a", "b", "c", "-x"}, R::unknown_option, {}, "-x"},
        {"/? is a path on POSIX", {"/?"}, R::convert, {"/?"}, ""},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.words);
        EXPECT_EQ(line.request, c.request) << c.name;
        // Paths are compared only for a conversion and the option's name only for an unknown
        // option; for other requests these fields are left unchecked, so the table's empty values
        // promise nothing about them.
        if (c.request == R::convert) {
            EXPECT_EQ(shown_paths(line), c.paths) << c.name;
        }
        if (c.request == R::unknown_option) {
            EXPECT_EQ(line.unknown_option, c.unknown) << c.name;
        }
    }
}

TEST(CommandLine, HelpOptionsOfThePlatform)
{
    EXPECT_EQ(parse({"a.raw", "/?"}, windows_help).request, CommandRequest::help);
    // "--" ends the options for the platform's own help spelling as well, so "/?" becomes the
    // input path.
    EXPECT_EQ(parse({"--", "/?"}, windows_help).request, CommandRequest::convert);
}

TEST(TerminalMessage, ReasonAndLineEnd)
{
    struct Case {
        const char* message;
        const char* reason;
        const char* shown;
    };
    // The cases cover a reason that is added, an empty reason, and a reason already present; each
    // result ends in exactly one newline.
    const Case cases[] = {
        {"Error: a.raw could not read.", "No such file or directory",
         "Error: a.raw could not read: No such file or directory.\n"},
        {"Error: a.raw could not read.", "", "Error: a.raw could not read.\n"},
        // A reason that the message already ends with is not told twice.
        {"Error: out.wav could not write: No space left on device.", "No space left on device",
         "Error: out.wav could not write: No space left on device.\n"},
        {"Error: a.wav is already a WAVE file; its samples are not raw.", "",
         "Error: a.wav is already a WAVE file; its samples are not raw.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_for_terminal(c.message, c.reason), c.shown) << c.message;
    }
}

TEST(Progress, LineShowsShareBytesAndRate)
{
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // The share is padded to three columns, hence the two leading spaces; the text after it stays
    // in place as the digits grow.
    EXPECT_EQ(progress_line(0, 4096 * mib, 1.0), "  0% 0 of 4096 MiB, 0 MiB/s");
    // 1803 / 4096 is 44.02 percent, cut to 44, while the rate of 901.5 is rounded by printf to
    // 902.
    EXPECT_EQ(progress_line(1803 * mib, 4096 * mib, 2.0), " 44% 1803 of 4096 MiB, 902 MiB/s");
    EXPECT_EQ(progress_line(4096 * mib, 4096 * mib, 4.0), "100% 4096 of 4096 MiB, 1024 MiB/s");
    // Zero bytes in zero seconds exercises both guards against division by zero.
    EXPECT_EQ(progress_line(0, 0, 0.0), "100% 0 of 0 MiB, 0 MiB/s");
    // The largest input, near its end: no overflow in the share.
    EXPECT_EQ(progress_line(4294967257 - 1, 4294967257, 10.0).substr(0, 4), " 99%");
}

// Progress::show is a plain function pointer and cannot carry a capture, so the recorder has to
// write to a variable outside the test.
std::string shown_text;

// Appends rather than replaces, so the tests see the full sequence of writes, carriage returns
// included.
void record(std::string_view text)
{
    shown_text += text;
}

TEST(Progress, NothingShownDuringTheFirstSecondAndErasedAtTheEnd)
{
    Progress progress;
    progress.show = record;
    // The variable outlives a single test, so it is emptied before use.
    shown_text.clear();
    progress_start(progress, 100 * (std::uint64_t{1} << 20));
    // Comes well within the one-second delay, so it returns before drawing, and the width stays 0
    // for progress_end.
    progress_advance(progress, 1);
    progress_end(progress);
    EXPECT_EQ(shown_text, "") << "a short conversion shows nothing and erases nothing";

    // As if the conversion had started long ago.
    progress_start(progress, 100 * (std::uint64_t{1} << 20));
    // Both time points must move together: `started` sets the rate, 50 MiB over about 10 seconds
    // giving 5 MiB/s, and `next_update` decides whether anything is drawn. Moving back ten seconds
    // outweighs the one-second delay, so the next call is due.
    progress.started -= std::chrono::seconds(10);
    progress.next_update -= std::chrono::seconds(10);
    progress_advance(progress, 50 * (std::uint64_t{1} << 20));
    EXPECT_EQ(shown_text, "\r 50% 50 of 100 MiB, 5 MiB/s");
    // The redraw just before set the next deadline 250 ms ahead, so this call is dropped; the test
    // relies on the two calls running closer together than that.
    progress_advance(progress, 60 * (std::uint64_t{1} << 20));
    EXPECT_EQ(shown_text, "\r 50% 50 of 100 MiB, 5 MiB/s") << "redrawn only a few times a second";
    progress_end(progress);
    const std::string line = " 50% 50 of 100 MiB, 5 MiB/s";
    // The full record: the line drawn once after a carriage return, then as many spaces as it had
    // characters between two more returns, which leaves the cursor at the start of an empty line.
    EXPECT_EQ(shown_text, "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");
}

} // namespace
