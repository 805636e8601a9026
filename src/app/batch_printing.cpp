// The printing of a batch: each input's outcome, in the order of the inputs, from the printout
// that the thread that ended it made; and, where memory runs out, what the run still says.
#include "app/batch_outcomes.h"

#include "app/run_outputs.h"
#include "core/progress.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// The batch that a run out of memory reports on; null where none is running.
std::atomic<Batch*> running_batch{nullptr};

thread_local bool printing_thread = false;

// What the run prints for `input`, which ended as `state` with its slot filled in, made now:
// a line on standard output for a converted one, a message on standard error for the others;
// or, with --json, a JSON line for each.
Printout printout_of(const Batch& batch, std::size_t input, SlotState state)
{
    const Slot& slot = batch.outcomes.slots[input];
    const Path path = input_path(batch.inputs, input);
    InputOutcome outcome;
    if (batch.times) {
        outcome.modified = batch.times[input];
    }
    if (batch.conversion.remove_input) {
        outcome.removed = slot.input_kept == InputKept::removed;
    }
    const std::string* message = nullptr; // on standard error, before the line
    switch (state) {
    case SlotState::pending:
    case SlotState::abandoned:
        return {};
    case SlotState::converted:
        outcome.status = InputStatus::converted;
        outcome.input_bytes = slot.value();
        if (slot.input_kept == InputKept::kept) {
            // Converted, with --rm, its input kept: told as the failure it is.
            message = &slot.text->message;
            outcome.message = slot.text->message;
            outcome.reason = slot.text->reason;
        }
        break;
    case SlotState::skipped:
    case SlotState::up_to_date:
        outcome.status = InputStatus::skipped;
        outcome.input_bytes = slot.value();
        outcome.up_to_date = state == SlotState::up_to_date;
        break;
    case SlotState::passed_over: {
        const char* reason = "";
        passed_over_input(batch.inputs, input, reason);
        outcome.status = InputStatus::skipped;
        outcome.message = slot.text->message;
        outcome.passed_over = reason;
        message = batch.report.quiet ? nullptr : &slot.text->message;
        break;
    }
    case SlotState::failed:
        outcome.status = InputStatus::failed;
        message = &slot.text->message;
        outcome.message = slot.text->message;
        outcome.reason = slot.text->reason;
        break;
    case SlotState::collided: {
        const Path earlier = input_path(batch.inputs, slot.value());
        const std::string collision =
            format_message(batch_texts.collided, {path.shown, output_path_for(batch, input).shown, earlier.shown});
        outcome.status = InputStatus::collided;
        outcome.message = collision;
        outcome.earlier = &earlier;
        return input_printout(batch.report, path, output_path_for(batch, input), outcome, &collision);
    }
    }
    return input_printout(batch.report, path, output_path_for(batch, input), outcome, message,
                          message != nullptr ? outcome.reason : 0);
}

// What `input`, ended as `state`, adds to the run's counts.
void count_outcome(RunCounts& counts, SlotState state, const Slot& slot)
{
    switch (state) {
    case SlotState::pending:
    case SlotState::abandoned:
        ++counts.interrupted;
        return;
    case SlotState::converted:
        ++counts.converted;
        counts.input_bytes += slot.value();
        if (slot.input_kept == InputKept::removed) {
            ++*counts.removed;
        }
        return;
    case SlotState::skipped:
    case SlotState::up_to_date:
    case SlotState::passed_over:
        ++counts.skipped;
        return;
    case SlotState::failed:
        ++counts.failed;
        return;
    case SlotState::collided:
        ++counts.collided;
        return;
    }
}

