/*
 * Maps each way that opening an input, checking an output or writing it can end to an Outcome: a
 * message format, an exit status and whether the system's reason belongs in the text. Switch
 * functions choose the Outcome, and outcome_message then hands its format, with the name and
 * perhaps the reason, to format_message, which builds the line to show. Values that mean success
 * are answered too, with a nearby failure message, so a caller has to tell success apart before
 * asking. The functions share no changing state.
 */
#include "core/messages.h"

namespace {

// The one exit status of every row spelled out below; rows that return input_unread or
// output_unwritten take the status those constants carry.
constexpr ExitStatus refused = exit_input_failed;

} // namespace

// Each function is a table: one row for each value, and the compiler (-Wswitch) names a value
// that has none.

Outcome input_refusal(InputOpening opening)
{
    switch (opening) {
    case InputOpening::opened: // not a refusal; the nearest message, should it ever be shown
    case InputOpening::unreadable:
        return input_unread;
    case InputOpening::directory:
        return {"Error: %s is a directory, not a sample file.", refused, ReasonUse::none};
    case InputOpening::not_seekable:
        return {"Error: %s could not be measured; it must be a regular file.", refused, ReasonUse::none};
    case InputOpening::terminal:
        return {"Error: %s is a terminal; the samples must come from a file or a pipe.", refused, ReasonUse::none};
    case InputOpening::foreign_link:
        return {foreign_link_message, refused, ReasonUse::none};
    // The same constant serves output_refusal, so that this refusal reads alike for an input and
    // an output.
    case InputOpening::shared_link:
        return {untrusted_link_message, refused, ReasonUse::none};
    case InputOpening::untrusted_folder_link:
        return {untrusted_folder_link_message, refused, ReasonUse::none};
    case InputOpening::hard_link:
        return {"Error: %s is a hard link, in a folder that others may write, to a file that not everyone may read; "
                "it was not read.",
                refused, ReasonUse::none};
    case InputOpening::replaced_link:
        return {replaced_link_message, refused, ReasonUse::none};
    }
    // Every case above returns, so this line answers only a value that no case lists; without it
    // such a value would run off the function's end, which is undefined behaviour.
    return input_unread;
}

// Tells refusals caused by what is found at the output's own path from those with another cause,
// such as a link on the way to it.
bool stands_at_output(OutputCheck check)
{
    switch (check) {
    case OutputCheck::not_a_wave:
    case OutputCheck::foreign_link: // OUTPUT itself, another user's link in a sticky folder
    case OutputCheck::dangling_link:
    case OutputCheck::block_device:
    case OutputCheck::planted_file:
    case OutputCheck::foreign_output:
    case OutputCheck::foreign_fifo:
    case OutputCheck::other_device:
    case OutputCheck::not_a_file:
        return true;
    // Because of this default the compiler does not report a new OutputCheck value here, unlike in
    // the other tables: it counts as false until it is added to the list above.
    default:
        return false; // the input itself, a link on the way, a path that cannot be examined
    }
}

