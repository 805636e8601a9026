#include "core/command_line.h"

#include <algorithm>
#include <optional>

namespace {

using NativeView = std::basic_string_view<NativeChar>;

// Compared in the native form: a shown one may have turned a character that the ANSI code
// page lacks into "?", which would make "/?" of a name that is none.
bool is(NativeView argument, std::string_view name)
{
    return argument.size() == name.size() &&
           std::equal(name.begin(), name.end(), argument.begin(),
                      [](char ascii, NativeChar native) { return static_cast<NativeChar>(ascii) == native; });
}

bool starts_with(NativeView argument, std::string_view prefix)
{
    return argument.size() >= prefix.size() && is(argument.substr(0, prefix.size()), prefix);
}

enum class Option {
    not_one, // a path
    help,
    version,
    flag, // sets `flag` to `flag_value`
    output_dir,
    jobs,
    name,
    files_from,
    nul_separated,
    unknown,
};

// The options, as written; those that take a value say so.
struct OptionName {
    std::string_view name;
    Option option;
    bool takes_value;
    bool CommandLine::*flag = nullptr;
    bool flag_value = true;
};
constexpr OptionName option_names[] = {
    {"--version", Option::version, false},
    {"--each", Option::flag, false, &CommandLine::each},
    {"--output-dir", Option::output_dir, true},
    {"--jobs", Option::jobs, true},
    {"--name", Option::name, true},
    {"--files-from", Option::files_from, true},
    {"--null", Option::nul_separated, false},
    {"-0", Option::nul_separated, false},
    {"--json", Option::flag, false, &CommandLine::json},
    {"--no-clobber", Option::flag, false, &CommandLine::no_clobber},
    {"-n", Option::flag, false, &CommandLine::no_clobber},
    {"--quiet", Option::flag, false, &CommandLine::quiet},
    {"-q", Option::flag, false, &CommandLine::quiet},
    {"--no-preserve-time", Option::flag, false, &CommandLine::keep_times, false},
    {"--update", Option::flag, false, &CommandLine::update},
    {"-u", Option::flag, false, &CommandLine::update},
    {"--verify", Option::flag, false, &CommandLine::verify},
    {"--rm", Option::flag, false, &CommandLine::remove_inputs},
};

constexpr OptionName help_option{"--help", Option::help, false};
constexpr OptionName path_argument{"", Option::not_one, false};
constexpr OptionName unknown_option{"", Option::unknown, false};

// Which option `argument` is; `value` gets the text after "=" of "--jobs=4".
const OptionName& option_of(NativeView argument, bool slash_question_is_help, std::optional<NativeView>& value)
{
    if (is_help_option(argument, slash_question_is_help)) {
        return help_option;
    }
    if (argument.size() < 2 || argument.front() != '-') {
        return path_argument;
    }
    for (const OptionName& known : option_names) {
        if (is(argument, known.name)) {
            return known;
        }
        if (known.takes_value && starts_with(argument, known.name) && argument.size() > known.name.size() &&
            argument[known.name.size()] == '=') {
            value = argument.substr(known.name.size() + 1);
            return known;
        }
    }
    return unknown_option;
}

// The number of workers that `text` asks for, or 0 when it is no number from 1 to the most.
unsigned jobs_from(NativeView text)
{
    if (text.empty()) {
        return 0;
    }
    std::size_t value = 0;
    for (const NativeChar digit : text) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
        value = value * 10 + static_cast<std::size_t>(digit - '0');
        if (value > max_batch_workers) {
            return 0; // stops before any number can wrap round to an allowed one
        }
    }
    return static_cast<unsigned>(value);
}

// A command line as far as it has been read.
struct Parsing {
    CommandLine line;
    std::optional<CommandRequest> answer; // help or version, which decides the run
    std::optional<CommandRequest> slip;
    std::string_view each_only;  // the first option given that only --each takes
    std::string_view nul_option; // -0 or --null, as given, which only --files-from takes
};

// Keeps the first slip in argument order.
void note_slip(Parsing& parsing, CommandRequest request, const NativeChar* argument, std::string_view option = {})
{
    if (!parsing.slip) {
        parsing.slip = request;
        parsing.line.slip = argument;
        parsing.line.option = option;
    }
}

