// The platform's side of the batch hook (os.h: BatchOutputs): the calls that the output code of
// either platform makes where it looks at a name or puts a file there. Each does nothing (or
// tells `none`) in a one-file run, which gives no hook.
#pragma once

#include "os/os.h"

#include <cstdint>

// The hook that the batch gave, or null in a one-file run.
const BatchOutputs* batch_outputs();

// Holds the batch's output names for as long as it lives (nothing in a one-file run).
struct HeldOutputNames {
    HeldOutputNames() : batch(batch_outputs())
    {
        if (batch != nullptr) {
            batch->hold_names();
        }
    }
    ~HeldOutputNames()
    {
        if (batch != nullptr) {
            batch->release_names();
        }
    }
    HeldOutputNames(const HeldOutputNames&) = delete;
    HeldOutputNames& operator=(const HeldOutputNames&) = delete;

    const BatchOutputs* const batch;
};

// Whether this run keeps its outputs by identity (a batch).
inline bool keeping_batch_outputs()
{
    return batch_outputs() != nullptr;
}

inline RunOutput batch_output_at(std::uint64_t device, std::uint64_t index)
{
    const BatchOutputs* const batch = batch_outputs();
    return batch != nullptr ? batch->output_at(device, index) : RunOutput::none;
}

inline RunOutput claim_batch_output_in_place(std::uint64_t device, std::uint64_t index)
{
    const BatchOutputs* const batch = batch_outputs();
    return batch != nullptr ? batch->claim_in_place(device, index) : RunOutput::none;
}

inline void keep_batch_output(std::uint64_t device, std::uint64_t index)
{
    if (const BatchOutputs* const batch = batch_outputs(); batch != nullptr) {
        batch->keep(device, index);
    }
}

inline void end_batch_in_place_claim()
{
    if (const BatchOutputs* const batch = batch_outputs(); batch != nullptr) {
        batch->end_in_place_claim();
    }
}

inline void wait_while_batch_writes_in_place(std::uint64_t device, std::uint64_t index)
{
    if (const BatchOutputs* const batch = batch_outputs(); batch != nullptr) {
        batch->wait_while_written_in_place(device, index);
    }
}
