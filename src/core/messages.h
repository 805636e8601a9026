// What a conversion says when it ends otherwise than converted: for each way, the message the
// user sees, the exit status, and whether the system's reason goes with it. One table, apart
// from the run, so that a new refusal is one new row. Pure: the platform only gives the values.
#pragma once

#include "os/os.h"

#include <initializer_list>
#include <string>
#include <string_view>

// What a run tells its caller through the exit status.
enum ExitStatus : int {
    exit_converted = 0,
    exit_input_failed = 1,   // the input or the output path was refused, or the input ended early
    exit_output_failed = -1, // the output could not be created, written, closed or put in place
};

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
inline constexpr const char* misleading_link_message =
    "Error: %s is a link that leads elsewhere than its text says; it was not followed.";

// The refusal of a run whose standard output is the same file as an input, which the size report
// would be appended to: for a one-file run and for --each alike.
inline constexpr const char* report_into_input_message =
    "Error: %s is also the standard output, which the size report would be written into; nothing was written.";

// The ways a run ends that no platform value names.
inline constexpr Outcome input_unread{"Error: %s could not read.", exit_input_failed, ReasonUse::for_terminal};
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
