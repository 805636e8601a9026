#include "app/run_outputs.h"
#include "core/placed_outputs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>
#include <vector>

namespace {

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

// The files that workers write in place now, at most one for each worker; under `output_names`.
struct InPlaceClaim {
    std::uint64_t device;
    std::uint64_t index;
    std::size_t input;
};
std::vector<InPlaceClaim> in_place_claims;
// Waited on with `output_names`; made where a batch first needs it, not at every start.
std::condition_variable& in_place_ended()
{
    static std::condition_variable ended;
    return ended;
}
thread_local bool claiming = false;

void collide_with(std::size_t earlier)
{
    collided = true;
    collided_with = earlier;
}

} // namespace

RunOutput run_output_at(std::uint64_t device, std::uint64_t index)
{
    std::uint32_t owner = 0;
    if (!keeping.load() || !find_placed(run_outputs, device, index, owner) || owner == current_input) {
        return RunOutput::none;
    }
    if (owner > current_input) {
        displacing = owner;
        return RunOutput::later;
    }
    collide_with(owner);
    return RunOutput::earlier;
}

namespace {

// Waits while another worker writes the file `device`/`index` in place, whose beginning says
// nothing until that worker is done (its tag goes in last).
void wait_while_written_in_place(std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return;
    }
    std::unique_lock<std::mutex> names(output_names);
    in_place_ended().wait(names, [&] {
        return std::none_of(in_place_claims.begin(), in_place_claims.end(), [&](const InPlaceClaim& claim) {
            return claim.device == device && claim.index == index && claim.input != current_input;
        });
    });
}

// Claims for the calling worker's input the file `device`/`index`, which it is about to write
// in place, with the names held by `names`: one file is never written by two workers at once
// (hard links to one output, names that the file system takes as one). While a later input's
// worker writes it, waits for that worker to end; then tells whose output the file is, as
// run_output_at does. Unless that is an earlier input's, the file is the caller's to write
// until end_in_place_claim.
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
        if (writer->input < current_input) {
            collide_with(writer->input);
            return RunOutput::earlier;
        }
        in_place_ended().wait(names);
    }
    const RunOutput found = run_output_at(device, index);
    if (found != RunOutput::earlier) {
        in_place_claims.push_back({device, index, current_input});
        claiming = true;
    }
    return found;
}

// Ends the calling worker's claim of a file written in place, if it holds one, whatever came of
// the writing; wakes the workers waiting for it.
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
    in_place_ended().notify_all();
}

// Keeps the file just put in place as the calling worker's input's output. With the names held.
void keep_run_output(std::uint64_t device, std::uint64_t index)
{
    if (!keeping.load()) {
        return;
    }
    keep_placed(run_outputs, device, index, static_cast<std::uint32_t>(current_input));
    if (displacing != no_input) {
        displaced.push_back({displacing, static_cast<std::uint32_t>(current_input)});
        displaced_count.store(displaced.size());
        displacing = no_input;
    }
}

// The platform holds the names through the hook from hold_names to release_names. No lock
// object of a thread keeps them meanwhile: a thread_local one, whose destructor runs when its
// thread ends, crashed the Windows build's workers there (the mingw-w64 runtime can free a
// thread's storage before that destructor runs).
thread_local bool holding_hooked_names = false;

void hold_hooked_names()
{
    output_names.lock();
    holding_hooked_names = true;
}

void release_hooked_names()
{
    holding_hooked_names = false;
    output_names.unlock();
}

RunOutput claim_with_hooked_names(std::uint64_t device, std::uint64_t index)
{
    std::unique_lock<std::mutex> names(output_names, std::adopt_lock); // held by the caller
    const RunOutput found = claim_in_place(names, device, index);
    names.release(); // still held, until release_names
    return found;
}

constexpr BatchOutputs batch_outputs_hook{
    .hold_names = hold_hooked_names,
    .release_names = release_hooked_names,
    .output_at = run_output_at,
    .claim_in_place = claim_with_hooked_names,
    .keep = keep_run_output,
    .end_in_place_claim = end_in_place_claim,
    .wait_while_written_in_place = wait_while_written_in_place,
};
} // namespace

void keep_run_outputs(std::size_t inputs)
{
    run_outputs.expected = inputs;
    keeping.store(true);
    set_batch_outputs(&batch_outputs_hook);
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

bool displaced_output(std::size_t input, std::size_t& earlier)
{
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

bool may_be_displaced(std::size_t input)
{
    if (displaced_count.load() == 0) {
        return false;
    }
    // A worker may hold the names for good, stopped where memory ran out; this thread too,
    // where memory ran out while it put a file in place.
    std::unique_lock<std::mutex> names;
    if (!holding_hooked_names) {
        names = std::unique_lock<std::mutex>(output_names, std::try_to_lock);
        if (!names.owns_lock()) {
            return true;
        }
    }
    return std::any_of(displaced.begin(), displaced.end(), [input](const auto& pair) { return pair.first == input; });
}

bool take_collision(std::size_t& earlier)
{
    earlier = collided_with;
    const bool was = collided;
    collided = false;
    return was;
}
