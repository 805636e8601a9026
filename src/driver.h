// The command-line driver: one run, from the arguments to the exit status.
#pragma once

#include "os.h"

#include <span>

// What a run tells its caller through the exit status.
enum ExitStatus : int {
    exit_converted = 0,
    exit_input_failed = 1,   // the input or the output path was refused, or the input ended early
    exit_output_failed = -1, // the output could not be created, written, closed or put in place
};

// Runs sm2wav on the command-line arguments that follow the program name and returns the
// exit status. The platform's entry point builds `arguments` and returns what this returns.
int run_sm2wav(std::span<const Path> arguments);
