/*
 * Checks command line parsing, terminal messages, progress lines and the run summary against exact
 * expected values. For the parser, a table row's words become an Arguments, parse_command_line
 * reads its pointers, and seen copies the result into an Expected that expect_same compares field
 * by field. The progress tests draw through record into the shared shown_text, which each clears
 * before drawing. They move a Progress's times into the past instead of sleeping, so the expected
 * rates and redraws depend little on how fast the test runs.
 */
#include "core/command_line.h"
#include "core/text.h"
#include "core/progress.h"
#include "core/terminal_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The arguments as the platform's entry point gives them, kept alive beside their pointers.
struct Arguments {
    // Owns the characters that `pointers` refers to.
    std::vector<NativeString> storage;
    // Valid only while this object lives. A copy of an Arguments would still point into the
    // original's strings, so pass it by reference.
    std::vector<const NativeChar*> pointers;

    // Widens each character to NativeChar by itself, with no decoding, which is right for ASCII
    // words only.
    explicit Arguments(const std::vector<std::string>& words)
    {
        for (const std::string& word : words) {
            storage.emplace_back(word.begin(), word.end()); // ASCII alone
        }
        // A second loop, because adding to `storage` may move its strings, and a short string can
        // keep its characters inside itself. A pointer taken in the first loop could then dangle.
        for (const NativeString& argument : storage) {
            pointers.push_back(argument.c_str());
        }
    }
};

// Narrows character by character, so it suits ASCII only. A null pointer gives an empty string, so
// a row cannot tell an option that was not given from one given an empty value.
std::string text(const NativeChar* argument)
{
    std::string ascii;
    for (; argument != nullptr && *argument != 0; ++argument) {
        ascii += static_cast<char>(*argument);
    }
    return ascii;
}

// What a row expects beside the request: the paths, the argument or option a refusal names,
// and the options' values.
struct Expected {
    // The defaults describe a run with no options, so a row names only what differs. Designated
    // initializers must follow the order of declaration, so moving a field here breaks rows that
    // name it.
    std::vector<std::string> paths{};
    // The argument as it was typed: "65" for a bad job count, but the option itself where its
    // value is missing, as in "--files-from=" with the equals sign.
    std::string slip{};
    // The option's name without a value: "--output-dir=out" without --each expects "--output-dir".
    std::string option{};
    bool each = false;
    std::string output_folder{};
    // Stays 0 when no count was accepted. The fewest accepted is 1, so 0 cannot be mistaken for a
    // request.
    unsigned jobs = 0;
    std::string name_pattern{};
    bool json = false;
    bool no_clobber = false;
    std::string files_from{};
    bool nul_separated = false;
    bool quiet = false;
    // The one switch that starts true; --no-preserve-time turns it off.
    bool keep_times = true;
    bool update = false;
    // Also expected true for --rm alone, which asks for verification by itself.
    bool verify = false;
    bool remove_inputs = false;
};

// Copies the parsed line into owned strings that compare by content rather than by address. A new
// CommandLine field goes unchecked until it is added here, to Expected and to expect_same.
Expected seen(const CommandLine& line)
{
    Expected got;
    for (const NativeChar* path : line.paths) {
        got.paths.push_back(text(path));
    }
    got.slip = text(line.slip);
    got.option = std::string(line.option);
    got.each = line.each;
    got.output_folder = text(line.output_folder);
    got.jobs = line.jobs;
    got.name_pattern = text(line.name_pattern);
    got.json = line.json;
    got.no_clobber = line.no_clobber;
    got.files_from = text(line.files_from);
    got.nul_separated = line.nul_separated;
    got.quiet = line.quiet;
    got.keep_times = line.keep_times;
    got.update = line.update;
    got.verify = line.verify;
    got.remove_inputs = line.remove_inputs;
    return got;
}

// Uses EXPECT rather than ASSERT, so that one run reports each field that differs, with the row's
// name beside it.
void expect_same(const Expected& got, const Expected& wanted, const char* name)
{
    EXPECT_EQ(got.paths, wanted.paths) << name;
    EXPECT_EQ(got.slip, wanted.slip) << name;
    EXPECT_EQ(got.option, wanted.option) << name;
    EXPECT_EQ(got.each, wanted.each) << name;
    EXPECT_EQ(got.output_folder, wanted.output_folder) << name;
    EXPECT_EQ(got.jobs, wanted.jobs) << name;
    EXPECT_EQ(got.name_pattern, wanted.name_pattern) << name;
    EXPECT_EQ(got.json, wanted.json) << name;
    EXPECT_EQ(got.no_clobber, wanted.no_clobber) << name;
    EXPECT_EQ(got.files_from, wanted.files_from) << name;
    EXPECT_EQ(got.nul_separated, wanted.nul_separated) << name;
    EXPECT_EQ(got.quiet, wanted.quiet) << name;
    EXPECT_EQ(got.keep_times, wanted.keep_times) << name;
    EXPECT_EQ(got.update, wanted.update) << name;
    EXPECT_EQ(got.verify, wanted.verify) << name;
    EXPECT_EQ(got.remove_inputs, wanted.remove_inputs) << name;
}

