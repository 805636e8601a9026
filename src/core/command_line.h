// What the command line asks for: options anywhere before "--", paths in order. Pure: it
// neither opens nor prints anything, so that every way of writing a command is unit-tested.
#pragma once

#include "core/types.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

enum class CommandRequest {
    convert,         // `paths` holds the input and, perhaps, the output
    each,            // --each: `paths` holds the inputs, each converted to its own output
    help,            // --help or -h (or /? where it is taken) anywhere, even beside a slip
    version,         // --version anywhere
    no_input,        // no path at all
    unknown_option,  // `slip` is the first argument that looks like an option and is none
    missing_value,   // `option` takes a value and was given last
    bad_jobs,        // `slip` is the value of --jobs, which is no number from 1 to max_batch_workers
    needs_each,      // `option` is one that only --each takes
    needs_files_from, // `option` is -0 or --null, which only --files-from takes
    too_many_paths,  // three or more paths, which the two-path form cannot take
};

struct CommandLine {
    CommandRequest request = CommandRequest::convert;
    std::vector<const NativeChar*> paths;  // in the order given, as the arguments hold them
    const NativeChar* slip = nullptr;      // the argument that a refusal names
    std::string_view option;               // the option that a refusal names, as the user sees it
    const NativeChar* output_folder = nullptr; // --output-dir DIR; null: each output beside its input
    const NativeChar* name_pattern = nullptr;  // --name PATTERN; null: the default pattern
    bool each = false;                     // --each, whatever else is asked
    unsigned jobs = 0;                     // --jobs N; 0: one worker for each processor available
    bool json = false;                     // --json: one JSON object per input on standard output
    bool no_clobber = false;               // --no-clobber, -n: an existing output is left alone
    const NativeChar* files_from = nullptr; // --files-from FILE: more inputs, read from FILE ("-": standard input)
    bool nul_separated = false;            // -0, --null: the names of that list end in NUL bytes
    bool quiet = false;                    // -q, --quiet: nothing but the failures said, and --json
    bool keep_times = true;                // off with --no-preserve-time: outputs are dated now
    bool update = false;                   // --update, -u: an output already converted from this input is left alone
    bool verify = false;                   // --verify, or --rm: each output is read back before it is put in place
    bool remove_inputs = false;            // --rm: each input is removed once its output is proven
};

// What every conversion of a run takes from the command line, resolved once: the driver and
// the batch pass it on whole, so that a new option of the conversion is read here and used in
// the conversion, and nowhere between.
struct RunOptions {
    bool no_clobber = false; // an existing output is left alone, its input skipped
    bool quiet = false;      // nothing said but the failures: no size report, no progress, no skipped input
    bool keep_times = true;  // each output takes its input's times
    bool update = false;     // an output converted already from this input is left alone
    bool verify = false;     // each output is read back before it is put in place
    bool remove_inputs = false; // each input is removed once its output is proven
};

// Returns the options that `command` gives every conversion of its run.
RunOptions run_options(const CommandLine& command);

// Whether `argument`, given alone, asks for the usage text; "/?" does only where
// `slash_question_is_help` (Windows).
bool is_help_option(std::basic_string_view<NativeChar> argument, bool slash_question_is_help);

// Reads `arguments` as the tool takes them: "--" ends the options; before it, "-" alone is
// a path and every other argument that begins with "-" is an option. An option that takes a
// value takes the next argument, whatever it is, or the text after "=" ("--jobs=4"). The
// first help or version option found decides the run whatever else is given; otherwise the
// first slip in argument order is refused.
CommandLine parse_command_line(std::span<const NativeChar* const> arguments, bool slash_question_is_help);
