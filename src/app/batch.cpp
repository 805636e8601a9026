#include "app/batch.h"

#include "app/batch_outcomes.h"
#include "app/collisions.h"
#include "core/text.h"
#include "app/run_outputs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// Whether each thread that converts is putting an output in place, from before its printout
// is made until the outcome is published: 0 is the main thread's (it converts inputs whose
// earlier namesake failed), 1 to max_batch_workers the workers'.
std::atomic<bool> committing[max_batch_workers + 1];
thread_local std::size_t converting_thread = 0;

constexpr const BatchTexts& texts = batch_texts;

// How long an interrupted run waits for its workers to commit or discard the files they hold
// before it ends anyway: a worker may be held in a call that never returns (an output that is
// a FIFO nobody reads), and an interruption must still end the run.
constexpr std::chrono::seconds interrupted_workers_wait{3};

// Marks every input whose output an earlier input already has, before any file is converted.
// Whether the earlier one keeps the name is settled only once it has ended: one that fails
// claims no output.
void mark_collisions(Batch& batch)
{
    const auto pending = [&batch](std::size_t input) {
        return slot_of(batch, input).state.load(std::memory_order_relaxed) == SlotState::pending;
    };
    find_collisions(batch.inputs, pending, [&batch](std::size_t later, std::size_t earlier) {
        Slot& slot = slot_of(batch, later);
        slot.set_value(earlier);
        slot.state.store(SlotState::collided, std::memory_order_relaxed);
    });
}

void refuse(Slot& slot, std::string message)
{
    slot.text = std::make_unique<SlotText>(SlotText{std::move(message), 0});
    slot.state.store(SlotState::failed, std::memory_order_relaxed);
}

// Refuses, each for itself, the inputs that cannot be converted at all.
void refuse_unusable_inputs(Batch& batch)
{
    for (std::size_t input = 0; input < input_count(batch.inputs); ++input) {
        const Path path = input_path(batch.inputs, input);
        const char* reason = nullptr;
        if (std::string passed_over = passed_over_input(batch.inputs, input, reason); !passed_over.empty()) {
            refuse(slot_of(batch, input), std::move(passed_over));
            slot_of(batch, input).state.store(SlotState::passed_over, std::memory_order_relaxed);
        } else if (std::string refusal = input_refusal(batch.inputs, input); !refusal.empty()) {
            refuse(slot_of(batch, input), std::move(refusal));
        } else if (path.native.empty()) {
            refuse(slot_of(batch, input), texts.empty_input);
        } else if (path.native == NativeString(1, '-')) {
            refuse(slot_of(batch, input), texts.standard_input);
        }
    }
}

// The settings of the conversion of an input reached from `place`: the batch's, with the
// folders that its input and output are reached from.
ConversionOptions conversion_in(const Batch& batch, InputPlace& place)
{
    ConversionOptions options = batch.conversion;
    options.output_folder = place.output_folder;
    options.input_folder = place.input_folder;
    options.input_name = std::move(place.input_name);
    return options;
}

// The calling thread is about to put an output in place; a run that is ending keeps it here
// instead, its output unfinished, to be removed.
void enter_commit()
{
    committing[converting_thread].store(true, std::memory_order_seq_cst);
    if (run_is_ending()) {
        committing[converting_thread].store(false, std::memory_order_seq_cst);
        stay_stopped();
    }
}

// What the hook before a commit needs: the input, and the printout that its outcome takes
// once its output is in place.
struct CommitWatch {
    const Batch& batch;
    const Path& input;
    const Path& output;
    std::unique_ptr<SlotText> ready{};
};

// Once in place, an output is reported whatever memory is left: its printout is made first.
void before_commit(void* context, std::uint64_t input_length, std::optional<FileTime> modified)
{
    CommitWatch& watch = *static_cast<CommitWatch*>(context);
    const Batch& batch = watch.batch;
    InputOutcome outcome = measured(InputStatus::converted, input_length);
    if (batch.times) {
        outcome.modified = modified;
    }
    if (batch.conversion.remove_input) {
        outcome.removed = true; // as it is once removed; an input that stays is told anew
    }
    watch.ready = std::make_unique<SlotText>();
    watch.ready->printout = input_printout(batch.report, watch.input, watch.output, outcome);
    enter_commit();
}

} // namespace

