// sm2wav --each: many inputs in one run, each converted as a one-file run would convert it,
// by a fixed pool of worker threads, and reported in the order of the arguments.
#pragma once

#include "os.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// What the arguments after "--each" ask for.
struct EachOptions {
    const NativeChar* output_folder = nullptr; // null: each output beside its input
    unsigned jobs = 0;                         // 0: one worker for each processor available
    const NativeChar* name_pattern = nullptr;  // --name: which files of a folder given are inputs
    std::vector<const NativeChar*> inputs;     // in the order given
    std::string error;                         // non-empty when the arguments are refused
};

// Whether `arguments` ask for many files in one run: "--each" among the options (before
// "--"), and no help or version option, which answers instead.
bool asks_for_each(std::span<NativeChar* const> arguments);

// Returns the options and inputs of `arguments` ("--each" among them, skipped): --output-dir DIR,
// --jobs N and --name PATTERN anywhere before "--", every other argument an input.
EachOptions parse_each_arguments(std::span<NativeChar* const> arguments);

// Runs `sm2wav --each` on the command-line arguments and returns the exit status.
int run_each(std::span<NativeChar* const> arguments);
