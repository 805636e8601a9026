#include "app/batch.h"

#include "app/batch_inputs.h"
#include "app/collisions.h"
#include "app/conversion.h"
#include "app/report.h"
#include "core/text.h"
#include "core/progress.h"
#include "app/run_outputs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// Where each input stands; the main thread prints a slot once it has left `pending`.
enum class SlotState : std::uint8_t {
    pending,
    converted, // `value` is the input's length
    skipped,   // --no-clobber: the output exists; `value` is the input's length
    passed_over, // a link met in a folder, or the output folder in a tree: `failure` says so; counted as skipped
    up_to_date, // --update: the output is this input's already; `value` is the input's length
    failed,    // `failure` says why
    collided,  // `value` is an earlier input with the same output
    abandoned, // stopped by an interruption: nothing to print
};

// With --rm, what became of a converted input.
enum class InputKept : std::uint8_t {
    not_asked,
    removed,
    kept, // the failure says why
};

struct Failure {
    std::string message; // as printed to a pipe, with no line break
    SystemError reason = 0;
};

// One input's outcome: small, as a run may take a hundred thousand of them. The failure is
// made only for a failure. The value takes 48 bits, split so that the slot stays 16 bytes:
// inputs past 4 GiB, written as RF64, are far below 2^48 bytes.
struct Slot {
    std::atomic<SlotState> state{SlotState::pending};
    InputKept input_kept = InputKept::not_asked; // of a converted input, with --rm
    std::uint16_t value_high = 0;
    std::uint32_t value_low = 0;
    std::unique_ptr<Failure> failure;

    void set_value(std::uint64_t value)
    {
        value_high = static_cast<std::uint16_t>(value >> 32);
        value_low = static_cast<std::uint32_t>(value);
    }
    std::uint64_t value() const
    {
        return std::uint64_t{value_high} << 32 | value_low;
    }
};
static_assert(sizeof(Slot) <= 16);

// The outcomes of a batch in the order of its inputs: the workers publish them in any order,
// the main thread takes them in order, waiting until the next one is ready. The whole argument:
//
// - A worker writes a slot's value and failure, then stores its state; the main thread loads
//   the state, and reads the rest only once it is no longer pending. Each slot is written by
//   one thread only, before that store, so the load that sees the new state (acquire, as every
//   sequentially consistent load is) sees all of it.
// - The main thread sleeps only between announcing the input it waits for (`awaited`) and
//   looking at that input once more; a worker, after storing a state, wakes it if that input
//   is the awaited one. All four accesses are sequentially consistent, so they fall in one
//   order: either the main thread's last look comes after the worker's store and sees the
//   outcome, or the worker's look at `awaited` comes after the announcement and wakes it. A
//   wake-up sent before the sleep begins is kept (a byte in a pipe) and ends the sleep at once.
// - Every other wake-up is only early; the main thread always looks again before it sleeps.
struct OrderedOutcomes {
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::size_t> awaited{0};
};

// A worker: `input` has ended as `state`; its slot's other fields are written already.
void publish(OrderedOutcomes& outcomes, std::size_t input, SlotState state)
{
    outcomes.slots[input].state.store(state, std::memory_order_seq_cst);
    if (outcomes.awaited.load(std::memory_order_seq_cst) == input) {
        signal_progress();
    }
}

bool is_ready(const OrderedOutcomes& outcomes, std::size_t input)
{
    return outcomes.slots[input].state.load(std::memory_order_seq_cst) != SlotState::pending;
}

// The main thread: returns once `input` is ready, or earlier (an interruption, a worker that
// ended, `milliseconds` gone by; -1: no limit). The caller looks again.
void wait_until_ready(OrderedOutcomes& outcomes, std::size_t input, int milliseconds)
{
    outcomes.awaited.store(input, std::memory_order_seq_cst);
    if (!is_ready(outcomes, input)) {
        wait_for_progress(milliseconds);
    }
}

struct Batch {
    BatchInputs inputs; // the arguments, with the folders among them walked
    ConversionOptions conversion; // every input's, its output named after it
    std::unique_ptr<std::optional<FileTime>[]> times; // --json: each input's modification time, where known
    bool tallies = false; // whether workers count their bytes, for the progress line
    OrderedOutcomes outcomes;
    std::atomic<std::size_t> next{0};    // the next input a worker takes
    std::atomic<std::size_t> working{0}; // the workers that have not finished
    std::atomic<std::uint64_t> bytes_done{0};
};

constexpr const BatchTexts& texts = batch_texts;

// How long an interrupted run waits for its workers to commit or discard the files they hold
// before it ends anyway: a worker may be held in a call that never returns (an output that is
// a FIFO nobody reads), and an interruption must still end the run.
constexpr std::chrono::seconds interrupted_workers_wait{3};

Path output_path_for(const Batch& batch, std::size_t input)
{
    return output_path(batch.inputs, input);
}

