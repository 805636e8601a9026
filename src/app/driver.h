// The command-line driver: one run, from the arguments to the exit status.
#pragma once

#include "os/os.h"

#include <span>

// Runs sm2wav on the argument vector that follows the program name, as the platform's entry
// point received it, and returns the exit status.
int run_command_line(std::span<NativeChar* const> arguments);
