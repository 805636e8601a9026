/*
 * Remembers, by device and file number, which input each output of a batch came from, and lets the
 * lower-numbered input win when two lead to one file. A worker sets its input, takes the lock on
 * the names, asks run_output_at or claim_in_place who owns the file, and records its own output
 * with keep_run_output under that lock. The verdict passes between these calls in thread-local
 * variables, so they must all run on the worker's own thread.
 */
#include "core/run_outputs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

namespace {

// Spreads every bit of the number into the low ones, since slot_of keeps only those under its
// mask; neighbouring file numbers would otherwise crowd together.
std::uint64_t mixed(std::uint64_t index)
{
    index = (index ^ index >> 30) * 0xBF58476D1CE4E5B9u;
    index = (index ^ index >> 27) * 0x94D049BB133111EBu;
    return index ^ index >> 31;
}

constexpr std::uint32_t free_entry = UINT32_MAX; // in the input's word: no input has this number

std::size_t entries_of(const PlacedOutputs::Table& table)
{
    return table.words.size() / table.stride;
}

// The entry of `index` in `table`, or the free one where it would go. The input's word is last.
std::size_t slot_of(const PlacedOutputs::Table& table, std::uint64_t index)
{
    // With 64 entries the mask is 63, which works only for a power of two. The probe has no other
    // end than a match or a free entry, so the table must never be full.
    const std::size_t mask = entries_of(table) - 1;
    const std::size_t stride = table.stride;
    for (std::size_t at = mixed(index) & mask;; at = (at + 1) & mask) {
        const std::uint32_t* const entry = &table.words[at * stride];
        // With two words an entry only the low 32 bits are compared: 0x100000005 would pass for 5,
        // so callers must keep larger numbers away from such a table.
        if (entry[stride - 1] == free_entry ||
            (entry[0] == static_cast<std::uint32_t>(index) &&
             (stride == 2 || entry[1] == static_cast<std::uint32_t>(index >> 32)))) {
            return at;
        }
    }
}

void put(PlacedOutputs::Table& table, std::uint64_t index, std::uint32_t input)
{
    std::uint32_t* const entry = &table.words[slot_of(table, index) * table.stride];
    // A number already kept is overwritten and not counted again, so the last input put there owns
    // it.
    table.used += entry[table.stride - 1] == free_entry ? 1 : 0;
    entry[0] = static_cast<std::uint32_t>(index);
    if (table.stride == 3) {
        entry[1] = static_cast<std::uint32_t>(index >> 32);
    }
    entry[table.stride - 1] = input;
}

// Makes `table` anew with `entries` entries of `stride` words, holding what it held.
void rebuild(PlacedOutputs::Table& table, std::size_t entries, std::size_t stride)
{
    PlacedOutputs::Table larger;
    larger.device = table.device;
    larger.stride = stride;
    larger.words.assign(entries * stride, free_entry);
    // Entries are put afresh rather than copied, because their places depend on the new mask; put
    // also counts them into `used`.
    for (std::size_t at = 0; at < entries_of(table); ++at) {
        const std::uint32_t* const entry = &table.words[at * table.stride];
        if (entry[table.stride - 1] != free_entry) {
            const std::uint64_t high = table.stride == 3 ? std::uint64_t{entry[1]} << 32 : 0;
            put(larger, high | entry[0], entry[table.stride - 1]);
        }
    }
    table = std::move(larger);
}

std::mutex output_names;
std::atomic<bool> keeping{false};
PlacedOutputs run_outputs; // guarded by `output_names`
thread_local std::size_t current_input = 0;
thread_local bool collided = false;
constexpr std::uint32_t no_input = UINT32_MAX;
thread_local std::uint32_t displacing = no_input; // the later input whose output is being replaced
std::vector<std::pair<std::uint32_t, std::uint32_t>> displaced; // later input, earlier one; under `output_names`
// Lets displaced_output answer without the mutex while nothing has been displaced.
std::atomic<std::size_t> displaced_count{0};
thread_local std::size_t collided_with = 0;

// The files that workers write in place now, at most one for each worker; under `output_names`.
struct InPlaceClaim {
    std::uint64_t device;
    std::uint64_t index;
    std::size_t input;
};
std::vector<InPlaceClaim> in_place_claims;
std::condition_variable in_place_ended; // waited on with `output_names`
thread_local bool claiming = false;

void collide_with(std::size_t earlier)
{
    collided = true;
    collided_with = earlier;
}

} // namespace

void keep_placed(PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t input)
{
    auto table = std::find_if(placed.tables.begin(), placed.tables.end(),
                              [device](const PlacedOutputs::Table& one) { return one.device == device; });
    if (table == placed.tables.end()) {
        // Large enough at once for every output the run expects, so that a run never holds a
        // table and its larger copy together.
        std::size_t entries = 64;
        // For 100000 outputs this stops at 131072 entries, as 65536 * 7 is less than 800000; 56
        // outputs still fit in 64.
        while (entries * 7 < placed.expected * 8) {
            entries *= 2;
        }
        table = placed.tables.insert(placed.tables.end(), PlacedOutputs::Table{device, {}, 0, 2});
        table->words.assign(entries * table->stride, free_entry);
    }
    // Must come before put, which would drop the high word in a two-word table.
    if (index > UINT32_MAX && table->stride == 2) {
        rebuild(*table, entries_of(*table), 3); // a file system whose numbers need two words
    }
    // Grows before the entry goes in: the 57th output in 64 entries gives 456 > 448 and doubles
    // the table, so slot_of still meets a free entry.
    if ((table->used + 1) * 8 > entries_of(*table) * 7) {
        rebuild(*table, std::max<std::size_t>(64, entries_of(*table) * 2), table->stride);
    }
    put(*table, index, input);
}