Outcome output_refusal(OutputCheck check)
{
    switch (check) {
    case OutputCheck::usable: // not a refusal; the nearest message, should it ever be shown
    case OutputCheck::uncheckable:
        // The only row of this function that uses the system's reason: its format needs a second
        // %s for it, after the one for the name.
        return {output_uncheckable_message, refused, ReasonUse::in_text};
    case OutputCheck::is_input:
        return {"Error: %s is the input file; it would be overwritten.", refused, ReasonUse::none};
    case OutputCheck::is_standard_output:
        return {"Error: %s is the standard output, which carries the size report.", refused, ReasonUse::none};
    case OutputCheck::not_a_wave:
        return {"Error: %s exists and is not a WAVE file; it was left as it is.", refused, ReasonUse::none};
    case OutputCheck::foreign_link:
        return {"Error: %s is another user's symbolic link in a sticky folder; it was not followed.", refused,
                ReasonUse::none};
    case OutputCheck::untrusted_link:
        return {untrusted_link_message, refused, ReasonUse::none};
    case OutputCheck::untrusted_folder_link:
        return {untrusted_folder_link_message, refused, ReasonUse::none};
    case OutputCheck::shared_folder_link:
        return {shared_folder_link_message, refused, ReasonUse::none};
    case OutputCheck::dangling_link:
        return {"Error: %s is a symbolic link to a file that does not exist; nothing was created through it.",
                refused, ReasonUse::none};
    case OutputCheck::misleading_link:
        return {misleading_link_message, refused, ReasonUse::none};
    case OutputCheck::replaced_link:
        return {replaced_link_message, refused, ReasonUse::none};
    case OutputCheck::block_device:
        return {"Error: %s is a block device, which sm2wav does not write; nothing was written.", refused,
                ReasonUse::none};
    case OutputCheck::planted_file:
        return {"Error: %s belongs to another user in a sticky folder; it was left as it is.", refused,
                ReasonUse::none};
    case OutputCheck::foreign_output:
        return {"Error: %s belongs to another user, who does not own the input; it was left as it is.", refused,
                ReasonUse::none};
    case OutputCheck::foreign_fifo:
        return {"Error: %s is another user's FIFO in a folder that others may write; it was left as it is.", refused,
                ReasonUse::none};
    case OutputCheck::other_device:
        return {"Error: %s is a device that sm2wav does not write (it writes the null, zero and full devices and "
                "terminals); nothing was written.",
                refused, ReasonUse::none};
    case OutputCheck::not_a_file:
        return {"Error: %s is a FIFO or a device; an output named after its input is written only to a file, and it "
                "was left as it is.",
                refused, ReasonUse::none};
    case OutputCheck::report_into_input: // the input's name stands in it
        return {report_into_input_message, refused, ReasonUse::none};
    }
    // Ends after one further call, since uncheckable has a row of its own that returns.
    return output_refusal(OutputCheck::uncheckable);
}

Outcome standard_output_refusal(StandardOutputOpening opening)
{
    switch (opening) {
    case StandardOutputOpening::terminal:
        return {"Error: %s is a terminal; the audio must go to a file or a pipe.", refused, ReasonUse::none};
    case StandardOutputOpening::is_input:
        // Borrows the row of output_refusal, so that the standard output and a named output give
        // the same message for the same mistake.
        return output_refusal(OutputCheck::is_input);
    case StandardOutputOpening::opened: // not a refusal; the nearest message, should it ever be shown
    case StandardOutputOpening::failed:
        return output_refusal(OutputCheck::uncheckable);
    }
    return output_refusal(OutputCheck::uncheckable);
}

Outcome output_step_failure(OutputStep step)
{
    switch (step) {
    case OutputStep::done: // not a failure; the nearest message, should it ever be shown
    case OutputStep::kept:
    case OutputStep::failed:
        return output_unwritten;
    // The one step with a message of its own; the other three share output_unwritten.
    case OutputStep::changed:
        return {"Error: %s changed while it was being written; it was left as it is.", refused, ReasonUse::none};
    }
    return output_unwritten;
}

// Puts the values in place of each "%s" in turn, in a single pass over the format. Inserted text
// is not scanned again, so a file name that itself holds "%s" comes out unchanged: "%s: %s" with
// "a%s" and "b" gives "a%s: b". Where the values run out, a remaining "%s" is copied as it stands;
// surplus values are ignored. Any other "%" is plain text, and "%%" stays two characters.
std::string format_message(std::string_view format, std::initializer_list<std::string_view> values)
{
    std::string message;
    auto value = values.begin();
    for (std::size_t at = 0; at < format.size(); ++at) {
        // The length is tested before the next character is read, so a "%" that ends the format is
        // copied like any other character.
        if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 's' && value != values.end()) {
            message += *value++;
            // Steps over the "s"; the loop's own increment steps on from there.
            ++at;
        } else {
            message += format[at];
        }
    }
    return message;
}

// The order is fixed: the name fills the first "%s" and the reason the second. Unless the outcome
// says in_text, reason_text is dropped, and a second "%s" in its format would be shown literally,
// so a row's format and its ReasonUse must be changed together.
std::string outcome_message(const Outcome& outcome, std::string_view name, std::string_view reason_text)
{
    return outcome.reason == ReasonUse::in_text ? format_message(outcome.format, {name, reason_text})
                                                : format_message(outcome.format, {name});
}
