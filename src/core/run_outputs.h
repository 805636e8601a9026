// The outputs that a batch has put in place, known by their identity, so that a later input
// whose output name leads to one of them is refused instead of replacing it: on a file system
// that ignores case (a FAT card) "A.wav" and "a.wav" are one file, and below a folder deeper
// than PATH_MAX no path can be looked at up front. Where a file is put in place looks here;
// a one-file run never starts keeping them, and then nothing is kept or held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The identities kept, each with the input whose output it is: for each device, an
// open-addressed table of eight bytes an entry (the file's number, then the input), for a run of
// a hundred thousand outputs; twelve (the number in two words) once a device has given a number
// past 32 bits.
struct PlacedOutputs {
    struct Table {
        std::uint64_t device = 0;
        std::vector<std::uint32_t> words; // `stride` for each entry; a power of two of entries
        std::size_t used = 0;             // never more than seven eighths of them
        std::size_t stride = 2;           // words an entry: 2, or 3 for numbers past 32 bits
    };
    std::vector<Table> tables;
    std::size_t expected = 0; // how many a run expects: a table is made that large at once
};

// Keeps that the file `device`/`index` is the output of `input`.
void keep_placed(PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t input);

// Whether the file `device`/`index` is an output kept, and of which input.
bool find_placed(const PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t& input);

// From now on the outputs put in place are kept (a batch of `inputs`, before its workers start).
void keep_run_outputs(std::size_t inputs);

// Whether this run keeps its outputs (a batch, once its workers may start).
bool keeping_run_outputs();

// Held while a worker looks at an output's name and puts its file there, so that two workers
// never both find the name free; empty (holding nothing) in a one-file run.
std::unique_lock<std::mutex> hold_output_names();

// The input that the calling worker converts, whose output it puts in place.
void set_current_input(std::size_t input);

enum class RunOutput {
    none,    // not an output of this run: the usual rules decide
    earlier, // an earlier input's output: the calling worker's input collides and is refused
    later,   // a later input's output, put there first by another worker: the earlier input's
             // output takes the name, and the later input is the one that collides
};

// Whether what is at the output's name now (`device`/`index`) is an output of this run, and
// whose. Called with the names held.
RunOutput run_output_at(std::uint64_t device, std::uint64_t index);

// Claims for the calling worker's input the file `device`/`index`, which it is about to write
// in place, with the names held by `names`: one file is never written by two workers at once
// (hard links to one output, names that the file system takes as one). While a later input's
// worker writes it, waits for that worker to end; then tells whose output the file is, as
// run_output_at does. Unless that is an earlier input's, the file is the caller's to write
// until end_in_place_claim. A one-file run claims nothing.
RunOutput claim_in_place(std::unique_lock<std::mutex>& names, std::uint64_t device, std::uint64_t index);

// Waits while another worker writes the file `device`/`index` in place, whose beginning says
// nothing until that worker is done (its tag goes in last). A one-file run never waits.
void wait_while_written_in_place(std::uint64_t device, std::uint64_t index);

// Ends the calling worker's claim of a file written in place, if it holds one, whatever came of
// the writing; wakes the workers waiting for it.
void end_in_place_claim();

// Keeps the file just put in place as the calling worker's input's output.
void keep_run_output(std::uint64_t device, std::uint64_t index);

// Whether the calling worker's last input was refused by `run_output_at`, and for which
// earlier input; clears it.
bool take_collision(std::size_t& earlier);

// Whether the output of `input` was replaced by that of an earlier input, `earlier`, which
// found it at its name: `input` then collided, though it was converted first.
bool displaced_output(std::size_t input, std::size_t& earlier);