bool find_placed(const PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t& input)
{
    for (const PlacedOutputs::Table& table : placed.tables) {
        if (table.device == device && table.used > 0) {
            if (index > UINT32_MAX && table.stride == 2) {
                return false; // no number past 32 bits was kept on this device
            }
            const std::uint32_t* const entry = &table.words[slot_of(table, index) * table.stride];
            input = entry[table.stride - 1];
            // On false `input` may hold the free mark or be untouched, so it counts only on true.
            return input != free_entry;
        }
    }
    return false;
}

void keep_run_outputs(std::size_t inputs)
{
    run_outputs.expected = inputs;
    keeping.store(true);
}

bool keeping_run_outputs()
{
    return keeping.load();
}

std::unique_lock<std::mutex> hold_output_names()
{
    // The empty lock owns no mutex, so it must not be waited on; claim_in_place returns before
    // that.
    return keeping.load() ? std::unique_lock<std::mutex>(output_names) : std::unique_lock<std::mutex>();
}

void set_current_input(std::size_t input)
{
    // A claim must be ended before this changes, because end_in_place_claim finds it by the
    // current input.
    current_input = input;
    collided = false;
    displacing = no_input;
}

RunOutput run_output_at(std::uint64_t device, std::uint64_t index)
{
    std::uint32_t owner = 0;
    if (!keeping.load() || !find_placed(run_outputs, device, index, owner) || owner == current_input) {
        return RunOutput::none;
    }
    // Input 5 finding the output of 9 may replace it and remembers 9 for keep_run_output; finding
    // that of 2, it collides.
    if (owner > current_input) {
        displacing = owner;
        return RunOutput::later;
    }
    collide_with(owner);
    return RunOutput::earlier;
}

void wait_while_written_in_place(std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return;
    }
    // Takes the mutex itself, so the caller must not hold the names already.
    std::unique_lock<std::mutex> names(output_names);
    in_place_ended.wait(names, [&] {
        return std::none_of(in_place_claims.begin(), in_place_claims.end(), [&](const InPlaceClaim& claim) {
            return claim.device == device && claim.index == index && claim.input != current_input;
        });
    });
}

RunOutput claim_in_place(std::unique_lock<std::mutex>& names, std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return RunOutput::none;
    }
    for (;;) {
        const auto writer = std::find_if(in_place_claims.begin(), in_place_claims.end(), [&](const InPlaceClaim& claim) {
            return claim.device == device && claim.index == index;
        });
        if (writer == in_place_claims.end()) {
            break;
        }
        // An earlier input wins whatever comes of its writing, so there is nothing to wait for.
        if (writer->input < current_input) {
            collide_with(writer->input);
            return RunOutput::earlier;
        }
        // Waiting releases the names and the claims may change meanwhile, so the search starts
        // over.
        in_place_ended.wait(names);
    }
    // With no writer left, the kept outputs decide. The claim is added under the same hold of the
    // names, so no other worker can slip in between.
    const RunOutput found = run_output_at(device, index);
    if (found != RunOutput::earlier) {
        in_place_claims.push_back({device, index, current_input});
        claiming = true;
    }
    return found;
}

void end_in_place_claim()
{
    if (!claiming) {
        return;
    }
    claiming = false;
    {
        const std::lock_guard<std::mutex> names(output_names);
        std::erase_if(in_place_claims, [](const InPlaceClaim& claim) { return claim.input == current_input; });
    }
    // Wakes all, since the waiters may be waiting for different files.
    in_place_ended.notify_all();
}

// Takes no lock, so the caller must hold the names. For a file written in place it belongs before
// end_in_place_claim, or a woken worker would find neither claim nor owner.
void keep_run_output(std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return;
    }
    keep_placed(run_outputs, device, index, static_cast<std::uint32_t>(current_input));
    // When input 3 replaces the output of 7, the pair (7, 3) tells later that 7 lost its file.
    if (displacing != no_input) {
        displaced.push_back({displacing, static_cast<std::uint32_t>(current_input)});
        displaced_count.store(displaced.size());
        displacing = no_input;
    }
}

bool displaced_output(std::size_t input, std::size_t& earlier)
{
    // A false answer can still turn true while workers with earlier inputs are running.
    if (displaced_count.load() == 0) {
        return false;
    }
    const std::lock_guard<std::mutex> names(output_names);
    for (const auto& [later, by] : displaced) {
        if (later == input) {
            earlier = by;
            return true;
        }
    }
    return false;
}

bool take_collision(std::size_t& earlier)
{
    // Written even when there was no collision, so `earlier` means something only on true.
    earlier = collided_with;
    const bool was = collided;
    collided = false;
    return was;
}
