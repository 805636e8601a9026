// What the workers of a batch and its printer share: each input's slot, where the workers
// publish its outcome and the printer takes it, in order; and the printing, which a run that
// runs out of memory takes over. batch.cpp converts, batch_printing.cpp prints.
#pragma once

#include "app/batch_inputs.h"
#include "app/conversion.h"
#include "app/report.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// What a slot says beyond its state and value: why its input failed, and what the run prints
// for it, made by the thread that ended it, so that printing it needs no memory.
struct SlotText {
    std::string message; // a failure, as printed to a pipe, with no line break
    SystemError reason = 0;
    std::optional<Printout> printout{};
};

// One input's outcome: small, as a run may take a hundred thousand of them. Its text lives
// from its end until it is printed. The value takes 48 bits, split so that the slot stays 16
// bytes: inputs past 4 GiB, written as RF64, are far below 2^48 bytes.
struct Slot {
    std::atomic<SlotState> state{SlotState::pending};
    InputKept input_kept = InputKept::not_asked; // of a converted input, with --rm
    std::uint16_t value_high = 0;
    std::uint32_t value_low = 0;
    std::unique_ptr<SlotText> text;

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

struct Batch {
    BatchInputs inputs; // the arguments, with the folders among them walked
    ConversionOptions conversion; // every input's, its output named after it
    std::unique_ptr<std::optional<FileTime>[]> times; // --json: each input's modification time, where known
    bool tallies = false; // whether workers count their bytes, for the progress line
    OrderedOutcomes outcomes;
    std::atomic<std::size_t> next{0};    // the next input a worker takes
    std::atomic<std::size_t> working{0}; // the workers that have not finished
    std::atomic<std::uint64_t> bytes_done{0};
    BatchReport report; // its form set before the workers start, who make the printouts in it
    std::chrono::steady_clock::time_point started{};

    // The printing, which a run that runs out of memory takes over (end_out_of_memory):
    // `printing` is held while one input's printout is printed and counted, which asks for no
    // memory; `printed` inputs are (under it). `deciding` is the printer's input plus one while
    // it settles that input's outcome, its slot then the printer's own; `stopping`, once the
    // run ends, keeps the printer from settling any further.
    std::mutex printing;
    std::size_t printed = 0;
    std::atomic<std::size_t> deciding{0};
    std::atomic<bool> stopping{false};
};

inline Path output_path_for(const Batch& batch, std::size_t input)
{
    return output_path(batch.inputs, input);
}

inline Slot& slot_of(Batch& batch, std::size_t input)
{
    return batch.outcomes.slots[input];
}

inline InputOutcome measured(InputStatus status, std::uint64_t input_bytes)
{
    InputOutcome outcome;
    outcome.status = status;
    outcome.input_bytes = input_bytes;
    return outcome;
}

// From batch.cpp, the converting.

// Converts one input as a one-file run without OUTPUT would, and returns how it ended, its
// slot filled in. Where its output was put in place, the thread stays committing until the
// outcome is published (leave_commit).
SlotState convert_input(Batch& batch, std::size_t input, ConversionBlock& block, WorkerFolders& folders);

// The calling thread's outcome is published, or it put nothing in place.
void leave_commit();

// Whether a thread other than the calling one is putting an output in place.
bool others_committing();

// From batch_printing.cpp, the printing.

// A worker: `input` has ended as `state`; its slot's other fields are written already.
void publish(OrderedOutcomes& outcomes, std::size_t input, SlotState state);

bool is_ready(const OrderedOutcomes& outcomes, std::size_t input);

// Makes the printout of `input`, which ended as `state`, where it has none yet and its outcome
// is settled: a collision is settled by the printer, in order.
void make_printout(Batch& batch, std::size_t input, SlotState state);

// Prints the outcome of each input in order, as its printout tells it.
struct Printer {
    Batch& batch;
    bool all_done = true; // converted or skipped
    // For an input whose earlier namesake failed: the later input that took the output name.
    std::unordered_map<std::size_t, std::size_t> claimed_by{};
    std::unique_ptr<ConversionBlock> block{}; // for such an input, converted here
    WorkerFolders folders{};                  // and the folders it is reached from

    void print(std::size_t input);
    SlotState settle(std::size_t input);
    SlotState settle_collision(std::size_t input);
};

// From now on, until the batch is printed whole, a run that runs out of memory prints what
// `batch` made ahead before it ends; called on the printer's thread, before the workers start.
void print_batch_before_running_out(Batch& batch);

// Prints the outcomes in order as they become ready, until all are printed or an
// interruption comes; returns how many were printed.
std::size_t print_in_order(Batch& batch, Printer& printer);

// Sends the lines printed so far on their way.
void flush_printed(Batch& batch);