// One table for the whole grammar. The request alone would not do: rows also check that paths and
// option values are still gathered after a slip or a help option.
TEST(CommandLine, EachWayOfWritingACommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        CommandRequest request;
        Expected expected;
    };
    using R = CommandRequest;
    // The rows fix which answer wins. Help or version wins over an unknown option or too many
    // paths, wherever it stands, and the first of the two wins over the other. Among slips in the
    // options the first is named: "--jobs 99 -x" reports 99, not -x. An unknown option wins over
    // too many paths even when it comes after the third path.
    const Case cases[] = {
        {"input alone", {"a.raw"}, R::convert, {.paths = {"a.raw"}}},
        {"input and output", {"a.raw", "b.wav"}, R::convert, {.paths = {"a.raw", "b.wav"}}},
        {"nothing", {}, R::no_input, {}},
        {"-- alone", {"--"}, R::no_input, {}},
        {"help first", {"--help", "a.raw"}, R::help, {.paths = {"a.raw"}}},
        {"help last", {"a.raw", "b.wav", "--help"}, R::help, {.paths = {"a.raw", "b.wav"}}},
        {"-h between paths", {"a.raw", "-h", "b.wav"}, R::help, {.paths = {"a.raw", "b.wav"}}},
        {"version after the paths", {"a.raw", "b.wav", "--version"}, R::version, {.paths = {"a.raw", "b.wav"}}},
        {"the first of help and version", {"--version", "--help"}, R::version, {}},
        {"help beside an unknown option", {"-x", "--help"}, R::help, {.slip = "-x"}},
        {"help beside too many paths", {"a", "b", "c", "--help"}, R::help, {.paths = {"a", "b", "c"}}},
        {"unknown option first", {"-o", "out.wav", "a.raw"}, R::unknown_option,
         {.paths = {"out.wav", "a.raw"}, .slip = "-o"}},
        {"unknown option last", {"a.raw", "--verbose"}, R::unknown_option, {.paths = {"a.raw"}, .slip = "--verbose"}},
        {"the first unknown option is named", {"a.raw", "-v", "-z"}, R::unknown_option,
         {.paths = {"a.raw"}, .slip = "-v"}},
        {"- is a path", {"-", "out.wav"}, R::convert, {.paths = {"-", "out.wav"}}},
        {"an empty argument is a path", {"", "out.wav"}, R::convert, {.paths = {"", "out.wav"}}},
        {"-- ends the options", {"--", "-x", "--help"}, R::convert, {.paths = {"-x", "--help"}}},
        {"a second -- is a path", {"a.raw", "--", "--"}, R::convert, {.paths = {"a.raw", "--"}}},
        {"-- after an unknown option", {"-x", "--", "a.raw"}, R::unknown_option, {.paths = {"a.raw"}, .slip = "-x"}},
        {"./NAME is a path", {"./-o", "./--help"}, R::convert, {.paths = {"./-o", "./--help"}}},
        {"three paths", {"a.raw", "b.raw", "c.raw"}, R::too_many_paths, {.paths = {"a.raw", "b.raw", "c.raw"}}},
        {"three paths after --", {"--", "a", "b", "c"}, R::too_many_paths, {.paths = {"a", "b", "c"}}},
        {"an unknown option before too many paths", {"a", "b", "c", "-x"}, R::unknown_option,
         {.paths = {"a", "b", "c"}, .slip = "-x"}},
        {"/? is a path on POSIX", {"/?"}, R::convert, {.paths = {"/?"}}},
        // Many files in one run, and the options that go with it.
        {"--each", {"--each", "a.raw", "b.raw", "c.raw"}, R::each, {.paths = {"a.raw", "b.raw", "c.raw"}, .each = true}},
        {"--each last", {"a.raw", "--each"}, R::each, {.paths = {"a.raw"}, .each = true}},
        {"--each with no input", {"--each"}, R::no_input, {.each = true}},
        {"--each --help answers", {"--each", "--help"}, R::help, {.each = true}},
        {"--each and version", {"a.raw", "--each", "--version"}, R::version, {.paths = {"a.raw"}, .each = true}},
        {"--each after -- is a path", {"in.raw", "--", "--each"}, R::convert, {.paths = {"in.raw", "--each"}}},
        {"--output-dir", {"--each", "--output-dir", "out", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .output_folder = "out"}},
        {"--output-dir=DIR", {"--each", "--output-dir=out", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .output_folder = "out"}},
        {"--output-dir takes a value like an option", {"--each", "--output-dir", "-x", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .output_folder = "-x"}},
        {"--output-dir given last", {"--each", "a.raw", "--output-dir"}, R::missing_value,
         {.paths = {"a.raw"}, .slip = "--output-dir", .option = "--output-dir", .each = true}},
        {"--jobs 1, the fewest", {"--each", "--jobs", "1", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .jobs = 1}},
        {"--jobs 64, the most", {"--each", "--jobs", "64", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .jobs = 64}},
        {"--jobs=2", {"--each", "--jobs=2", "a.raw"}, R::each, {.paths = {"a.raw"}, .each = true, .jobs = 2}},
        {"--jobs 65", {"--each", "--jobs", "65", "a.raw"}, R::bad_jobs, {.paths = {"a.raw"}, .slip = "65", .each = true}},
        {"--jobs 0", {"--each", "--jobs", "0", "a.raw"}, R::bad_jobs, {.paths = {"a.raw"}, .slip = "0", .each = true}},
        {"--jobs past 2^32 does not wrap to 1", {"--each", "--jobs", "4294967297", "a.raw"}, R::bad_jobs,
         {.paths = {"a.raw"}, .slip = "4294967297", .each = true}},
        {"--jobs past 2^64 does not wrap to 1", {"--each", "--jobs", "18446744073709551617", "a.raw"}, R::bad_jobs,
         {.paths = {"a.raw"}, .slip = "18446744073709551617", .each = true}},
        {"--jobs with a sign", {"--each", "--jobs", "+2", "a.raw"}, R::bad_jobs,
         {.paths = {"a.raw"}, .slip = "+2", .each = true}},
        {"--jobs empty", {"--each", "--jobs=", "a.raw"}, R::bad_jobs, {.paths = {"a.raw"}, .slip = "", .each = true}},
        {"--jobs given last", {"--each", "a.raw", "--jobs"}, R::missing_value,
         {.paths = {"a.raw"}, .slip = "--jobs", .option = "--jobs", .each = true}},
        {"--name", {"--each", "--name", "*.pcm", "rec"}, R::each,
         {.paths = {"rec"}, .each = true, .name_pattern = "*.pcm"}},
        {"--name given last", {"--each", "rec", "--name"}, R::missing_value,
         {.paths = {"rec"}, .slip = "--name", .option = "--name", .each = true}},
        {"--name empty", {"--each", "--name", "", "rec"}, R::missing_value,
         {.paths = {"rec"}, .slip = "--name", .option = "--name", .each = true, .name_pattern = ""}},
        {"--json with --each", {"--each", "--json", "a.raw"}, R::each, {.paths = {"a.raw"}, .each = true, .json = true}},
        {"--json alone", {"a.raw", "--json"}, R::convert, {.paths = {"a.raw"}, .json = true}},
        {"--no-clobber", {"--no-clobber", "a.raw"}, R::convert, {.paths = {"a.raw"}, .no_clobber = true}},
        {"-n", {"--each", "-n", "a.raw"}, R::each, {.paths = {"a.raw"}, .each = true, .no_clobber = true}},
        {"--jobs without --each", {"--jobs", "2", "a.raw"}, R::needs_each,
         {.paths = {"a.raw"}, .option = "--jobs", .jobs = 2}},
        {"--output-dir=DIR without --each", {"a.raw", "--output-dir=out"}, R::needs_each,
         {.paths = {"a.raw"}, .option = "--output-dir", .output_folder = "out"}},
        {"--name without --each", {"a.raw", "--name", "x"}, R::needs_each,
         {.paths = {"a.raw"}, .option = "--name", .name_pattern = "x"}},
        {"the first slip is named", {"--each", "--jobs", "99", "-x", "a.raw"}, R::bad_jobs,
         {.paths = {"a.raw"}, .slip = "99", .each = true}},
        {"an unknown option before a missing value", {"-x", "a.raw", "--jobs"}, R::unknown_option,
         {.paths = {"a.raw"}, .slip = "-x"}},
        {"--jobs=N is not --jobsN", {"--each", "--jobs2", "a.raw"}, R::unknown_option,
         {.paths = {"a.raw"}, .slip = "--jobs2", .each = true}},
        // Inputs from a list, and quiet runs.
        {"--files-from", {"--each", "--files-from", "list", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .files_from = "list"}},
        {"--files-from alone gives the inputs", {"--each", "--files-from=-"}, R::each,
         {.each = true, .files_from = "-"}},
        {"--files-from -0", {"--each", "-0", "--files-from", "list"}, R::each,
         {.each = true, .files_from = "list", .nul_separated = true}},
        {"--null", {"--each", "--files-from", "list", "--null"}, R::each,
         {.each = true, .files_from = "list", .nul_separated = true}},
        {"--files-from without --each", {"--files-from", "list"}, R::needs_each,
         {.option = "--files-from", .files_from = "list"}},
        {"-0 without --files-from", {"--each", "-0", "a.raw"}, R::needs_files_from,
         {.paths = {"a.raw"}, .option = "-0", .each = true, .nul_separated = true}},
        {"--null without --files-from", {"--each", "--null", "a.raw"}, R::needs_files_from,
         {.paths = {"a.raw"}, .option = "--null", .each = true, .nul_separated = true}},
        {"--files-from given last", {"--each", "a.raw", "--files-from"}, R::missing_value,
         {.paths = {"a.raw"}, .slip = "--files-from", .option = "--files-from", .each = true}},
        {"--files-from empty", {"--each", "--files-from="}, R::missing_value,
         {.slip = "--files-from=", .option = "--files-from", .each = true, .files_from = ""}},
        {"-q", {"-q", "a.raw"}, R::convert, {.paths = {"a.raw"}, .quiet = true}},
        {"--quiet with --each", {"--each", "a.raw", "--quiet"}, R::each, {.paths = {"a.raw"}, .each = true, .quiet = true}},
        {"-0 after -- is a path", {"--each", "--", "-0"}, R::each, {.paths = {"-0"}, .each = true}},
        {"--json takes no value", {"--json=yes", "a.raw"}, R::unknown_option, {.paths = {"a.raw"}, .slip = "--json=yes"}},
        {"--no-preserve-time", {"a.raw", "--no-preserve-time"}, R::convert, {.paths = {"a.raw"}, .keep_times = false}},
        {"-u, with or without --each", {"-u", "a.raw"}, R::convert, {.paths = {"a.raw"}, .update = true}},
        {"--update", {"--each", "--update", "a.raw"}, R::each, {.paths = {"a.raw"}, .each = true, .update = true}},
        {"--verify", {"a.raw", "b.wav", "--verify"}, R::convert, {.paths = {"a.raw", "b.wav"}, .verify = true}},
        {"--rm verifies", {"--rm", "a.raw"}, R::convert, {.paths = {"a.raw"}, .verify = true, .remove_inputs = true}},
        {"-n and -u together", {"--each", "-n", "-u", "a.raw"}, R::each,
         {.paths = {"a.raw"}, .each = true, .no_clobber = true, .update = true}},
        {"--rm takes no value", {"--rm=yes", "a.raw"}, R::unknown_option, {.paths = {"a.raw"}, .slip = "--rm=yes"}},
        {"-u is no prefix", {"-uv", "a.raw"}, R::unknown_option, {.paths = {"a.raw"}, .slip = "-uv"}},
    };
    for (const Case& c : cases) {
        // A named object, so that the argument text outlives the parse and is still there when
        // seen reads the pointers in `line`. A temporary would be gone by then.
        const Arguments arguments(c.words);
        // False selects the POSIX reading, on which the row with "/?" as a path depends.
        const CommandLine line = parse_command_line(arguments.pointers, false);
        EXPECT_EQ(line.request, c.request) << c.name;
        expect_same(seen(line), c.expected, c.name);
    }
}

