// What the command line asks for: options anywhere before "--", paths in order. Pure: it
// neither opens nor prints anything, so that every way of writing a command is unit-tested.
#pragma once

#include "os.h"

#include <span>
#include <string>
#include <vector>

enum class CommandRequest {
    convert,        // `paths` holds the input and, perhaps, the output
    help,           // --help or -h (or /? on Windows) anywhere, even beside a slip
    version,        // --version anywhere
    no_input,       // no path at all
    unknown_option, // `unknown_option` names the first argument that looks like an option and is none
    too_many_paths, // three or more paths, which the two-path form cannot take
};

struct CommandLine {
    CommandRequest request = CommandRequest::convert;
    std::vector<Path> paths;
    std::string unknown_option; // as shown in messages
};

// Reads `arguments` as the tool takes them: "--" ends the options; before it, "-" alone is
// a path and every other argument that begins with "-" is an option. The first help or
// version option found decides the run whatever else is given; `is_help` tells the help
// options of this platform.
CommandLine parse_command_line(std::span<const Path> arguments, bool (*is_help)(const Path&));