void leave_commit()
{
    committing[converting_thread].store(false, std::memory_order_seq_cst);
}

bool others_committing()
{
    for (std::size_t thread = 0; thread < std::size(committing); ++thread) {
        if (thread != converting_thread && committing[thread].load(std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

SlotState convert_input(Batch& batch, std::size_t input, ConversionBlock& block, WorkerFolders& folders)
{
    Slot& slot = slot_of(batch, input);
    const Path path = input_path(batch.inputs, input);
    const Path output = output_path_for(batch, input);
    Progress progress;
    progress.tally = batch.tallies ? &batch.bytes_done : nullptr;
    // Every output's name is made from its input's, as a one-file run without OUTPUT makes
    // it, which a stream cannot give.
    set_current_input(input);
    ConversionResult result;
    InputPlace place;
    CommitWatch watch{batch, path, output};
    result.message = reach_input(batch.inputs, input, folders, place);
    if (result.message.empty()) {
        ConversionOptions options = conversion_in(batch, place);
        options.before_commit = before_commit;
        options.commit_context = &watch;
        result = convert_file(path, output, block, batch.tallies ? &progress : nullptr, options);
    } else {
        result.status = exit_input_failed;
    }
    if (batch.times) {
        batch.times[input] = result.input_time;
    }
    const bool placed = result.status == exit_converted && !result.skipped;
    if (result.kept_input) {
        // Converted, its output in place; the input stays, for the reason the failure gives.
        slot.input_kept = InputKept::kept;
        slot.text = std::make_unique<SlotText>(SlotText{std::move(result.message), result.reason});
        result.status = exit_converted;
    } else if (result.removed) {
        slot.input_kept = InputKept::removed;
    }
    if (placed && result.removed == batch.conversion.remove_input) {
        slot.text = std::move(watch.ready); // its printout tells it as it is
    }
    if (!placed && !result.kept_input) {
        leave_commit(); // nothing of it was put in place
    }
    if (std::size_t earlier = 0; result.status != exit_converted && take_collision(earlier)) {
        // Its output name led to an earlier input's output when it was put in place: the new
        // file was discarded, and the earlier output stays.
        slot.set_value(earlier);
        return SlotState::collided;
    }
    if (result.status == exit_converted) {
        slot.set_value(result.input_length);
        if (batch.tallies && result.input_length > progress.tallied) {
            batch.bytes_done.fetch_add(result.input_length - progress.tallied, std::memory_order_relaxed);
        }
        return result.up_to_date ? SlotState::up_to_date : result.skipped ? SlotState::skipped : SlotState::converted;
    }
    if (interruption_received() != 0) {
        return SlotState::abandoned; // its output was discarded; it was stopped, not refused
    }
    slot.text = std::make_unique<SlotText>(SlotText{std::move(result.message), result.reason});
    return SlotState::failed;
}

namespace {

// Converts inputs until none is left or an interruption stops the run.
void work(Batch& batch, std::size_t number)
{
    become_worker(number);
    converting_thread = number;
    const auto block = std::unique_ptr<ConversionBlock>(new ConversionBlock); // not zeroed: nothing is read before it is written
    WorkerFolders folders;
    while (interruption_received() == 0 && !run_is_ending()) {
        const std::size_t input = batch.next.fetch_add(1);
        if (input >= input_count(batch.inputs)) {
            break;
        }
        if (is_ready(batch.outcomes, input)) {
            continue; // refused before the workers started
        }
        const SlotState state = convert_input(batch, input, *block, folders);
        make_printout(batch, input, state);
        publish(batch.outcomes, input, state);
        leave_commit();
    }
    batch.working.fetch_sub(1);
    signal_progress();
}

// The inputs as the run takes them: patterns (where the tool expands them) replaced by the
// files they match, each an input of its own; one that matches nothing stays an input, refused.
struct ExpandedInputs {
    std::deque<NativeString> matched_names;
    std::vector<const NativeChar*> expanded; // where there were patterns
    std::span<const NativeChar* const> inputs;
    std::vector<std::size_t> unmatched;
};

void expand_patterns(std::span<const NativeChar* const> arguments, ExpandedInputs& expanded)
{
    const bool any_pattern = std::any_of(arguments.begin(), arguments.end(), [](const NativeChar* argument) {
        return is_file_pattern(argument_path(argument));
    });
    if (!any_pattern) {
        expanded.inputs = arguments; // no second list of a hundred thousand names
        return;
    }
    for (const NativeChar* argument : arguments) {
        const Path path = argument_path(argument);
        std::vector<NativeString> matches;
        if (!is_file_pattern(path)) {
            expanded.expanded.push_back(argument);
        } else if (!expand_file_pattern(path, matches)) {
            expanded.unmatched.push_back(expanded.expanded.size());
            expanded.expanded.push_back(argument);
        } else {
            for (NativeString& match : matches) {
                expanded.expanded.push_back(expanded.matched_names.emplace_back(std::move(match)).c_str());
            }
        }
    }
    expanded.inputs = expanded.expanded;
}

// The arguments given, then those of the list that --files-from names, held here.
struct ListedInputs {
    std::span<const NativeChar* const> arguments;
    std::vector<const NativeChar*> with_list; // where there is a list
    NativeString names;
};

// False, with the reason said, where the list cannot be read or holds what no name can be.
bool list_inputs(const CommandLine& command, ListedInputs& listed)
{
    listed.arguments = command.paths; // no second list of a hundred thousand names
    if (command.files_from == nullptr) {
        return true;
    }
    listed.with_list.assign(command.paths.begin(), command.paths.end());
    const std::string refusal =
        read_listed_inputs(argument_path(command.files_from), command.nul_separated, listed.names, listed.with_list);
    if (!refusal.empty()) {
        print_message(refusal, 0, true);
        return false;
    }
    listed.arguments = listed.with_list;
    return true;
}

// Starts the workers; the calling thread converts alone where no thread can be started.
std::vector<std::thread> start_workers(Batch& batch, std::size_t jobs)
{
    std::vector<std::thread> workers;
    for (std::size_t number = 1; number <= jobs; ++number) {
        batch.working.fetch_add(1);
        try {
            workers.emplace_back(work, std::ref(batch), number);
        } catch (const std::system_error&) {
            batch.working.fetch_sub(1);
            break; // fewer workers than asked for still convert everything
        }
    }
    if (workers.empty()) {
        batch.working.fetch_add(1);
        work(batch, 1);
    }
    return workers;
}

// After an interruption: the workers commit or discard the files they hold and take no more;
// then what was committed is reported, in order, and the run ends as an interrupted one-file
// run ends.
[[noreturn]] void end_interrupted_batch(Batch& batch, Printer& printer, std::size_t printed,
                                         std::vector<std::thread>& workers, std::chrono::steady_clock::time_point started)
{
    const int interruption = interruption_received();
    const auto deadline = std::chrono::steady_clock::now() + interrupted_workers_wait;
    while (batch.working.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        wait_for_progress(50);
    }
    for (; printed < input_count(batch.inputs); ++printed) {
        printer.print(printed);
    }
    print_before_running_out(nullptr); // every input is printed
    finish_report(batch.report, started);
    for (std::thread& worker : workers) {
        worker.detach();
    }
    end_interrupted(interruption);
}

// Walks to the output folder and holds it; false, with the reason said, where it cannot be used.
bool open_output_folder_or_say(const Path& path, OutputFolder& folder)
{
    if (path.native.empty()) {
        print_message(texts.empty_folder, 0, true);
        return false;
    }
    SystemError error = 0;
    switch (open_or_make_output_folder(path, folder, error)) {
    case OutputFolderOpening::opened:
        return true;
    case OutputFolderOpening::unusable:
        print_message(format_message(texts.unusable_folder, {path.shown, describe_error(error)}), 0, true);
        return false;
    case OutputFolderOpening::untrusted_link:
        print_message(format_message(untrusted_link_message, {path.shown}), 0, true);
        return false;
    case OutputFolderOpening::shared_folder_link:
        print_message(format_message(shared_folder_link_message, {path.shown}), 0, true);
        return false;
    case OutputFolderOpening::untrusted_folder_link:
        print_message(format_message(untrusted_folder_link_message, {path.shown}), 0, true);
        return false;
    case OutputFolderOpening::misleading_link:
        print_message(format_message(misleading_link_message, {path.shown}), 0, true);
        return false;
    case OutputFolderOpening::replaced_link:
        print_message(format_message(replaced_link_message, {path.shown}), 0, true);
        return false;
    }
    return false;
}

// Refuses each pattern that matched nothing, at the place it took among the `count` inputs
// once folders were walked.
void refuse_unmatched_patterns(Batch& batch, const ExpandedInputs& expanded, std::size_t count)
{
    for (std::size_t input = 0, next = 0; input < count && next < expanded.unmatched.size(); ++input) {
        std::size_t argument = 0;
        if (given_argument(batch.inputs, input, argument) && argument == expanded.unmatched[next]) {
            refuse(slot_of(batch, input),
                   format_message(texts.unmatched_pattern, {argument_path(batch.inputs.arguments[argument]).shown}));
            ++next;
        }
    }
}

} // namespace

int run_each(const CommandLine& command)
{
    const auto started = std::chrono::steady_clock::now();
    // The list is read whole before anything else, so that a list refused converts nothing.
    ListedInputs listed;
    if (!list_inputs(command, listed)) {
        return exit_input_failed;
    }
    // Walked once and held until the run ends: every output is reached from it.
    OutputFolder folder;
    if (command.output_folder != nullptr && !open_output_folder_or_say(argument_path(command.output_folder), folder)) {
        return exit_input_failed;
    }
    ExpandedInputs expanded;
    expand_patterns(listed.arguments, expanded);

    Batch batch;
    batch.inputs.arguments.assign(expanded.inputs.begin(), expanded.inputs.end());
    batch.inputs.output_folder = command.output_folder != nullptr ? &folder : nullptr;
    if (command.name_pattern != nullptr) {
        batch.inputs.name_pattern = command.name_pattern;
    }
    walk_input_folders(batch.inputs);
    const std::size_t count = input_count(batch.inputs);
    if (count > UINT32_MAX) {
        print_message(texts.too_many_inputs, 0, true);
        return exit_input_failed;
    }
    // The output folder is held since the run began.
    const RunOptions options = run_options(command);
    batch.conversion = conversion_options(options, false, batch.inputs.output_folder);
    if (command.json) {
        batch.times = std::make_unique<std::optional<FileTime>[]>(count);
    }
    batch.tallies = standard_error_is_terminal() && !options.quiet;
    batch.outcomes.slots = std::make_unique<Slot[]>(count);
    refuse_unmatched_patterns(batch, expanded, count);
    refuse_unusable_inputs(batch);
    // Report lines appended to an input would become audio in its output.
    if (std::size_t input = 0; standard_output_is_among(
            count, [&batch](std::size_t at) { return input_path(batch.inputs, at); }, input)) {
        print_message(format_message(report_into_input_message, {input_path(batch.inputs, input).shown}), 0, true);
        return exit_input_failed;
    }
    mark_collisions(batch);

    std::size_t jobs = command.jobs != 0 ? command.jobs : std::min<std::size_t>(available_processors(), max_batch_workers);
    jobs = std::max<std::size_t>(1, std::min(jobs, count));
    // Learnt before any worker starts: each may set the locale, which no other thread may be
    // using then.
    const ReportForm form = command.json ? ReportForm::shift_jis : choose_report_form(standard_output_kind());
    name_encoding();
    begin_batch();
    keep_run_outputs(count);
    batch.report = {.form = form, .json = command.json, .quiet = options.quiet};
    if (command.remove_inputs) {
        batch.report.counts.removed = 0;
    }
    batch.started = started;
    print_batch_before_running_out(batch);
    std::vector<std::thread> workers = start_workers(batch, jobs);

    Printer printer{batch};
    const std::size_t printed = print_in_order(batch, printer);
    if (interruption_received() != 0) {
        end_interrupted_batch(batch, printer, printed, workers, started);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    print_before_running_out(nullptr); // every input is printed
    finish_report(batch.report, started);
    return printer.all_done && !batch.report.output_lost ? exit_converted : exit_input_failed;
}