// The second argument of parse_command_line decides whether "/?" asks for help, so both platforms'
// rules can be tested on either one.
TEST(CommandLine, HelpOptionsOfThePlatform)
{
    const Arguments slash_after_input({"a.raw", "/?"});
    // The same words give help or a conversion, depending on the flag alone.
    EXPECT_EQ(parse_command_line(slash_after_input.pointers, true).request, CommandRequest::help);
    EXPECT_EQ(parse_command_line(slash_after_input.pointers, false).request, CommandRequest::convert);
    // "--" ends the options for the slash form too: here "/?" is the input path even with the flag
    // set.
    const Arguments slash_after_dashes({"--", "/?"});
    EXPECT_EQ(parse_command_line(slash_after_dashes.pointers, true).request, CommandRequest::convert);
}

// A reason goes in before the message's final full stop, after a colon, and the line end is added
// in each case.
TEST(TerminalMessage, ReasonAndLineEnd)
{
    struct Case {
        const char* message;
        const char* reason;
        const char* shown;
    };
    // In the first row "could not read." loses its stop, then gains ": No such file or directory."
    // and the line break. With an empty reason the message keeps its own ending and gets only the
    // line break.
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
    // The message is printed on failure because the rows have no names of their own.
    for (const Case& c : cases) {
        EXPECT_EQ(message_for_terminal(c.message, c.reason), c.shown) << c.message;
    }
}

