#include "core/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Every refusal and failure that a platform value names, with the form of its message.
struct Row {
    std::string what;
    Outcome outcome;
    ExitStatus status;
    bool tells_reason; // the text itself ends with the system's reason
};

std::vector<Row> every_outcome()
{
    const ExitStatus refused = exit_input_failed;
    return {
        {"unreadable input", input_refusal(InputOpening::unreadable), refused, false},
        {"directory input", input_refusal(InputOpening::directory), refused, false},
        {"unseekable input", input_refusal(InputOpening::not_seekable), refused, false},
        {"terminal input", input_refusal(InputOpening::terminal), refused, false},
        {"input through a foreign link", input_refusal(InputOpening::foreign_link), refused, false},
        {"output is the input", output_refusal(OutputCheck::is_input), refused, false},
        {"output is standard output", output_refusal(OutputCheck::is_standard_output), refused, false},
        {"output not a WAVE", output_refusal(OutputCheck::not_a_wave), refused, false},
        {"output a foreign link", output_refusal(OutputCheck::foreign_link), refused, false},
        {"output through an untrusted link", output_refusal(OutputCheck::untrusted_link), refused, false},
        {"output a dangling link", output_refusal(OutputCheck::dangling_link), refused, false},
        {"output a misleading link", output_refusal(OutputCheck::misleading_link), refused, false},
        {"output through a replaced link", output_refusal(OutputCheck::replaced_link), refused, false},
        {"input through a replaced link", input_refusal(InputOpening::replaced_link), refused, false},
        {"output a block device", output_refusal(OutputCheck::block_device), refused, false},
        {"output planted", output_refusal(OutputCheck::planted_file), refused, false},
        {"output uncheckable", output_refusal(OutputCheck::uncheckable), refused, true},
        {"standard output a terminal", standard_output_refusal(StandardOutputOpening::terminal), refused, false},
        {"standard output the input", standard_output_refusal(StandardOutputOpening::is_input), refused, false},
        {"standard output uncheckable", standard_output_refusal(StandardOutputOpening::failed), refused, true},
        {"output not written", output_step_failure(OutputStep::failed), exit_output_failed, true},
        {"output changed", output_step_failure(OutputStep::changed), refused, false},
        {"input not read", input_unread, refused, false},
        {"input already a WAVE", input_already_wave, refused, false},
        {"input without a name", input_without_name, refused, false},
    };
}

std::size_t marks(std::string_view format)
{
    std::size_t count = 0;
    for (std::size_t at = format.find("%s"); at != format.npos; at = format.find("%s", at + 2)) {
        ++count;
    }
    return count;
}

// Scripts read these: "Error: " and the name first, one sentence, its status, and the reason in
// the text exactly where a second mark stands for it.
TEST(Messages, EveryOutcomeHasTheHouseForm)
{
    for (const Row& row : every_outcome()) {
        SCOPED_TRACE(row.what);
        const std::string_view format = row.outcome.format;
        EXPECT_TRUE(format.starts_with("Error: %s ")) << format;
        EXPECT_TRUE(format.ends_with(".") && !format.ends_with("..")) << format;
        EXPECT_EQ(row.outcome.status, row.status);
        EXPECT_EQ(marks(format), row.tells_reason ? 2u : 1u) << format;
        EXPECT_EQ(row.outcome.reason == ReasonUse::in_text, row.tells_reason);
    }
}

// A refusal that has nothing to do with the system keeps no reason to show; a failed read keeps
// it for the terminal.
TEST(Messages, ReasonsGoWhereTheySay)
{
    EXPECT_EQ(input_refusal(InputOpening::unreadable).reason, ReasonUse::for_terminal);
    EXPECT_EQ(input_unread.reason, ReasonUse::for_terminal);
    EXPECT_EQ(input_refusal(InputOpening::directory).reason, ReasonUse::none);
    EXPECT_EQ(output_refusal(OutputCheck::not_a_wave).reason, ReasonUse::none);
}

TEST(Messages, OutcomeMessageFillsTheNameAndTheReason)
{
    EXPECT_EQ(outcome_message(output_unwritten, "out.wav", "No space left on device"),
              "Error: out.wav could not write: No space left on device.");
    EXPECT_EQ(outcome_message(input_unread, "in.raw", "Input/output error"), "Error: in.raw could not read.");
    EXPECT_EQ(outcome_message(input_refusal(InputOpening::directory), "a%sb", ""),
              "Error: a%sb is a directory, not a sample file.");
}

