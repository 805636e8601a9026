// What a conversion says when it ends otherwise than converted: for each way, the message the
// user sees, the exit status, and whether the system's reason goes with it. One table, apart
// from the run, so that a new refusal is one new row. Pure: the platform only gives the values.
#pragma once

#include "core/types.h"

#include <initializer_list>
#include <string>
#include <string_view>

// Where the system's reason for a failure goes.
enum class ReasonUse {
    none,         // there is none to give
    for_terminal, // given to the caller, which shows it to a person at a terminal only
    in_text,      // part of the message itself, as its second "%s", wherever it goes
};

// One way for a conversion to end: "Error: %s ..." with the input's or the output's name in
// place of the first "%s", the status, and the reason's use.
struct Outcome {
    const char* format;
    ExitStatus status;
    ReasonUse reason;
};

// How a run ends when opening its input gave `opening`; never called with `opened`.
Outcome input_refusal(InputOpening opening);

// How a run ends when the output path was checked as `check`; never called with `usable`.
Outcome output_refusal(OutputCheck check);

// Whether `check`, a refusal, says that something stands at the output's name that a run
// leaves alone: with --no-clobber the input is then skipped, as it is when such a thing
// appears there during the run, rather than refused.
bool stands_at_output(OutputCheck check);

// How a run ends when the standard output, taken as OUTPUT, gave `opening`; never called
// with `opened`.
Outcome standard_output_refusal(StandardOutputOpening opening);

// How a run ends when creating or committing its output gave `step`; never called with `done`.
Outcome output_step_failure(OutputStep step);

// The refusals of a link on the way to INPUT, OUTPUT or the output folder that others may have
// put there, or that leads elsewhere than its text says, with the path in place of "%s".
inline constexpr const char* untrusted_link_message =
    "Error: %s leads through another user's symbolic link in a folder that others may write; it was not followed.";
inline constexpr const char* untrusted_folder_link_message =
    "Error: %s leads through a symbolic link below another user's folder in a folder that others may write; it was "
    "not followed.";
// Whoever made it: a rename keeps a link's owner, and anyone who may write there may rename.
inline constexpr const char* shared_folder_link_message =
    "Error: %s leads through a symbolic link in a folder that other users may write, where any of them may have "
    "renamed it; it was not followed.";
inline constexpr const char* misleading_link_message =
    "Error: %s is a link that leads elsewhere than its text says; it was not followed.";
// A link that someone swapped for another between the reading of its text and the kernel's
// look through it: what was seen is named, not a link that never matched its text.
inline constexpr const char* replaced_link_message =
    "Error: %s was replaced while it was being followed; it was not followed.";

// The refusal of an input reached through another user's link in a sticky folder, and of an
// output whose folder cannot be reached: for a one-file run and for a tree's file alike.
inline constexpr const char* foreign_link_message =
    "Error: %s leads through another user's symbolic link in a sticky folder; it was not followed.";
inline constexpr const char* output_uncheckable_message = "Error: %s could not be checked (nothing was written): %s.";
inline constexpr const char* input_unread_message = "Error: %s could not read.";

// The refusal of a run whose standard output is the same file as an input, which the size report
// would be appended to: for a one-file run and for --each alike.
inline constexpr const char* report_into_input_message =
    "Error: %s is also the standard output, which the size report would be written into; nothing was written.";

// The refusals of a list of inputs (--files-from), before anything is converted: the list's
// name (or "standard input") first, then the system's reason; or the line (with -0, the name)
// where the list holds what no name can be, then the list.
inline constexpr const char* list_unreadable_message =
    "Error: the list of inputs %s could not be read: %s; nothing was converted.";
inline constexpr const char* list_nul_in_line_message =
    "Error: line %s of %s holds a NUL byte, which no name holds (a list of names ended by NUL bytes takes -0); "
    "nothing was converted.";
inline constexpr const char* list_not_utf8_message = "Error: %s %s of %s is not UTF-8 text, nor UTF-16 after its byte-order mark; nothing was converted.";
inline constexpr const char* list_not_a_windows_name_message =
    "Error: %s %s of %s is no name that Windows takes: it holds a control character or one of < > \" | ? *; "
    "nothing was converted.";

// The ways a run ends that no platform value names.
inline constexpr Outcome input_unread{input_unread_message, exit_input_failed, ReasonUse::for_terminal};
inline constexpr Outcome input_already_wave{"Error: %s is already a WAVE file; its samples are not raw.",
                                            exit_input_failed, ReasonUse::none};
inline constexpr Outcome input_without_name{
    "Error: %s has no file name to name the output after; give OUTPUT (- for standard output).", exit_input_failed,
    ReasonUse::none};
