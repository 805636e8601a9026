/*
 * Turns the process's arguments into its exit status. The arguments are parsed once into a
 * command, which is first checked for a refusal and only then dispatched to a text, a batch or a
 * single conversion. The order matters: the single conversion takes the first path without
 * checking that there is one, and the dispatch sends every request it does not name there. For a
 * single conversion, one result feeds the message, the --json line or size report, and the status
 * returned.
 */
#include "app/driver.h"

#include "app/batch.h"
#include "app/conversion.h"
#include "app/report.h"
#include "core/messages.h"
#include "core/progress.h"

#include <string>

namespace {

constexpr const CommandLineTexts& texts = command_line_texts;

// Hands `status` back unchanged, so that a caller can print and return in one statement. The 0
// passed on means that no system reason goes with the message.
int fail(const char* format, const std::string& path, int status)
{
    print_message(format_message(format, {path}), 0, false);
    return status;
}

// Refuses what the command line asks for where it cannot be done; 0 where it can.
int refuse_command_line(const CommandLine& command)
{
    const auto shown = [](const NativeChar* argument) { return argument_path(argument).shown; };
    const std::string option(command.option);
    switch (command.request) {
    // These requests go on to the dispatch. The caller takes 0 as leave to continue, so each
    // refusal below has to return something other than 0.
    case CommandRequest::convert:
    case CommandRequest::each:
    case CommandRequest::help:
    case CommandRequest::version:
        return 0;
    case CommandRequest::no_input:
        if (command.each) {
            print_message(texts.no_each_input, 0, true);
            return exit_input_failed;
        }
        // On a terminal a note takes the place of the error message, but the status is the same
        // either way.
        if (standard_error_is_terminal()) {
            print_note(no_input_on_terminal);
            return exit_input_failed;
        }
        return fail(texts.no_input, absent_path, exit_input_failed);
    case CommandRequest::unknown_option: {
        const std::string argument = shown(command.slip);
        // The argument is passed twice because the text has two places to fill.
        print_message(format_message(texts.unknown_option, {argument, argument}), 0, command.each);
        return exit_input_failed;
    }
    case CommandRequest::missing_value:
        // An option not compared here gets the text about a folder, so a new option that takes
        // another kind of value needs its own case.
        print_message(format_message(option == "--jobs"         ? texts.missing_number
                                     : option == "--name"       ? texts.missing_pattern
                                     : option == "--files-from" ? texts.missing_list
                                                                : texts.missing_folder,
                                     {option}),
                      0, command.each);
        return exit_input_failed;
    case CommandRequest::bad_jobs:
        print_message(format_message(texts.bad_jobs, {std::to_string(max_batch_workers), shown(command.slip)}), 0,
                      command.each);
        return exit_input_failed;
    case CommandRequest::needs_each:
        print_message(format_message(texts.needs_each, {option}), 0, false);
        return exit_input_failed;
    case CommandRequest::needs_files_from:
        print_message(format_message(texts.needs_files_from, {option}), 0, command.each);
        return exit_input_failed;
    case CommandRequest::too_many_paths:
        print_message(texts.too_many_paths, 0, false);
        return exit_input_failed;
    }
    // Reached only by a value that no case lists; with no `default`, a compiler can warn when a
    // new request is left out.
    return exit_input_failed;
}

// How the one input ended, as its --json line tells it.
InputOutcome outcome_of(const ConversionResult& result, bool removing)
{
    InputOutcome outcome;
    outcome.modified = result.input_time;
    if (removing) {
        outcome.removed = result.removed;
    }
    // Tested first because a skipped result also carries `exit_converted` and would otherwise be
    // told as converted.
    if (result.skipped) {
        outcome.status = InputStatus::skipped;
        outcome.input_bytes = result.input_length;
    } else if (result.status == exit_converted || result.kept_input) {
        // The status keeps its initial value here, even for a kept input whose own status is a
        // failure: its output is in place.
        outcome.input_bytes = result.input_length;
        outcome.message = result.message; // --rm: why a converted input stayed
        outcome.reason = result.reason;
    } else {
        outcome.status = InputStatus::failed;
        outcome.message = result.message;
        outcome.reason = result.reason;
    }
    return outcome;
}

// One input to one output: the two-path form.
int run_one(const CommandLine& command)
{
    const Path input_path = argument_path(command.paths[0]);
    if (input_path.native.empty()) {
        return fail(texts.empty_path, "input", exit_input_failed);
    }
    const bool output_named = command.paths.size() > 1;
    const Path output_path = output_named ? argument_path(command.paths[1]) : default_output_path(input_path);
    if (output_named && output_path.native.empty()) {
        return fail(texts.empty_path, "output", exit_input_failed);
    }
    const bool to_standard_output = output_path.native == NativeString(1, '-');
    // Refused before the conversion is called, so neither file has been opened yet.
    if (command.json && to_standard_output) {
        print_message(texts.json_with_audio, 0, false);
        return exit_input_failed;
    }

    // The progress line and the messages share standard error, so the line is only drawn
    // where a person reads them.
    const RunOptions options = run_options(command);
    Progress progress;
    if (standard_error_is_terminal() && !options.quiet) {
        progress.show = show_on_standard_error;
    }
    static constinit ConversionBlock block{}; // in .bss: no page of it is touched before it is used
    const ConversionResult result =
        convert_file(input_path, output_path, block, &progress, conversion_options(options, output_named));
    // A kept input's message is printed here too, since its status is not `exit_converted`; the
    // run then still goes on to its report.
    if (result.status != exit_converted) {
        print_message(result.message, result.reason, false);
    } else if (result.skipped && standard_error_is_terminal() && !options.quiet) {
        print_message(skipped_message(input_path, output_path, result.up_to_date), 0, false);
    }
    if (command.json) {
        return report_json_outcome(input_path, output_path, outcome_of(result, command.remove_inputs), result.status);
    }
    if ((result.status != exit_converted && !result.kept_input) || result.skipped || options.quiet) {
        return result.status;
    }
    // A converted input that --rm kept has its output in place: its size is reported, and its
    // status stays the failure it is.
    const int reported = to_standard_output ? report_on_standard_error(result.input_length)
                                            : report_on_standard_output(result.input_length);
    // A quiet run has returned by now, and a report that failed suppresses this notice.
    if (reported == exit_converted && result.removed && standard_error_is_terminal()) {
        print_message(format_message(removed_input_message, {input_path.shown}), 0, false);
    }
    // A failed report outranks the conversion's status: a file converted well still ends with the
    // report's failure.
    return reported != exit_converted ? reported : result.status;
}

} // namespace

int run_command_line(std::span<NativeChar* const> arguments)
{
    if (!prepare_process()) {
        return fail(texts.null_device, "the null device", exit_input_failed);
    }
    const CommandLine command =
        parse_command_line({arguments.data(), arguments.size()}, platform_slash_question_is_help);
    if (const int refused = refuse_command_line(command)) {
        return refused;
    }
    // Set before any conversion starts, and told whether the run is a batch.
    end_runs_out_of_memory(texts.out_of_memory, command.request == CommandRequest::each);
    switch (command.request) {
    case CommandRequest::help:
        return print_text(usage_text, manual_reference());
    case CommandRequest::version:
        return print_text("sm2wav " SM2WAV_VERSION "\n");
    case CommandRequest::each:
        return run_each(command);
    // Only `convert` arrives here, as the other requests were refused above or have their own
    // case.
    default:
        return run_one(command);
    }
}
