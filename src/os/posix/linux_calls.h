// The Linux-only calls of the output (an unnamed new file, extended attributes, folder flags,
// space reservation, a rename that refuses to replace, a name held by a handle that opens
// nothing), each with the portable stand-in that SM2WAV_LINUX_CALLS off builds, so that the
// output files read the same on every POSIX system.
#pragma once

#include "os/os.h"

#include <cstdint>

#include <sys/types.h>

// Whether the folder takes new names but never lets one go (append-only) or takes nothing
// (immutable); a new file then could never be put in place of the target. Unknown counts as no.
bool folder_keeps_its_names(int folder);

// Opens a new file with no name in `folder`, which a kill leaves nowhere; -1 where the file
// system cannot make one or the file could not be given a name later.
int open_unnamed(int folder, mode_t mode, int& error);

// Gives the unnamed file at `descriptor` the name `name` in `folder`; fails if the name is taken.
bool name_unnamed(int descriptor, int folder, const char* name);

// Copies every extended attribute of `from` to `to`, the access ACL among them, and takes away
// an access ACL that `to` inherited from its folder where `from` had none: the new file must not
// let anyone in whom the earlier one kept out.
bool carry_extended_attributes(int from, int to, int& error);

// Reserves `length` bytes for the file, so that a full disk is found before anything is
// written, and the file system can lay the output out in large extents. KEEP_SIZE leaves the
// length to the writes. 0, or why the space could not be reserved; a file system that cannot
// reserve gives 0 as well.
int reserve_space(int descriptor, std::uint64_t length);

// Renames `from` to `to` in `folder` only where nothing has that name: 0, or why not. EINVAL,
// ENOSYS or EOPNOTSUPP: the system or the file system has no such rename.
int rename_without_replacing(int folder, const char* from, const char* to);

// Opens the FIFO or device that the target names, through a handle on the name that opens
// nothing, once that handle is seen to hold the checked file: nothing swapped in at the name is
// ever opened, nor waited on. A FIFO is opened waiting for its reader, a device without
// waiting. false where the system has no such handle (or no /proc), and the name is to be opened
// as elsewhere; true otherwise, with `descriptor` the one opened, or -1 with errno telling why,
// or with `changed` telling that the name holds another file.
bool open_through_held_name(const OutputTarget& target, int& descriptor, bool& changed);