// Out of descriptors or memory: the run's lack, not the input's fault, said with its reason.
inline constexpr Outcome input_unopenable{"Error: %s could not be opened: %s.", exit_input_failed, ReasonUse::in_text};
inline constexpr Outcome output_unwritten{"Error: %s could not write: %s.", exit_output_failed, ReasonUse::in_text};
// --verify: the output read back is not the input converted again, or it could not be read.
inline constexpr Outcome output_differs{
    "Error: %s did not read back as its input converts; it was discarded, and an earlier file there kept.",
    exit_output_failed, ReasonUse::none};
inline constexpr Outcome output_unreadable{"Error: %s could not be read back: %s.", exit_output_failed,
                                           ReasonUse::in_text};
// --rm: a converted input, whose output is in place, that is not removed.
inline constexpr Outcome input_changed_meanwhile{
    "Error: %s changed during the run; its output is in place, and it was not removed.", exit_input_failed,
    ReasonUse::none};
inline constexpr Outcome input_unremovable{"Error: %s could not be removed: %s; its output is in place.",
                                           exit_input_failed, ReasonUse::in_text};
inline constexpr Outcome output_not_durable{
    "Error: %s was not removed: its output's folder could not be written to the device: %s.", exit_input_failed,
    ReasonUse::in_text};

// Returns `format` with `values`, in turn, in place of its "%s" marks.
std::string format_message(std::string_view format, std::initializer_list<std::string_view> values);

// Returns the message of `outcome` for the file shown as `name`, with `reason_text`, the
// system's description of the cause, where the outcome tells it in its text.
std::string outcome_message(const Outcome& outcome, std::string_view name, std::string_view reason_text);

// The texts that are not a conversion's outcome, each table for the part of the run that says
// them. Every "%s" stands for a name or a value, in turn, as format_message fills them.

// Printed in place of a path that the command line does not give.
inline constexpr const char* absent_path = "(null)";

// What the command line's slips are told, and what the driver says of its own.
struct CommandLineTexts {
    const char* unknown_option = "Error: %s is an unknown option; a file of that name is reached as ./%s.";
    const char* missing_number = "Error: %s needs a number.";
    const char* missing_folder = "Error: %s needs a folder.";
    const char* missing_pattern = "Error: %s needs a pattern, such as '*.pcm'.";
    const char* missing_list = "Error: %s needs a file that lists the inputs (- for standard input).";
    const char* needs_files_from = "Error: %s goes with --files-from.";
    const char* bad_jobs = "Error: --jobs takes a number from 1 to %s, not %s.";
    const char* needs_each = "Error: %s goes with --each.";
    const char* no_input = input_unread_message;
    const char* no_each_input = "Error: --each needs at least one INPUT.";
    const char* too_many_paths = "Error: sm2wav converts one INPUT to one OUTPUT; for many files use --each.";
    const char* empty_path = "Error: the %s path is empty.";
    const char* null_device = "Error: %s could not be opened.";
    const char* json_with_audio =
        "Error: --json writes to the standard output, which OUTPUT - takes for the audio; give OUTPUT a file name.";
    const char* out_of_memory = "Error: sm2wav ran out of memory; the outputs it had not finished were removed.";
};
inline constexpr CommandLineTexts command_line_texts;

// What --help shows, before the line that names the manual.
inline constexpr const char* usage_text =
    "Usage: sm2wav [-n] [-u] [-q] [--verify] [--rm] [--no-preserve-time] [--json]\n"
    "              [--] INPUT [OUTPUT]\n"
    "       sm2wav - OUTPUT < INPUT,  sm2wav INPUT - > OUTPUT\n"
    "       sm2wav --each [--output-dir DIR] [--jobs N] [--name PATTERN]\n"
    "              [--files-from FILE [-0]] [-n] [-u] [-q] [--verify] [--rm]\n"
    "              [--no-preserve-time] [--json] [--] INPUT|FOLDER...\n"
    "\n"
    "Converts INPUT, a headerless file of 16-bit sign-and-magnitude samples (least\n"
    "significant byte first, left and right channel in turn), into OUTPUT, a PCM\n"
    "WAVE file: 2 channels, 16-bit, 8000 samples per second, the same samples in\n"
    "two's complement. Without OUTPUT, it writes INPUT with its extension replaced\n"
    "by .wav. An existing OUTPUT is replaced only by a complete new file, and only\n"
    "if it is empty or a WAVE file. On success it prints the input's size in bytes.\n"
    "OUTPUT takes INPUT's modification and access times (on Windows, its creation\n"
    "and last-write times); a stream's output is dated now.\n"
    "\n"
    "INPUT - is the standard input, and a pipe is read to its end; OUTPUT - is the\n"
    "standard output, and the size then goes to standard error. Data past 4 GiB is\n"
    "written as RF64.\n"
    "\n"
    "--each converts every INPUT to its own default output, or into the folder DIR\n"
    "(made if it is missing), on N worker threads (default: one per processor), and\n"
    "goes on past failures. A FOLDER is converted whole: every file below it whose\n"
    "name ends in .raw (or matches PATTERN); with DIR its tree is mirrored there.\n"
    "Each converted INPUT gets one line, in argument order: INPUT, \": \", the size.\n"
    "\n"
    "Options, anywhere on the command line:\n"
    "  -h, --help     show this text (also /? on Windows)\n"
    "  --version      show the version\n"
    "  --each         convert every INPUT, each to its own OUTPUT\n"
    "  --output-dir DIR  with --each: the folder that the outputs go to\n"
    "  --jobs N       with --each: how many files are converted at once\n"
    "  --name PATTERN with --each: the file names taken from a folder\n"
    "  --files-from FILE  with --each: more INPUTs, one a line, from FILE (- for\n"
    "                 standard input)\n"
    "  -0, --null     with --files-from: the names in FILE end in NUL bytes\n"
    "  -n, --no-clobber  leave an existing OUTPUT alone and skip its INPUT\n"
    "  -u, --update   skip INPUT where OUTPUT is a WAVE file of its length and time\n"
    "  -q, --quiet    print only what failed: no size, no progress, no skipped INPUT\n"
    "  --verify       read OUTPUT back and compare it with INPUT before it is kept\n"
    "  --rm           remove INPUT once its OUTPUT is verified and in place\n"
    "  --no-preserve-time  date OUTPUT now, not with INPUT's time\n"
    "  --json         one JSON object per INPUT on standard output (JSON Lines),\n"
    "                 then the counts\n"
    "  --             end the options: every later argument is a path\n"
    "A file named like an option, or -, is also reached as ./NAME.\n"
    "\n"
    "Exit status: 0 converted (or skipped); 1 a problem with the input or a refused\n"
    "OUTPUT (nothing was written); 255 (-1 on Windows) OUTPUT could not be written.\n"
    "With --each: 0 when every INPUT was converted or skipped, else 1.\n";