// Takes one argument, `known` as option_of found it; an option's value, if it takes one, is
// `value`, standing at `value_argument`.
void take(Parsing& parsing, const OptionName& known, const NativeChar* argument, NativeView value,
          const NativeChar* value_argument)
{
    CommandLine& line = parsing.line;
    switch (known.option) {
    case Option::not_one:
        line.paths.push_back(argument);
        break;
    case Option::help:
    case Option::version:
        if (!parsing.answer) {
            parsing.answer = known.option == Option::help ? CommandRequest::help : CommandRequest::version;
        }
        break;
    case Option::flag:
        line.*known.flag = known.flag_value;
        break;
    case Option::output_dir:
        line.output_folder = value_argument;
        break;
    case Option::jobs:
        line.jobs = jobs_from(value);
        if (line.jobs == 0) {
            note_slip(parsing, CommandRequest::bad_jobs, value_argument);
        }
        break;
    case Option::name:
    case Option::files_from:
        if (value.empty()) {
            // A pattern that matches nothing, a list that names no file.
            note_slip(parsing, CommandRequest::missing_value, argument, known.name);
        }
        (known.option == Option::name ? line.name_pattern : line.files_from) = value_argument;
        break;
    case Option::nul_separated:
        line.nul_separated = true;
        parsing.nul_option = known.name;
        break;
    case Option::unknown:
        note_slip(parsing, CommandRequest::unknown_option, argument);
        break;
    }
}

// What the whole command line asks for, once every argument is read.
void decide_request(Parsing& parsing)
{
    CommandLine& line = parsing.line;
    if (parsing.answer) {
        line.request = *parsing.answer;
    } else if (parsing.slip) {
        line.request = *parsing.slip;
    } else if (!line.each && !parsing.each_only.empty()) {
        line.request = CommandRequest::needs_each;
        line.option = parsing.each_only;
    } else if (line.files_from == nullptr && !parsing.nul_option.empty()) {
        line.request = CommandRequest::needs_files_from;
        line.option = parsing.nul_option;
    } else if (line.paths.empty() && line.files_from == nullptr) {
        line.request = CommandRequest::no_input;
    } else if (line.each) {
        line.request = CommandRequest::each;
    } else if (line.paths.size() > 2) {
        line.request = CommandRequest::too_many_paths;
    }
}

} // namespace

bool is_help_option(std::basic_string_view<NativeChar> argument, bool slash_question_is_help)
{
    return is(argument, "--help") || is(argument, "-h") || (slash_question_is_help && is(argument, "/?"));
}

CommandLine parse_command_line(std::span<const NativeChar* const> arguments, bool slash_question_is_help)
{
    Parsing parsing;
    bool options_ended = false;
    // Room for every argument at once: a batch of a hundred thousand names never holds a list
    // and its larger copy together.
    parsing.line.paths.reserve(arguments.size());
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const NativeChar* const argument = arguments[at];
        const NativeView text(argument);
        if (!options_ended && is(text, "--")) {
            options_ended = true;
            continue;
        }
        std::optional<NativeView> value;
        const OptionName& known = options_ended ? path_argument : option_of(text, slash_question_is_help, value);
        const NativeChar* value_argument = nullptr; // where `value` stands, to name it in a refusal
        if (known.takes_value && !value) {
            if (at + 1 == arguments.size()) {
                note_slip(parsing, CommandRequest::missing_value, argument, known.name);
                continue;
            }
            value_argument = arguments[++at];
            value = NativeView(value_argument);
        } else if (value) {
            value_argument = argument + (text.size() - value->size());
        }
        if (known.takes_value && parsing.each_only.empty()) {
            parsing.each_only = known.name;
        }
        take(parsing, known, argument, value.value_or(NativeView{}), value_argument);
    }
    // An input is removed only once its output is proven.
    parsing.line.verify = parsing.line.verify || parsing.line.remove_inputs;
    decide_request(parsing);
    return parsing.line;
}

RunOptions run_options(const CommandLine& command)
{
    RunOptions options;
    options.no_clobber = command.no_clobber;
    options.quiet = command.quiet;
    options.keep_times = command.keep_times;
    options.update = command.update;
    options.verify = command.verify;
    options.remove_inputs = command.remove_inputs;
    return options;
}