Slot& slot_of(Batch& batch, std::size_t input)
{
    return batch.outcomes.slots[input];
}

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
    slot.failure = std::make_unique<Failure>(Failure{std::move(message), 0});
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

// Converts one input as a one-file run without OUTPUT would, and returns how it ended, its
// slot filled in.
SlotState convert_input(Batch& batch, std::size_t input, ConversionBlock& block, WorkerFolders& folders)
{
    Slot& slot = slot_of(batch, input);
    const Path path = input_path(batch.inputs, input);
    Progress progress;
    progress.tally = batch.tallies ? &batch.bytes_done : nullptr;
    // Every output's name is made from its input's, as a one-file run without OUTPUT makes
    // it, which a stream cannot give.
    set_current_input(input);
    ConversionResult result;
    InputPlace place;
    result.message = reach_input(batch.inputs, input, folders, place);
    if (result.message.empty()) {
        result = convert_file(path, output_path_for(batch, input), block, batch.tallies ? &progress : nullptr,
                              conversion_in(batch, place));
    } else {
        result.status = exit_input_failed;
    }
    if (batch.times) {
        batch.times[input] = result.input_time;
    }
    if (result.kept_input) {
        // Converted, its output in place; the input stays, for the reason the failure gives.
        slot.input_kept = InputKept::kept;
        slot.failure = std::make_unique<Failure>(Failure{std::move(result.message), result.reason});
        result.status = exit_converted;
    } else if (result.removed) {
        slot.input_kept = InputKept::removed;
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
    slot.failure = std::make_unique<Failure>(Failure{std::move(result.message), result.reason});
    return SlotState::failed;
}

// Converts inputs until none is left or an interruption stops the run.
void work(Batch& batch, std::size_t number)
{
    become_worker(number);
    const auto block = std::make_unique<ConversionBlock>();
    WorkerFolders folders;
    while (interruption_received() == 0) {
        const std::size_t input = batch.next.fetch_add(1);
        if (input >= input_count(batch.inputs)) {
            break;
        }
        if (is_ready(batch.outcomes, input)) {
            continue; // refused before the workers started
        }
        publish(batch.outcomes, input, convert_input(batch, input, *block, folders));
    }
    batch.working.fetch_sub(1);
    signal_progress();
}

InputOutcome measured(InputStatus status, std::uint64_t input_bytes)
{
    InputOutcome outcome;
    outcome.status = status;
    outcome.input_bytes = input_bytes;
    return outcome;
}

// Prints the outcome of each input in order: a line on standard output for a converted one,
// a message on standard error for the others; or, with --json, a JSON line for each.
struct Printer {
    Batch& batch;
    BatchReport report;
    bool all_done = true; // converted or skipped
    // For an input whose earlier namesake failed: the later input that took the output name.
    std::unordered_map<std::size_t, std::size_t> claimed_by{};
    std::unique_ptr<ConversionBlock> block{}; // for such an input, converted here
    WorkerFolders folders{};                  // and the folders it is reached from

    void print(std::size_t input)
    {
        Slot& slot = slot_of(batch, input);
        SlotState state = slot.state.load(std::memory_order_seq_cst);
        if (state == SlotState::collided && interruption_received() == 0) {
            state = settle_collision(input);
        }
        switch (state) {
        case SlotState::pending:
        case SlotState::abandoned:
            all_done = false;
            ++report.counts.interrupted;
            return;
        case SlotState::converted:
            if (std::size_t earlier = 0; displaced_output(input, earlier)) {
                // Put in place first, then replaced by an earlier input's output of the same name.
                slot.set_value(earlier);
                return print_collision(input);
            }
            ++report.counts.converted;
            report.counts.input_bytes += slot.value();
            return tell_converted(input, slot);
        case SlotState::skipped:
        case SlotState::up_to_date: {
            ++report.counts.skipped;
            InputOutcome skipped = measured(InputStatus::skipped, slot.value());
            skipped.up_to_date = state == SlotState::up_to_date;
            return tell(input, skipped);
        }
        case SlotState::passed_over: {
            ++report.counts.skipped;
            if (!report.quiet) {
                print_message(slot.failure->message, 0, true);
            }
            const char* reason = "";
            passed_over_input(batch.inputs, input, reason);
            return tell(input, {.status = InputStatus::skipped, .message = slot.failure->message, .passed_over = reason});
        }
        case SlotState::failed:
            all_done = false;
            ++report.counts.failed;
            print_message(slot.failure->message, slot.failure->reason, true);
            return tell(input, {.status = InputStatus::failed,
                                .message = slot.failure->message,
                                .reason = slot.failure->reason});
        case SlotState::collided:
            return print_collision(input);
        }
    }

    // A converted input; with --rm, a removed one counted, one that stayed told as the failure
    // it is.
    void tell_converted(std::size_t input, const Slot& slot)
    {
        InputOutcome converted = measured(InputStatus::converted, slot.value());
        if (slot.input_kept == InputKept::removed) {
            ++*report.counts.removed;
        } else if (slot.input_kept == InputKept::kept) {
            all_done = false;
            print_message(slot.failure->message, slot.failure->reason, true);
            converted.message = slot.failure->message;
            converted.reason = slot.failure->reason;
        }
        tell(input, converted);
    }

    void print_collision(std::size_t input)
    {
        all_done = false;
        ++report.counts.collided;
        const std::string message = collision_message(input);
        print_message(message, 0, true);
        const Path earlier = input_path(batch.inputs, slot_of(batch, input).value());
        tell(input, {.status = InputStatus::collided, .message = message, .earlier = &earlier});
    }

    // An input whose output an earlier one has: refused if that one (or the input that took
    // the name from it) was converted or skipped; otherwise the name is free, and it is
    // converted now.
    SlotState settle_collision(std::size_t input)
    {
        Slot& slot = slot_of(batch, input);
        std::size_t holder = slot.value();
        for (auto next = claimed_by.find(holder); next != claimed_by.end(); next = claimed_by.find(holder)) {
            holder = next->second;
        }
        const SlotState held = slot_of(batch, holder).state.load(std::memory_order_seq_cst);
        if (held == SlotState::converted || held == SlotState::skipped) {
            slot.set_value(holder);
            return SlotState::collided;
        }
        claimed_by[holder] = input;
        if (!block) {
            block = std::make_unique<ConversionBlock>();
        }
        const SlotState state = convert_input(batch, input, *block, folders);
        slot.state.store(state, std::memory_order_seq_cst);
        return state;
    }

    void tell(std::size_t input, InputOutcome outcome)
    {
        if (batch.times) {
            outcome.modified = batch.times[input];
        }
        if (batch.conversion.remove_input) {
            outcome.removed = slot_of(batch, input).input_kept == InputKept::removed;
        }
        report_input(report, input_path(batch.inputs, input), output_path_for(batch, input), outcome);
    }

    std::string collision_message(std::size_t input)
    {
        const Path path = input_path(batch.inputs, input);
        const Path earlier = input_path(batch.inputs, slot_of(batch, input).value());
        return format_message(texts.collided, {path.shown, output_path_for(batch, input).shown, earlier.shown});
    }
};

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

// The bytes of the inputs that are regular files, for the progress line.
std::uint64_t known_bytes(const Batch& batch)
{
    std::uint64_t total = 0;
    for (std::size_t input = 0; input < input_count(batch.inputs); ++input) {
        std::uint64_t length = 0;
        if (measure_regular_file(input_path(batch.inputs, input), length)) {
            total += length;
        }
    }
    return total;
}

// Prints the outcomes in order as they become ready, until all are printed or an
// interruption comes; returns how many were printed. On a terminal, a run that lasts shows
// its bytes and files, as a one-file run shows its bytes; the line makes way for every line
// printed.
std::size_t print_in_order(Batch& batch, Printer& printer)
{
    const std::size_t count = input_count(batch.inputs);
    Progress progress;
    if (batch.tallies) {
        progress.show = show_on_standard_error;
        progress.files_total = count;
        progress_start(progress, known_bytes(batch));
    }
    std::size_t printed = 0;
    while (printed < count && interruption_received() == 0) {
        if (is_ready(batch.outcomes, printed)) {
            progress_end(progress);
        }
        while (printed < count && is_ready(batch.outcomes, printed)) {
            printer.print(printed++);
        }
        flush_report(printer.report);
        progress.files_done = printed;
        progress_advance(progress, batch.bytes_done.load(std::memory_order_relaxed));
        if (printed < count) {
            wait_until_ready(batch.outcomes, printed, batch.tallies ? static_cast<int>(progress_interval.count()) : -1);
        }
    }
    progress_end(progress);
    return printed;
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
    finish_report(printer.report, started);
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
    }
    return false;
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
    // Unmatched patterns, by the place they took among the inputs once folders were walked.
    for (std::size_t input = 0, next = 0; input < count && next < expanded.unmatched.size(); ++input) {
        std::size_t argument = 0;
        if (given_argument(batch.inputs, input, argument) && argument == expanded.unmatched[next]) {
            refuse(slot_of(batch, input),
                   format_message(texts.unmatched_pattern, {argument_path(batch.inputs.arguments[argument]).shown}));
            ++next;
        }
    }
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
    std::vector<std::thread> workers = start_workers(batch, jobs);

    Printer printer{batch, {.form = form, .json = command.json, .quiet = options.quiet}};
    if (command.remove_inputs) {
        printer.report.counts.removed = 0;
    }
    const std::size_t printed = print_in_order(batch, printer);
    if (interruption_received() != 0) {
        end_interrupted_batch(batch, printer, printed, workers, started);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    finish_report(printer.report, started);
    return printer.all_done && !printer.report.output_lost ? exit_converted : exit_input_failed;
}
