// How a message reads on a terminal, where a person rather than a script reads it. Pure.
#pragma once

#include <string>
#include <string_view>

// Returns `message` ("Error: ... ." as scripts read it) as a terminal shows it: with
// `reason`, the system's description of the cause, before its final period unless it is
// empty or already there, and ending the line.
std::string message_for_terminal(std::string_view message, std::string_view reason);