// Whether `input`, ended as `state`, leaves the run's status a success: converted or skipped.
bool ended_well(SlotState state, const Slot& slot)
{
    return (state == SlotState::converted && slot.input_kept != InputKept::kept) || state == SlotState::skipped ||
           state == SlotState::up_to_date || state == SlotState::passed_over;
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

// Waits, for a moment at most, until no other thread is putting an output in place, nor the
// printer settling an input: a thread stopped in either, for want of memory, stays so.
void wait_for_commits_to_end()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const Batch& batch = *running_batch.load();
    const auto busy = [&batch] {
        return others_committing() || (!printing_thread && batch.deciding.load(std::memory_order_seq_cst) != 0);
    };
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The batch's part of ending a run that ran out of memory, on the one thread that ends it:
// what was made ahead is printed, in order, for every input whose outcome is known, every
// output in place among them; then the counts. The printer prints no more, and nothing more is
// put in place. Allocates nothing.
void end_out_of_memory()
{
    Batch& batch = *running_batch.load();
    batch.stopping.store(true, std::memory_order_seq_cst);
    wait_for_commits_to_end();
    batch.printing.lock(); // for good: the process ends with it held
    char blanks[160]; // a progress line would stand before the lines
    if (const std::size_t width = std::min(standard_error_progress_width.exchange(0), sizeof blanks - 2); width > 0) {
        std::fwrite(blanks, 1, erase_progress_text(blanks, width), stderr);
    }
    const std::size_t unsettled = batch.deciding.load(std::memory_order_seq_cst);
    for (std::size_t input = batch.printed; input < input_count(batch.inputs); ++input) {
        const Slot& slot = slot_of(batch, input);
        const SlotState state = slot.state.load(std::memory_order_seq_cst);
        const bool told = state != SlotState::pending && input + 1 != unsettled && slot.text && slot.text->printout &&
                          !(state == SlotState::converted && may_be_displaced(input));
        if (!told) {
            ++batch.report.counts.interrupted;
            continue;
        }
        print_printout(batch.report, *slot.text->printout);
        count_outcome(batch.report.counts, state, slot);
    }
    finish_report(batch.report, batch.started);
}

} // namespace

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

void make_printout(Batch& batch, std::size_t input, SlotState state)
{
    Slot& slot = slot_of(batch, input);
    if (state == SlotState::collided || state == SlotState::pending || state == SlotState::abandoned ||
        (slot.text && slot.text->printout)) {
        return;
    }
    if (!slot.text) {
        slot.text = std::make_unique<SlotText>();
    }
    slot.text->printout = printout_of(batch, input, state);
}

void Printer::print(std::size_t input)
{
    Slot& slot = slot_of(batch, input);
    batch.deciding.store(input + 1, std::memory_order_seq_cst);
    if (batch.stopping.load(std::memory_order_seq_cst)) {
        batch.deciding.store(0, std::memory_order_seq_cst);
        stay_stopped(); // the run is ending, and prints the rest itself
    }
    const SlotState state = settle(input);
    batch.deciding.store(0, std::memory_order_seq_cst);
    all_done = all_done && ended_well(state, slot);
    const std::lock_guard<std::mutex> held(batch.printing);
    if (slot.text && slot.text->printout) {
        print_printout(batch.report, *slot.text->printout);
    }
    count_outcome(batch.report.counts, state, slot);
    slot.text.reset(); // printed: nothing reads it again, and its memory goes back
    batch.printed = input + 1;
}

// The outcome of `input` as the run tells it, stored in its slot with its printout made:
// a collision settled, an output that an earlier input's replaced told as a collision.
SlotState Printer::settle(std::size_t input)
{
    Slot& slot = slot_of(batch, input);
    SlotState state = slot.state.load(std::memory_order_seq_cst);
    if (state == SlotState::collided && interruption_received() == 0) {
        state = settle_collision(input);
    }
    if (std::size_t earlier = 0; state == SlotState::converted && displaced_output(input, earlier)) {
        // Put in place first, then replaced by an earlier input's output of the same name.
        slot.set_value(earlier);
        state = SlotState::collided;
        slot.state.store(state, std::memory_order_seq_cst);
    }
    if (state == SlotState::collided) {
        // Told only now that it is settled.
        if (!slot.text) {
            slot.text = std::make_unique<SlotText>();
        }
        slot.text->printout = printout_of(batch, input, state);
    }
    make_printout(batch, input, state);
    return state;
}

// An input whose output an earlier one has: refused if that one (or the input that took
// the name from it) was converted or skipped; otherwise the name is free, and it is
// converted now.
SlotState Printer::settle_collision(std::size_t input)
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
        block = std::unique_ptr<ConversionBlock>(new ConversionBlock); // not zeroed: nothing is read before it is written
    }
    const SlotState state = convert_input(batch, input, *block, folders);
    make_printout(batch, input, state);
    slot.state.store(state, std::memory_order_seq_cst);
    leave_commit();
    return state;
}

void print_batch_before_running_out(Batch& batch)
{
    running_batch.store(&batch);
    printing_thread = true;
    print_before_running_out(end_out_of_memory);
}

void flush_printed(Batch& batch)
{
    const std::lock_guard<std::mutex> held(batch.printing);
    flush_report(batch.report);
}

// On a terminal, a run that lasts shows its bytes and files, as a one-file run shows its
// bytes; the line makes way for every line printed.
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
        flush_printed(batch);
        progress.files_done = printed;
        progress_advance(progress, batch.bytes_done.load(std::memory_order_relaxed));
        if (printed < count) {
            wait_until_ready(batch.outcomes, printed, batch.tallies ? static_cast<int>(progress_interval.count()) : -1);
        }
    }
    progress_end(progress);
    return printed;
}

