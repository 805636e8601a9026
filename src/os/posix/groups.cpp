// Who is in a group, for the one question the trust rules ask of a group-writable folder: may
// anyone but its owner write it? A user-private group (every user's own group, with umask 002
// making each folder 0775) lets nobody else in. The static program cannot use the C library's
// NSS, which loads shared libraries at run time, so it reads /etc/passwd and /etc/group itself,
// once; wherever they cannot tell for sure, the group counts as one that others are in.
#include "os/posix/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A line of /etc/passwd or /etc/group, split at its colons.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(':', start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// Reads the lines of the file at `path`; false with errno where it cannot be read whole.
// Read with the system's calls alone: no stream, whose locale a failed call could not undo.
bool read_lines(const char* path, std::vector<std::string>& lines)
{
    const int descriptor = retrying_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return false;
    }
    std::string text;
    char block[4096];
    ssize_t got = 0;
    while ((got = read(descriptor, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)) {
        text.append(block, static_cast<std::size_t>(got > 0 ? got : 0));
    }
    const int error = errno;
    close(descriptor);
    errno = error;
    for (std::size_t start = 0; got == 0 && start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return got == 0;
}

bool number_of(std::string_view text, std::uint32_t& number)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    number = static_cast<std::uint32_t>(value);
    return value <= UINT32_MAX;
}

// Whether users and groups come from the files alone: /etc/nsswitch.conf names no other source
// for them than files (and systemd, whose users have groups of their own), or is absent, where
// the C library reads the files.
bool users_from_files_alone()
{
    std::vector<std::string> lines;
    if (!read_lines("/etc/nsswitch.conf", lines)) {
        return errno == ENOENT;
    }
    for (const std::string& line : lines) {
        const std::string_view text(line);
        if (!text.starts_with("passwd:") && !text.starts_with("group:")) {
            continue;
        }
        std::string_view sources = text.substr(text.find(':') + 1);
        sources = sources.substr(0, sources.find('#'));
        for (std::size_t at = 0; at < sources.size();) {
            const std::size_t start = sources.find_first_not_of(" \t", at);
            if (start == std::string_view::npos) {
                break;
            }
            const std::size_t end = std::min(sources.find_first_of(" \t", start), sources.size());
            const std::string_view source = sources.substr(start, end - start);
            if (source != "files" && source != "systemd" && !source.starts_with("[")) {
                return false;
            }
            at = end;
        }
    }
    return true;
}

struct Accounts {
    bool known = false;             // both files read, from the files alone, without NIS lines
    std::vector<std::string> users; // /etc/passwd and /etc/group, as they were at the first look
    std::vector<std::string> groups;
};

const Accounts& accounts()
{
    static const Accounts read = [] {
        Accounts found;
        found.known = users_from_files_alone() && read_lines("/etc/passwd", found.users) &&
                      read_lines("/etc/group", found.groups);
        for (const auto* lines : {&found.users, &found.groups}) {
            for (const std::string& line : *lines) {
                found.known = found.known && !line.starts_with("+") && !line.starts_with("-");
            }
        }
        return found;
    }();
    return read;
}

} // namespace

bool is_private_group(uid_t owner, gid_t group)
{
    const Accounts& known = accounts();
    if (!known.known) {
        return false;
    }
    std::string_view owner_name;
    for (const std::string& line : known.users) {
        const std::vector<std::string_view> fields = fields_of(line);
        std::uint32_t uid = 0, gid = 0;
        if (fields.size() < 4 || !number_of(fields[2], uid) || !number_of(fields[3], gid)) {
            continue;
        }
        if (uid == owner) {
            owner_name = fields[0];
        } else if (gid == group) {
            return false; // another user's primary group
        }
    }
    bool listed = false; // every line of the group counts: a group may be listed twice
    for (const std::string& line : known.groups) {
        const std::vector<std::string_view> fields = fields_of(line);
        std::uint32_t gid = 0;
        if (fields.size() < 4 || !number_of(fields[2], gid) || gid != group) {
            continue;
        }
        listed = true;
        for (std::size_t at = 0; at <= fields[3].size();) {
            const std::size_t end = std::min(fields[3].find(',', at), fields[3].size());
            const std::string_view member = fields[3].substr(at, end - at);
            if (!member.empty() && member != owner_name) {
                return false;
            }
            at = end + 1;
        }
    }
    return listed; // not listed: nothing tells who is in it
}
