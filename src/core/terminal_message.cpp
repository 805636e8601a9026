/*
 * Ends a message with a line break, first working the reason in before its final period.
 */
#include "core/terminal_message.h"

std::string message_for_terminal(std::string_view message, std::string_view reason)
{
    std::string shown(message);
    const bool ends_with_period = !shown.empty() && shown.back() == '.';
    const std::string told = ": " + std::string(reason) + ".";
    const bool already_told = shown.size() >= told.size() && shown.ends_with(told);
    // "Failed." with "disk full" becomes "Failed: disk full."; without a final period the reason
    // is left out.
    if (!reason.empty() && ends_with_period && !already_told) {
        shown.pop_back();
        shown += told;
    }
    shown += '\n';
    return shown;
}
