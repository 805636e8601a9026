// The POSIX check of the output: finding, once, the file that a run writes. The output path
// is walked once (walk.cpp) into a folder, held open, and a name in it; every later step is
// relative to that folder, and the file whose identity, permissions and attributes were read
// is the one that is replaced or written in place (output_write.cpp, output_commit.cpp).
#include "os/os.h"
#include "os/batch_outputs.h"
#include "os/posix/internal.h"
#include "os/posix/output.h"
#include "os/posix/walk.h"
#include "core/output_name.h"
#include "core/devices.h"
#include "core/trust.h"
#include "core/read_loop.h"
#include "core/wav_header.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

thread_local FileIdentity checked_input;

namespace {

// Reads up to `count` bytes from the start of the file; the number read, or -1.
ssize_t read_beginning(int descriptor, std::uint8_t* into, std::size_t count)
{
    std::size_t got = 0;
    const bool read = read_until_full(into, count, got, [descriptor](std::uint8_t* at, std::size_t wanted, std::size_t done) {
        return pread_retrying(descriptor, at, wanted, done);
    });
    return read ? static_cast<ssize_t>(got) : -1;
}

// Whether the character device `status` describes is one that a run may write, judged by its
// numbers and never by opening it: opening some devices is already an act (a watchdog arms).
bool is_writable_device(const struct stat& status)
{
#ifdef __linux__
    return is_writable_linux_device(static_cast<std::uint32_t>(major(status.st_rdev)),
                                    static_cast<std::uint32_t>(minor(status.st_rdev)));
#else
    // Elsewhere the numbers differ from system to system: the nodes themselves tell.
    for (const char* const allowed : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
        struct stat node {};
        if (stat(allowed, &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == status.st_rdev) {
            return true;
        }
    }
    return false;
#endif
}

FoundKind kind_of(const struct stat& status)
{
    if (S_ISREG(status.st_mode)) {
        return FoundKind::regular;
    }
    if (S_ISDIR(status.st_mode)) {
        return FoundKind::folder;
    }
    if (S_ISBLK(status.st_mode)) {
        return FoundKind::block_device;
    }
    if (S_ISCHR(status.st_mode)) {
        return FoundKind::character_device;
    }
    return S_ISFIFO(status.st_mode) ? FoundKind::fifo : FoundKind::other;
}

// The output's own refusals, on what the walk found at the end of the path, as
// judge_existing_output rules.
OutputCheck judge_found(const WalkedPath& walked, const InputFile& input, bool named_after_input)
{
    const FoundKind kind = kind_of(walked.status);
    const ExistingFacts facts{kind,
                              static_cast<std::uint32_t>(walked.status.st_uid),
                              walked.holder,
                              static_cast<std::uint32_t>(caller()),
                              input.owner,
                              named_after_input,
                              kind == FoundKind::character_device && !named_after_input && is_writable_device(walked.status)};
    switch (judge_existing_output(facts)) {
    case ExistingVerdict::write:
        return OutputCheck::usable;
    case ExistingVerdict::folder:
        return OutputCheck::uncheckable;
    case ExistingVerdict::block_device:
        return OutputCheck::block_device;
    case ExistingVerdict::planted_file:
        return OutputCheck::planted_file;
    case ExistingVerdict::not_a_file:
        return OutputCheck::not_a_file;
    case ExistingVerdict::other_device:
        return OutputCheck::other_device;
    case ExistingVerdict::foreign_fifo:
        return OutputCheck::foreign_fifo;
    case ExistingVerdict::not_theirs:
        return OutputCheck::foreign_output;
    }
    return OutputCheck::uncheckable;
}

// A descriptor link under /proc that leads to the caller's own pipe or socket, as `sm2wav in.raw
// >(player)` gives one: written as the standard output is, opened now, through the link for a
// pipe (which opens its writing end) and as the process's own descriptor for a socket (which no
// name opens). Anything else such a link leads to is refused: a deleted file's text names a
// file that must never be made.
OutputCheck take_own_stream(const Path& path, const WalkedPath& walked, OutputTarget& target)
{
    const struct stat& status = walked.status;
    if (!walked.found || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) || status.st_uid != caller()) {
        return OutputCheck::misleading_link;
    }
    int descriptor = -1;
    if (S_ISFIFO(status.st_mode)) {
        do {
            descriptor = open(path.native.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
    } else {
        const std::size_t digits = path.native.find_last_not_of("0123456789") + 1;
        if (digits < path.native.size() && path.native.size() - digits < 10) {
            descriptor = fcntl(std::stoi(path.native.substr(digits)), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        }
    }
    struct stat opened {};
    if (descriptor < 0 || fstat(descriptor, &opened) != 0 || !same_file(opened, status)) {
        target.error = static_cast<SystemError>(descriptor < 0 ? errno : EAGAIN);
        if (descriptor >= 0) {
            close(descriptor);
        }
        return descriptor < 0 && S_ISFIFO(status.st_mode) ? OutputCheck::uncheckable : OutputCheck::misleading_link;
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        target.error = static_cast<SystemError>(errno);
        close(descriptor);
        return OutputCheck::uncheckable;
    }
    target.kind = OutputKind::other;
    target.existing = descriptor;
    target.device = static_cast<std::uint64_t>(status.st_dev);
    target.index = static_cast<std::uint64_t>(status.st_ino);
    return OutputCheck::usable;
}

// The output's refusal of a walk that did not reach the end of the path; a descriptor link
// under /proc to the caller's own pipe or socket is taken as it is (take_own_stream).
OutputCheck judge_unreached(WalkEnd end, const Path& path, const WalkedPath& walked, const InputFile& input,
                            const struct stat& standard_output, bool named_after_input, OutputTarget& target)
{
    switch (end) {
    case WalkEnd::reached:
        break;
    case WalkEnd::foreign_link:
    case WalkEnd::untrusted_folder_link:
    case WalkEnd::shared_link:
        switch (output_link_refusal(end, walked)) {
        case LinkRefusal::sticky_foreign_link:
            return OutputCheck::foreign_link;
        case LinkRefusal::untrusted_link:
            return OutputCheck::untrusted_link;
        case LinkRefusal::untrusted_folder_link:
            return OutputCheck::untrusted_folder_link;
        case LinkRefusal::shared_folder_link:
            return OutputCheck::shared_folder_link;
        }
        return OutputCheck::untrusted_link;
    case WalkEnd::magic_link:
        if (walked.replaced_link) {
            return OutputCheck::replaced_link;
        }
        if (walked.found && is_input(walked.status, input)) {
            return OutputCheck::is_input;
        }
        if (walked.found && is_standard_output(walked.status, standard_output)) {
            return OutputCheck::is_standard_output;
        }
        return named_after_input ? OutputCheck::misleading_link : take_own_stream(path, walked, target);
    case WalkEnd::failed:
        target.error = static_cast<SystemError>(walked.error);
        return OutputCheck::uncheckable;
    }
    return OutputCheck::usable;
}

// Holds the regular file found at the target's name open, so that its identity, its beginning
// and its attributes all come from the one file that is later replaced; `status` becomes the
// file opened. `replaced` tells that it was no longer there when it was opened.
OutputCheck hold_found_file(const WalkedPath& walked, OutputTarget& target, struct stat& status, bool& replaced)
{
    const int existing = retrying_openat(walked.folder, target.name.c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    replaced = existing < 0 ? errno == ENOENT
                            : fstat(existing, &status) != 0 || !S_ISREG(status.st_mode) ||
                                  !same_file(status, walked.status);
    if (existing < 0 || replaced) {
        target.error = static_cast<SystemError>(existing < 0 ? errno : EAGAIN);
        if (existing >= 0) {
            close(existing);
        }
        release_target(target);
        return OutputCheck::uncheckable;
    }
    target.existing = existing;
    return OutputCheck::usable;
}

// The refusals of the file held at the target's name: the input, what the standard output
// writes to, another user's file that the input's owner could not fill either, and a regular
// file that is no WAVE file.
OutputCheck judge_held_target(const struct stat& status, const InputFile& input, const struct stat& standard_output,
                              OutputTarget& target)
{
    if (is_input(status, input)) {
        return OutputCheck::is_input;
    }
    if (is_standard_output(status, standard_output)) {
        return OutputCheck::is_standard_output;
    }
    if (S_ISREG(status.st_mode) &&
        !may_fill_file_of(static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(caller()), input.owner)) {
        return OutputCheck::foreign_output;
    }
    if (target.existing >= 0) {
        // A file that another worker of the batch writes in place gets its tag last: its
        // beginning is looked at once that worker is done.
        wait_while_batch_writes_in_place(target.device, target.index);
        int error = 0;
        if (!begins_replaceably(static_cast<int>(target.existing), error)) {
            target.error = static_cast<SystemError>(error);
            return error == 0 ? OutputCheck::not_a_wave : OutputCheck::uncheckable;
        }
    }
    return OutputCheck::usable;
}

// Walks link by link to the folder and the name that will be written, and holds the folder so
// that nothing swapped in later can redirect the run. `replaced` tells that the file found at the
// name was no longer there when it was opened.
OutputCheck walk_to_output(const Path& path, const std::string& walked_path, const WalkStart* start,
                           const InputFile& input, const struct stat& standard_output, bool named_after_input,
                           OutputTarget& target, bool& replaced)
{
    target = OutputTarget{};
    replaced = false;
    WalkedPath walked;
    if (const WalkEnd end = walk_path(walked_path, walked, start, true); end != WalkEnd::reached) {
        return judge_unreached(end, path, walked, input, standard_output, named_after_input, target);
    }
    target.name = walked.name;
    target.permissions = input.permissions;
    target.input_group = input.group;
    if (!walked.found) {
        if (walked.through_link) {
            release_walk(walked);
            return OutputCheck::dangling_link; // as cp, nothing is created where a link points
        }
        target.directory = walked.folder;
        target.kind = OutputKind::absent;
        return OutputCheck::usable;
    }
    if (const OutputCheck refused = judge_found(walked, input, named_after_input); refused != OutputCheck::usable) {
        release_walk(walked);
        target.error = EISDIR;
        return refused;
    }
    target.directory = walked.folder;
    struct stat status = walked.status;
    target.holds_data = S_ISREG(status.st_mode) && status.st_size > 0;
    target.length = static_cast<std::uint64_t>(status.st_size);
    target.modified = modified_time_of(status);
    if (S_ISREG(status.st_mode)) {
        if (const OutputCheck held = hold_found_file(walked, target, status, replaced); held != OutputCheck::usable) {
            return held;
        }
    }
    target.device = static_cast<std::uint64_t>(status.st_dev);
    target.index = static_cast<std::uint64_t>(status.st_ino);
    if (const OutputCheck refused = judge_held_target(status, input, standard_output, target);
        refused != OutputCheck::usable) {
        release_target(target);
        return refused;
    }
    target.kind = S_ISREG(status.st_mode) ? OutputKind::regular_file : OutputKind::other;
    return OutputCheck::usable;
}

// What the standard output is: its kind and identity, which do not change within a run (nothing
// puts another file at descriptor 1), so looked at once and not for every file of a batch. A
// look that failed is not kept: the next file looks again.
bool look_at_standard_output(struct stat& status)
{
    static std::mutex guard;
    static bool known = false;
    static struct stat seen {};
    const std::lock_guard<std::mutex> held(guard);
    if (!known) {
        if (fstat(STDOUT_FILENO, &seen) != 0) {
            return false;
        }
        known = true;
    }
    status = seen;
    return true;
}

} // namespace

bool begins_replaceably(int descriptor, int& error)
{
    std::uint8_t head[wav_signature_size];
    const ssize_t got = read_beginning(descriptor, head, sizeof head);
    if (got < 0) {
        error = errno;
        return false;
    }
    error = 0;
    return may_replace_file_beginning(head, static_cast<std::size_t>(got));
}

OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target, const OutputFolder* folder,
                         bool named_after_input)
{
    target = OutputTarget{};
    checked_input = {input.device, input.index};
    struct stat standard_output {};
    if (!look_at_standard_output(standard_output)) {
        target.error = static_cast<SystemError>(errno);
        return OutputCheck::uncheckable;
    }
    // The report would be appended to the input (sm2wav s.raw s.wav >> s.raw).
    if (S_ISREG(standard_output.st_mode) && is_input(standard_output, input)) {
        return OutputCheck::report_into_input;
    }
    // An output of a batch's held folder is reached from that folder, never by its path again.
    std::string walked_path = path.native;
    WalkStart start;
    const bool within = folder != nullptr && output_within(*folder, path.native, walked_path, start);
    // Through the whole path first, as the kernel resolves it: some links (those under
    // /proc/self/fd) lead to pipes and deleted files that no name reaches.
    struct stat through {};
    if (fstatat(within ? start.folder : AT_FDCWD, walked_path.c_str(), &through, 0) == 0) {
        if (is_input(through, input)) {
            return OutputCheck::is_input;
        }
        if (is_standard_output(through, standard_output)) {
            return OutputCheck::is_standard_output;
        }
    }

    // Then along the path itself. Another run may rename its finished output over the name
    // between the walk and the open; the walk is then made afresh.
    for (int walks = 1;; ++walks) {
        bool replaced = false;
        const OutputCheck check = walk_to_output(path, walked_path, within ? &start : nullptr, input, standard_output,
                                                 named_after_input, target, replaced);
        if (!replaced || walks == looks_at_a_renamed_name) {
            return check;
        }
    }
}

void release_output_target(OutputTarget& target)
{
    release_target(target);
}

bool standard_output_is_among(std::size_t count, const std::function<Path(std::size_t)>& input_at,
                              std::size_t& which)
{
    struct stat standard_output {};
    if (!look_at_standard_output(standard_output) || !S_ISREG(standard_output.st_mode)) {
        return false; // a pipe, a terminal, the null device: nothing that an input could be
    }
    for (which = 0; which < count; ++which) {
        struct stat status {};
        if (stat(input_at(which).native.c_str(), &status) == 0 && same_file(status, standard_output)) {
            return true;
        }
    }
    return false;
}
