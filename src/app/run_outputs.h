// The outputs that a batch has put in place, known by their identity, so that a later input
// whose output name leads to one of them is refused instead of replacing it: on a file system
// that ignores case (a FAT card) "A.wav" and "a.wav" are one file, and below a folder deeper
// than PATH_MAX no path can be looked at up front. The platform, where it puts a file in
// place, reaches this state only through the hook that os.h declares (BatchOutputs), which
// keep_run_outputs sets; a one-file run never sets it, and then nothing is kept or held.
#pragma once

#include "os/os.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// From now on the outputs put in place are kept (a batch of `inputs`, before its workers
// start), and the platform is given the hook to them.
void keep_run_outputs(std::size_t inputs);

// Held while a worker looks at an output's name, so that no other worker puts a file there
// meanwhile; empty (holding nothing) in a one-file run.
std::unique_lock<std::mutex> hold_output_names();

// The input that the calling worker converts, whose output it puts in place.
void set_current_input(std::size_t input);

// Whether what is at the output's name now (`device`/`index`) is an output of this run, and
// whose. Called with the names held.
RunOutput run_output_at(std::uint64_t device, std::uint64_t index);

// Whether the calling worker's last input was refused by `run_output_at`, and for which
// earlier input; clears it.
bool take_collision(std::size_t& earlier);

// Whether the output of `input` was replaced by that of an earlier input, `earlier`, which
// found it at its name: `input` then collided, though it was converted first.
bool displaced_output(std::size_t input, std::size_t& earlier);

// Whether the output of `input` may have been replaced so, as far as can be told without
// waiting for a worker that looks at a name: true where it was, or where that cannot be told.
bool may_be_displaced(std::size_t input);
