#include "command_line.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace {

// Compared in the native form: the shown one may have turned a character that the ANSI code
// page lacks into "?", which would make "/?" of a name that is none.
bool is(const Path& argument, std::string_view name)
{
    return argument.native.size() == name.size() &&
           std::equal(name.begin(), name.end(), argument.native.begin(),
                      [](char ascii, NativeChar native) { return static_cast<NativeChar>(ascii) == native; });
}

// The option that `argument` is, or nothing when it is a path.
std::optional<CommandRequest> option_request(const Path& argument, bool (*is_help)(const Path&))
{
    if (is_help(argument)) {
        return CommandRequest::help;
    }
    if (is(argument, "--version")) {
        return CommandRequest::version;
    }
    if (argument.native.size() > 1 && argument.native.front() == '-') {
        return CommandRequest::unknown_option;
    }
    return std::nullopt;
}

} // namespace

CommandLine parse_command_line(std::span<const Path> arguments, bool (*is_help)(const Path&))
{
    CommandLine line;
    bool options_ended = false;
    bool answered = false; // help or version was asked for
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const Path& argument = arguments[at];
        if (!options_ended && is(argument, "--")) {
            options_ended = true;
            continue;
        }
        const std::optional<CommandRequest> option =
            options_ended ? std::nullopt : option_request(argument, is_help);
        if (!option) {
            line.paths.push_back(argument);
            continue;
        }
        switch (*option) {
        case CommandRequest::help:
        case CommandRequest::version:
            if (!answered) {
                line.request = *option;
                answered = true;
            }
            break;
        case CommandRequest::unknown_option:
            if (line.unknown_option.empty()) {
                line.unknown_option = argument.shown;
            }
            break;
        case CommandRequest::convert:
        case CommandRequest::no_input:
        case CommandRequest::too_many_paths:
            break;
        }
    }
    if (answered) {
        return line;
    }
    if (!line.unknown_option.empty()) {
        line.request = CommandRequest::unknown_option;
    } else if (line.paths.empty()) {
        line.request = CommandRequest::no_input;
    } else if (line.paths.size() > 2) {
        line.request = CommandRequest::too_many_paths;
    }
    return line;
}
