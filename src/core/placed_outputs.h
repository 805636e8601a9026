// The batch's table of the outputs it has put in place, known by their identity (a device and
// a file's number there) with the input whose output each is. Pure: app/run_outputs.cpp keeps
// the one table of a run and the lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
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
