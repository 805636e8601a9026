// sm2wav --each: many inputs in one run, each converted as a one-file run would convert it,
// by a fixed pool of worker threads, and reported in the order of the arguments.
#pragma once

#include "core/command_line.h"

// Runs `sm2wav --each` as `command` asks and returns the exit status: 0 when every input was
// converted (or skipped with --no-clobber), else 1.
int run_each(const CommandLine& command);