TEST(Messages, FormatMessageTakesValuesInTurn)
{
    struct Case {
        const char* format;
        std::vector<std::string_view> values;
        const char* expected;
    };
    const Case cases[] = {
        {"%s and %s", {"a", "b"}, "a and b"},
        {"%s and %s", {"a"}, "a and %s"},   // a mark without a value stays as it is
        {"%s", {"a", "b"}, "a"},            // a value without a mark is dropped
        {"100% of %s", {"x"}, "100% of x"}, // a lone percent sign is text
        {"ends in %", {"x"}, "ends in %"},
        {"%s", {"%s"}, "%s"}, // a value is not read for marks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string message;
        switch (c.values.size()) {
        case 1:
            message = format_message(c.format, {c.values[0]});
            break;
        default:
            message = format_message(c.format, {c.values[0], c.values[1]});
            break;
        }
        EXPECT_EQ(message, c.expected);
    }
}

// Every text that is not an outcome, against the values its caller fills in: a mark too many
// shows "%s" to the user, one too few drops a name. Those that scripts read as failures have
// the house form.
TEST(Messages, EveryTextHasAMarkForEachValueItIsGiven)
{
    struct Text {
        const char* text;
        std::size_t values; // as the caller passes them
        bool is_error = true;
    };
    const CommandLineTexts& line = command_line_texts;
    const BatchTexts& batch = batch_texts;
    const TreeTexts& tree = tree_texts;
    const Text texts[] = {
        {line.unknown_option, 2},
        {line.missing_number, 1},
        {line.missing_folder, 1},
        {line.missing_pattern, 1},
        {line.missing_list, 1},
        {line.needs_files_from, 1},
        {line.bad_jobs, 2},
        {line.needs_each, 1},
        {line.no_input, 1},
        {line.no_each_input, 0},
        {line.too_many_paths, 0},
        {line.empty_path, 1},
        {line.null_device, 1},
        {line.json_with_audio, 0},
        {line.out_of_memory, 0},
        {lost_output_message, 0},
        {skipped_input_message, 2, false},
        {batch.empty_input, 0},
        {batch.standard_input, 0},
        {batch.collided, 3},
        {batch.empty_folder, 0},
        {batch.unusable_folder, 2},
        {batch.too_many_inputs, 0},
        {batch.unmatched_pattern, 1},
        {tree.no_raw_file, 1},
        {tree.no_matching_file, 2},
        {tree.unreadable_folder, 2},
        {tree.too_deep_folder, 2},
        {tree.foreign_link_to_folder, 1},
        {tree.passed_over_link, 1, false},
        {tree.folder_not_made, 2},
        {tree.folder_changed, 1},
        {tree.folder_unreached, 2},
        {untrusted_link_message, 1},
        {untrusted_folder_link_message, 1},
        {misleading_link_message, 1},
        {replaced_link_message, 1},
        {report_into_input_message, 1},
        {foreign_link_message, 1},
        {output_uncheckable_message, 2},
        {input_unread_message, 1},
        {list_unreadable_message, 2},
        {list_nul_in_line_message, 2},
        {list_not_utf8_message, 3},
        {list_not_a_windows_name_message, 3},
    };
    for (const Text& row : texts) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(marks(row.text), row.values);
        if (row.is_error) {
            const std::string_view text = row.text;
            EXPECT_TRUE(text.starts_with("Error: "));
            EXPECT_TRUE(text.ends_with(".") && !text.ends_with(".."));
        }
    }
    EXPECT_EQ(marks(usage_text), 0u);
    EXPECT_EQ(marks(no_input_on_terminal), 0u);
}

// With --no-clobber, what stands at the output's name is left alone and its input skipped, at
// the start as during the run; a refusal of the path itself is still a refusal.
TEST(Messages, WhatStandsAtTheOutputIsLeftAloneWithNoClobber)
{
    for (const OutputCheck check : {OutputCheck::not_a_wave, OutputCheck::dangling_link, OutputCheck::foreign_output,
                                    OutputCheck::planted_file, OutputCheck::foreign_fifo, OutputCheck::block_device}) {
        EXPECT_TRUE(stands_at_output(check)) << static_cast<int>(check);
    }
    for (const OutputCheck check : {OutputCheck::is_input, OutputCheck::is_standard_output, OutputCheck::untrusted_link,
                                    OutputCheck::untrusted_folder_link, OutputCheck::shared_folder_link,
                                    OutputCheck::misleading_link, OutputCheck::uncheckable,
                                    OutputCheck::report_into_input}) {
        EXPECT_FALSE(stands_at_output(check)) << static_cast<int>(check);
    }
}

} // namespace