// The share is cut down to a whole percent, not rounded, so one byte short of the end still shows
// 99%. The rate is rounded: 1803 MiB in 2 seconds is 901.5, shown as 902.
TEST(Progress, LineShowsShareBytesAndRate)
{
    // 64 bits wide on purpose: 4096 * mib is 2^32, which a 32-bit product would wrap to 0.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // The share is padded to three digits, so that the text after it does not shift as the share
    // grows.
    EXPECT_EQ(progress_line(0, 4096 * mib, 1.0), "  0% 0 of 4096 MiB, 0 MiB/s");
    EXPECT_EQ(progress_line(1803 * mib, 4096 * mib, 2.0), " 44% 1803 of 4096 MiB, 902 MiB/s");
    EXPECT_EQ(progress_line(4096 * mib, 4096 * mib, 4.0), "100% 4096 of 4096 MiB, 1024 MiB/s");
    // An empty input counts as finished, and no elapsed time gives a rate of 0, so neither
    // division by zero is reached.
    EXPECT_EQ(progress_line(0, 0, 0.0), "100% 0 of 0 MiB, 0 MiB/s");
    // The largest input, near its end: no overflow in the share.
    EXPECT_EQ(progress_line(4294967257 - 1, 4294967257, 10.0).substr(0, 4), " 99%");
    // A stream has no share: what is read, and how fast.
    EXPECT_EQ(stream_progress_line(1803 * mib, 2.0), "1803 MiB read, 902 MiB/s");
    // A stream line at time zero needs the same guard for its rate.
    EXPECT_EQ(stream_progress_line(0, 0.0), "0 MiB read, 0 MiB/s");
}

