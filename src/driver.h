// The command-line driver: one run, from the arguments to the exit status.
#pragma once

#include "conversion.h"
#include "os.h"

#include <span>

// Runs sm2wav on the command-line arguments that follow the program name and returns the
// exit status. The platform's entry point builds `arguments` and returns what this returns.
int run_sm2wav(std::span<const Path> arguments);

// Runs sm2wav on the argument vector that follows the program name, as the platform's entry
// point received it: many files with --each, else one.
int run_command_line(std::span<NativeChar* const> arguments);