// What a run without any path shows on a terminal: the slip, how to call the tool and where
// to read more, on lines of their own.
inline constexpr const char* no_input_on_terminal = "Error: no INPUT was given.\n"
                                                    "Usage: sm2wav INPUT [OUTPUT]\n"
                                                    "Try 'sm2wav --help' for more information.\n";

// What the report says of a lost standard output, and on a terminal of a skipped input.
inline constexpr const char* lost_output_message = "Error: standard output could not write.";
inline constexpr const char* skipped_input_message = "%s was skipped: %s exists already.";
// On a terminal: an input skipped by --update, and one removed by --rm.
inline constexpr const char* up_to_date_input_message = "%s was skipped: %s is up to date.";
inline constexpr const char* removed_input_message = "%s was removed.";

// What a batch tells of its own, beside the messages of each conversion, in one place.
struct BatchTexts {
    const char* empty_input = "Error: the input path is empty.";
    const char* standard_input = "Error: - (standard input) cannot be one of many inputs; convert it alone with "
                                 "sm2wav - OUTPUT (a file named - is reached as ./-).";
    const char* collided = "Error: %s leads to %s, the output of %s given earlier; it was not converted.";
    const char* empty_folder = "Error: the output folder path is empty.";
    const char* unusable_folder = "Error: %s cannot be the output folder: %s.";
    const char* too_many_inputs = "Error: --each takes at most 4294967295 inputs.";
    const char* unmatched_pattern = "Error: %s matches no file.";
};
inline constexpr BatchTexts batch_texts;

// What --each tells of the folders given and the entries of their trees.
struct TreeTexts {
    const char* no_raw_file;
    const char* no_matching_file;
    const char* unreadable_folder;
    const char* too_deep_folder;
    const char* foreign_link_to_folder;
    const char* passed_over_link;
    const char* passed_over_output_folder;
    const char* folder_not_made;
    const char* folder_changed;
    const char* folder_unreached;
};

inline constexpr TreeTexts tree_texts{
    // Reported as a failure of its own, so that a mistyped folder or pattern is not a silent success.
    "Error: %s holds no file whose name ends in .raw; nothing was converted from it.",
    "Error: %s holds no file whose name matches %s; nothing was converted from it.",
    "Error: %s is a folder that could not be read: %s.",
    "Error: %s lies below %s folders, as many as this run may hold open at once (ulimit -n); nothing in it was "
    "converted.",
    foreign_link_message,
    // Not a failure: links met in a folder are never followed, as the tools that walk trees do.
    "%s was skipped: it is a symbolic link, and links inside a folder are not followed.",
    "%s was skipped: it is the output folder, whose files are this run's outputs, never its inputs.",
    // As a one-file run says of an output whose folder cannot be reached.
    output_uncheckable_message,
    // A tree's file is reached again through the folders the walk read, never by its path.
    "Error: %s was not read: a folder on its way is no longer the one that was walked.",
    input_unopenable.format,
};

// The reason that --json gives for a link met in a folder and passed over.
inline constexpr const char* passed_over_reason = "symbolic link not followed";
inline constexpr const char* output_folder_reason = "the output folder";