// Shared by the tests below, so text left by one would show up in the next if it were not cleared.
std::string shown_text;

// Appends rather than replaces, so a test sees each redraw and erasure in order, carriage returns
// included.
void record(std::string_view text)
{
    shown_text += text;
}

// A stream has no known total, so its line leaves out the share. The same Progress is then reused
// to show that starting a measured input ends the stream mode.
TEST(Progress, AStreamShowsWhatIsReadSoFar)
{
    Progress progress;
    progress.show = record;
    shown_text.clear();
    progress_start_stream(progress);
    // Four seconds back, so that 20 MiB gives 5 MiB/s. The moments the test itself takes are lost
    // in the rounding.
    progress.started -= std::chrono::seconds(4);
    // Moved as well, since `started` only affects the rate and this decides whether a line may be
    // drawn yet.
    progress.next_update -= std::chrono::seconds(4);
    progress_advance(progress, 20 * (std::uint64_t{1} << 20));
    EXPECT_EQ(shown_text, "\r20 MiB read, 5 MiB/s");
    progress_start(progress, 0);
    // Needed again, because starting anew sets the time of the first update afresh.
    progress.next_update -= std::chrono::seconds(4);
    shown_text.clear();
    progress_advance(progress, 0);
    EXPECT_EQ(shown_text, "\r100% 0 of 0 MiB, 0 MiB/s") << "a measured input after a stream has its share again";
}

