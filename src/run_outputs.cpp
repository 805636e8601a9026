/*
 * Remembers which input of a run wrote each file, keyed by device and index, so that two inputs
 * writing the same file can be told apart. run_output_at compares a file's recorded writer with
 * the calling thread's current input and leaves a thread-local note; keep_run_output then records
 * the file and turns a pending note into an entry of the displaced list. take_collision and
 * displaced_output hand out the results. Neither run_output_at nor keep_run_output locks, so the
 * lock from hold_output_names has to be held across both.
 */
#include "run_outputs.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// Folds the high bits down, because the table picks a slot from the low bits alone.
std::uint64_t mixed(std::uint64_t device, std::uint64_t index)
{
    std::uint64_t value = index ^ device * 0x9E3779B97F4A7C15u;
    value = (value ^ value >> 30) * 0xBF58476D1CE4E5B9u;
    return value ^ value >> 31;
}

// The device's place in `devices`, plus one; 0 where it is not there.
std::uint32_t device_number(const PlacedOutputs& placed, std::uint64_t device)
{
    const auto found = std::find(placed.devices.begin(), placed.devices.end(), device);
    return found == placed.devices.end() ? 0 : static_cast<std::uint32_t>(found - placed.devices.begin() + 1);
}

// Overwrites an entry with the same key, so the latest writer owns a file. The loop ends only at a
// match or a free slot, so the table must never be full.
void insert(std::vector<PlacedOutputs::Entry>& entries, const PlacedOutputs::Entry& entry, std::uint64_t hash)
{
    // Works as a modulus because the size is a power of two: with 64 entries, slot 63 is followed
    // by slot 0.
    const std::size_t mask = entries.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        if (entries[at].device == 0 || (entries[at].device == entry.device && entries[at].index == entry.index)) {
            entries[at] = entry;
            return;
        }
    }
}

std::mutex output_names;
std::atomic<bool> keeping{false};
PlacedOutputs run_outputs; // guarded by `output_names`
thread_local std::size_t current_input = 0;
thread_local bool collided = false;
constexpr std::uint32_t no_input = UINT32_MAX;
thread_local std::uint32_t displacing = no_input; // the later input whose output is being replaced
std::vector<std::pair<std::uint32_t, std::uint32_t>> displaced; // later input, earlier one; under `output_names`
std::atomic<std::size_t> displaced_count{0};
thread_local std::size_t collided_with = 0;

} // namespace

void keep_placed(PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t input)
{
    std::uint32_t number = device_number(placed, device);
    if (number == 0) {
        placed.devices.push_back(device);
        number = static_cast<std::uint32_t>(placed.devices.size());
    }
    // Grows before the table is more than seven eighths full: 64 entries take 56 files, and the
    // 57th (456 > 448) doubles them. An empty table starts at 64.
    if ((placed.used + 1) * 8 > placed.entries.size() * 7) {
        std::vector<PlacedOutputs::Entry> larger(std::max<std::size_t>(64, placed.entries.size() * 2));
        for (const PlacedOutputs::Entry& entry : placed.entries) {
            if (entry.device != 0) {
                // Hashes the full device number again, not its short place in the list, so that
                // find_placed probes from the same slot.
                insert(larger, entry, mixed(placed.devices[entry.device - 1], entry.index));
            }
        }
        placed.entries.swap(larger);
    }
    std::uint32_t earlier = 0;
    if (!find_placed(placed, device, index, earlier)) {
        ++placed.used;
    }
    insert(placed.entries, {index, number, input}, mixed(device, index));
}

bool find_placed(const PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t& input)
{
    const std::uint32_t number = device_number(placed, device);
    if (number == 0 || placed.entries.empty()) {
        return false;
    }
    const std::size_t mask = placed.entries.size() - 1;
    // Entries are never removed, so the first free slot proves that the file is absent.
    for (std::size_t at = mixed(device, index) & mask; placed.entries[at].device != 0; at = (at + 1) & mask) {
        if (placed.entries[at].device == number && placed.entries[at].index == index) {
            input = placed.entries[at].input;
            return true;
        }
    }
    return false;
}

void keep_run_outputs()
{
    keeping.store(true);
}

std::unique_lock<std::mutex> hold_output_names()
{
    return keeping.load() ? std::unique_lock<std::mutex>(output_names) : std::unique_lock<std::mutex>();
}

void set_current_input(std::size_t input)
{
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
    // Inputs may arrive out of order: if input 5 wrote the file and input 3 now comes to it, 5 is
    // noted as displaced.
    if (owner > current_input) {
        displacing = owner;
        return RunOutput::later;
    }
    collided = true;
    collided_with = owner;
    return RunOutput::earlier;
}

void keep_run_output(std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return;
    }
    keep_placed(run_outputs, device, index, static_cast<std::uint32_t>(current_input));
    // The note is cleared once used, so that the input's next file does not report it again.
    if (displacing != no_input) {
        displaced.push_back({displacing, static_cast<std::uint32_t>(current_input)});
        displaced_count.store(displaced.size());
        displacing = no_input;
    }
}

bool displaced_output(std::size_t input, std::size_t& earlier)
{
    // Spares the lock while nothing has been displaced.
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
    // Set even when the result is false, and then it may be left from an older collision.
    earlier = collided_with;
    const bool was = collided;
    collided = false;
    return was;
}