// Covers the life of a progress line: silence at first, one drawing, a redraw held back, and the
// erasure.
TEST(Progress, NothingShownDuringTheFirstSecondAndErasedAtTheEnd)
{
    Progress progress;
    progress.show = record;
    shown_text.clear();
    progress_start(progress, 100 * (std::uint64_t{1} << 20));
    // Comes right after the start, with the times untouched, so it falls within the first second
    // and draws nothing.
    progress_advance(progress, 1);
    // With no line drawn there is nothing to erase, so not even a carriage return is written.
    progress_end(progress);
    EXPECT_EQ(shown_text, "") << "a short conversion shows nothing and erases nothing";

    // As if the conversion had started long ago.
    progress_start(progress, 100 * (std::uint64_t{1} << 20));
    // 50 MiB over these 10 seconds gives the 5 MiB/s expected below.
    progress.started -= std::chrono::seconds(10);
    progress.next_update -= std::chrono::seconds(10);
    progress_advance(progress, 50 * (std::uint64_t{1} << 20));
    EXPECT_EQ(shown_text, "\r 50% 50 of 100 MiB, 5 MiB/s");
    // The argument is the total so far, not a step: 60 MiB follows 50 MiB. The call comes just
    // after a drawing, before the next update is due, so the text stays as it was.
    progress_advance(progress, 60 * (std::uint64_t{1} << 20));
    EXPECT_EQ(shown_text, "\r 50% 50 of 100 MiB, 5 MiB/s") << "redrawn only a few times a second";
    progress_end(progress);
    const std::string line = " 50% 50 of 100 MiB, 5 MiB/s";
    // shown_text was not cleared, so it holds the drawing and the erasure: back to the line's
    // start, a space over each character, and back again, leaving the cursor in the first column.
    EXPECT_EQ(shown_text, "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");
}

// A carriage return does not clear a line, so leftovers of a longer text would stay visible
// without padding.
TEST(Progress, AShorterLineCoversTheEndOfALongerOne)
{
    Progress progress;
    progress.show = record;
    // A total set here adds the file count to the line; the tests above leave it alone and get no
    // count.
    progress.files_total = 100;
    shown_text.clear();
    progress_start(progress, 0);
    // Only the update time is moved. With 0 bytes read the rate is 0 however much time has passed.
    progress.next_update -= std::chrono::seconds(10);
    progress.files_done = 100;
    progress_advance(progress, 0);
    const std::string longer = "100% 0 of 0 MiB, 0 MiB/s, 100 of 100 files";
    EXPECT_EQ(shown_text, std::string("\r").append(longer));
    shown_text.clear();
    // The drawing above put off the next one, so the time has to be moved back again.
    progress.next_update -= std::chrono::seconds(10);
    // From 100 to 9 the count loses two digits, hence the two spaces expected at the end.
    progress.files_done = 9;
    progress_advance(progress, 0);
    EXPECT_EQ(shown_text, std::string("\r100% 0 of 0 MiB, 0 MiB/s, 9 of 100 files").append(2, ' '));
    shown_text.clear();
    progress_end(progress);
    // The last text is two characters shorter than the first, but the erasure still spans the
    // first one's full length.
    EXPECT_EQ(shown_text, std::string("\r").append(longer.size(), ' ').append("\r")) << "erased to the widest line";
}

// The number of files is the sum of the outcomes, not a separate count, and the seconds are shown
// to one decimal.
TEST(Progress, RunSummaryLine)
{
    // A collided input is reported as failed: 1998 + 1 + 1 makes 2000 files, 2 of them failed.
    EXPECT_EQ(run_summary_line({.converted = 1998, .failed = 1, .collided = 1, .input_bytes = 131072000}, 1.52),
              "2000 files: 1998 converted, 2 failed, 0 skipped; 131072000 bytes in 1.5 s");
    // Given by position, so this depends on the field order of RunCounts: the third is skipped,
    // the fifth the bytes. A single file is written "1 file".
    EXPECT_EQ(run_summary_line({0, 0, 1, 0, 0}, 0.0), "1 file: 0 converted, 0 failed, 1 skipped; 0 bytes in 0.0 s");
    // The sixth value is the interrupted inputs, so 20 + 3 gives 23. The rows without any leave
    // that part out.
    EXPECT_EQ(run_summary_line({20, 0, 0, 0, 640, 3}, 2.0),
              "23 files: 20 converted, 0 failed, 0 skipped, 3 interrupted; 640 bytes in 2.0 s")
        << "the inputs an interruption cut off are counted among the files";
    // Removed inputs are not an outcome of their own: 3 + 1 gives 4 files, and the 2 removed are
    // only told at the end, a part that the rows without removals leave out.
    const RunCounts removing{.converted = 3, .failed = 1, .input_bytes = 12, .removed = 2};
    EXPECT_EQ(run_summary_line(removing, 0.31), "4 files: 3 converted, 1 failed, 0 skipped; 12 bytes in 0.3 s; 2 removed");
}

} // namespace
