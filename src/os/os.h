// The operating system's side of a run: the argument vector, the standard streams, signals and
// every file operation. One interface for every platform: os/posix/ and os/win32/ implement it,
// one file per job, over what os/common.cpp does alike for both, and the build picks one.
#pragma once

#include "core/trust.h"
#include "core/text.h"
#include "core/file_tree.h"
#include "core/file_time.h"
#include "core/size_report.h"
#include "core/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Returns the system's description of `error` in English, without a final period.
std::string describe_error(SystemError error);

// Whether `error` says that the process or the system ran out of descriptors, handles or
// memory, which is no fault of the file at hand.
bool is_lack_of_resources(SystemError error);

// The system's error for memory that ran out (ENOMEM, ERROR_NOT_ENOUGH_MEMORY).
SystemError out_of_memory_error();

// Ends the run at once, on whichever thread found that memory ran out: erases a progress line,
// writes `size` bytes of `message` to standard error, removes or empties every output still
// unfinished as an interruption does, and exits with `status`. Allocates nothing.
[[noreturn]] void end_run_without_memory(const char* message, std::size_t size, int status);

// Makes the process safe to run before any file is opened: descriptors 0, 1 and 2 are open
// (on the null device where they were closed, so no file can take one of them), the standard
// output is binary, a vanished reader or a file-size limit is a failed write rather than a
// killing signal, and an interruption removes the unfinished output before the process ends.
// False if the standard descriptors could not be made safe.
bool prepare_process();

// The encoding that names are shown in (see text.h), learnt once. Called first before
// any worker starts: learning it may set the locale, which no other thread may be using then.
NameEncoding name_encoding();

// The usage text's last line: where the full manual is on this platform.
const char* manual_reference();

// Returns the path beside `input` that a run without an output path writes to.
Path default_output_path(const Path& input);

// What the standard output is connected to, which decides how the size report is shown.
StandardOutput standard_output_kind();

// Whether standard error is a terminal (on Windows, a console), where a person reads the
// messages: they then end with their reason and a line break, and a long run shows progress.
bool standard_error_is_terminal();

// Why the last write to the standard output, just now, failed.
SystemError standard_output_error();

// Writes UTF-8 `text` to the console that the standard output is (Windows); false if any of
// it could not be written. Never called where `standard_output_kind` gives no console.
// Allocates nothing.
bool write_to_console(std::string_view text);

// An input opened for reading, with what was learnt about it when it was opened.
struct InputFile {
    std::intptr_t handle = -1;
    std::uint64_t length = 0; // measured once, when it was opened
    std::uint64_t device = 0; // with `index`, tells this file from every other one
    std::uint64_t index = 0;
    SystemError error = 0; // why opening or the last read failed; 0 where the input merely ended
    bool streamed = false; // a pipe, a FIFO, a character device: read to its end, `length` unknown
    bool awaiting_writer = false; // POSIX: a FIFO whose first read waits for a writer to come
    std::uint64_t start = 0;      // where the samples begin: standard input may stand past a file's start
    std::uint32_t permissions = 0666; // its permission bits, the most that a new output gets
    std::uint32_t owner = UINT32_MAX; // POSIX: its owner and group, whose files and group may get its samples;
    std::uint32_t group = UINT32_MAX; // unknown (Windows) is nobody's
    FileTimes times;   // a file's (not a stream's), as learnt when it was opened, before any read
    FileTime changed;  // POSIX: its status change, when it was opened; a change later means it was changed
    std::intptr_t folder = -1; // POSIX: the folder that it was found in, held open while it is
    NativeString name;         // its name there (Windows: the whole path), for --rm
};

// Opens `path` for reading and measures it, without waiting for a writer on a FIFO and
// without reading any data. On anything but `opened`, nothing is left open.
InputOpening open_input(const Path& path, InputFile& input);

// Reads exactly `count` bytes into `into`; false if the input ends first or a read fails.
bool read_input(InputFile& input, std::uint8_t* into, std::size_t count);

// Reads the first `count` bytes of the input into `into`, whatever has been read so far, and
// leaves the position of `read_input` where it was; false if the input has fewer or a read fails.
bool read_input_beginning(InputFile& input, std::uint8_t* into, std::size_t count);

// Reads exactly `count` bytes from `offset` past the input's start, leaving the position of
// `read_input` where it was; false if the input has fewer or a read fails.
bool read_input_at(InputFile& input, std::uint64_t offset, std::uint8_t* into, std::size_t count);

// Closes the input; reading is over by then, so nothing depends on how the close went.
void close_input(InputFile& input);

// Takes the standard input as the input: measured like a named file when it is one, streamed
// when it is a pipe or a device, refused when it is a terminal. Closing it closes nothing.
InputOpening open_standard_input(InputFile& input);

// Whether `input`, opened by name, is the file that standard input reads (/dev/stdin and the
// like), which gives no name to make an output name from.
bool is_standard_input(const InputFile& input);

// Reads into `into` until `count` bytes are there or the input ends; `got` says how many came.
// False if a read failed.
bool read_input_up_to(InputFile& input, std::uint8_t* into, std::size_t count, std::size_t& got);

enum class OutputKind {
    absent,       // nothing there yet: a new file is made and named
    regular_file, // replaced by a new file once that is complete, or written in place
    other,        // a device, a FIFO, a terminal: written directly, as before
};

// What a run will write to, learnt once from the output path before anything is created, and
// held until the run ends: every later step reaches the same folder and the same file.
struct OutputTarget {
    OutputKind kind = OutputKind::absent;
    std::intptr_t directory = -1; // POSIX: the folder that holds `name`, held open
    std::intptr_t existing = -1;  // the earlier regular file, held open for reading
    NativeString name;            // POSIX: the last component, in `directory`; Windows: the whole path
    std::uint64_t device = 0;     // with `index`, the identity of what is at `name`
    std::uint64_t index = 0;
    std::uint32_t permissions = 0666; // the most that a new file gets: its input's
    std::uint32_t input_group = UINT32_MAX; // POSIX: the only group that a new file's group bits may let in
    bool holds_data = false; // an earlier regular file that is not empty
    SystemError error = 0; // why the path could not be checked
    bool keep_existing = false; // --no-clobber: a file that appears at the name before the commit is kept
    std::uint64_t length = 0;     // an earlier regular file's length and modification time (--update)
    FileTime modified;
};

struct OutputFolder;

// Examines the output path against the opened input and the standard output. Creates and
// changes nothing. On `usable`, `target` holds what create_output takes over; on anything
// else, nothing is left open. Given `folder`, a path that output_path_in made in it is reached
// from the folder held, with the trust it was reached with, not by its path again.
// `named_after_input`: the path was made from the input's name (--each, or no OUTPUT given),
// so only a regular file, or nothing, may be there.
OutputCheck check_output(const Path& path, const InputFile& input, OutputTarget& target,
                         const OutputFolder* folder = nullptr, bool named_after_input = false);

// Reads the first `count` bytes of the earlier regular file that `target` holds; false if it has
// fewer or they could not be read.
bool read_existing_output(const OutputTarget& target, std::uint8_t* into, std::size_t count);

// Lets go of what `check_output` holds for a target that is not written after all.
void release_output_target(OutputTarget& target);

// The output being written: a new file in the target's folder, put in its place when complete;
// or, where no new file can be put there (a device, a FIFO, a folder that takes no new file),
// the target itself.
struct OutputFile {
    std::intptr_t handle = -1;
    OutputTarget target;
    NativeString new_name;   // a named new file in the target's folder (Windows: its whole path); empty when it has none
    bool in_place = false;   // the target itself is written; emptied if the run fails
    std::uint64_t written = 0;
    std::array<std::uint8_t, 4> held_back{}; // an in-place output's first bytes, written last
    SystemError error = 0;   // why the last failed step failed
    std::uint64_t origin = 0; // where the output begins in its file: the standard output's place when the run began
    bool keeps_times = false; // the file gets `times` at its commit, before it is put in place
    FileTimes times;
    bool durable = false; // the commit writes the file and the name that holds it to the device (--rm:
                          // the input goes next); false after a `done` commit whose name may not be there yet
};

// Creates the file that receives `length` bytes for `target`, which it takes over, reserving
// the space where the file system can.
OutputStep create_output(OutputTarget& target, std::uint64_t length, OutputFile& output);

// Writes all `count` bytes at `bytes`; false if any of them could not be written (`error` says why).
bool write_output(OutputFile& output, const std::uint8_t* bytes, std::size_t count);

// Gives the output the earlier file's permissions and ownership, closes it and puts it in
// place of the target; on anything but `done`, the output is discarded. Once it is `done`,
// an interruption no longer ends the run.
OutputStep commit_output(OutputFile& output);

// Writes what the output holds through to the device and lets the system forget its cached
// pages where it can, so that a read back reads what the device holds; false if the device
// would not take it (`error` says why). Only for an output that `read_output_back` reads.
bool sync_output(OutputFile& output);

enum class InputRemoval {
    removed,
    changed, // the input is not as it was read (its size, times or identity), or its name now
             // leads to another file: it was left as it is
    failed,  // the system refused; `error` says why
};

// Removes the input, still open, by its name in the folder where it was found, once it is as it
// was when it was opened and the name still leads to it. Never called for a stream.
InputRemoval remove_input(InputFile& input, SystemError& error);

// Closes the output and removes what was written, so that the target is as it was before the
// run: the earlier file, or nothing. A target written in place is emptied.
void discard_output(OutputFile& output);

// Takes the standard output as the output, switched to binary where that matters. It is
// written directly and never closed, committed or discarded.
StandardOutputOpening open_standard_output(const InputFile& input, OutputFile& output);

// Whether bytes already written can be written again in place: a new file, a file written in
// place, or a standard output that is a regular file not appending every write at its end.
bool output_is_rewritable(const OutputFile& output);

// Writes `count` bytes at `offset` from the output's origin, leaving the current position as
// it is; false if any of them could not be written (`error` says why). Of an output written in
// place, the bytes held back until the commit are kept for it instead.
bool rewrite_output(OutputFile& output, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);

// Reads `count` bytes that this run wrote at `offset` from the start of an output it created (a
// new file or one written in place; never the standard output), past the bytes held back,
// leaving the current position as it is; false if they could not all be read (`error` says why).
bool read_output_back(OutputFile& output, std::uint64_t offset, std::uint8_t* into, std::size_t count);

// What the standard error is connected to, for a size report that goes there.
StandardOutput standard_error_kind();

// Many inputs in one run (sm2wav --each): the platform's side of the worker threads.

// Returns the number of processors this process may run on, at least 1.
unsigned available_processors();

// Returns `argument`, as the platform's entry point received it, as a Path.
Path argument_path(const NativeChar* argument);

// Returns `path` in UTF-8, as `write_to_console` takes text.
std::string console_text(const Path& path);

// Whether `argument` holds a pattern that the tool expands itself (Windows: * or ?).
bool is_file_pattern(const Path& argument);

// Appends the files that `pattern` matches to `matches`, in ordinal order of their names;
// false when it matches none.
bool expand_file_pattern(const Path& pattern, std::vector<NativeString>& matches);

// The folder that every output of a batch goes into (--output-dir): walked once when the run
// starts, by the rules of an output's path, and held until the run ends.
struct OutputFolder {
    Path path;
    std::intptr_t handle = -1; // the folder, held open (Windows: a made or a tree folder; the output folder is not)
    WalkTrust trust;           // POSIX: whom the walk to it trusted there (trust.h)
};

// Walks to `path` and holds the folder there, as the folder that every output of the batch is
// reached from.
OutputFolderOpening open_output_folder(const Path& path, OutputFolder& folder, SystemError& error);
// Whether `path` is a regular file, and its length in `length` when it is; for the progress
// line of a run of many files, which counts the bytes it knows of.
bool measure_regular_file(const Path& path, std::uint64_t& length);

// Whether the standard output is a file that one of `count` inputs (`input_at` gives each) also reaches, into which the
// report lines would be appended; `which` then says the first such input.
bool standard_output_is_among(std::size_t count, const std::function<Path(std::size_t)>& input_at,
                              std::size_t& which);

// The identity of what `path` reaches, a file or a folder, links followed; false when it
// cannot be learnt.
bool identity_reached(const Path& path, std::uint64_t& device, std::uint64_t& index);

// `name`, a file's name (or a path below a folder) in the form in which two output names of one
// run are the same output: with case folded on every platform, since a card may be FAT whatever
// the host says (POSIX folds A-Z; Windows upper-cases as its file systems do).
NativeString name_as_compared(NativeString name);

// The batch's record of the outputs it has put in place (app/run_outputs.cpp keeps it), which
// the platform consults wherever it puts a file at a name, so that two inputs whose outputs
// meet only there (names that the file system takes as one, hard links to one file) collide
// rather than one replacing the other. Each call is made by the worker whose input's output it
// is. The platform reaches it only through os/batch_outputs.h, whose calls do nothing in a
// one-file run.
enum class RunOutput {
    none,    // not an output of this run: the usual rules decide
    earlier, // an earlier input's output: the calling worker's input collides and is refused
    later,   // a later input's output, put there first by another worker: the earlier input's
             // output takes the name, and the later input is the one that collides
};

struct BatchOutputs {
    // Held from the look at an output's name until its file is there and kept, so that two
    // workers never both find the name free. Every call below but the last two is made with
    // the names held.
    void (*hold_names)();
    void (*release_names)();
    // Whether the file `device`/`index`, now at an output's name, is an output of this batch,
    // and whose.
    RunOutput (*output_at)(std::uint64_t device, std::uint64_t index);
    // Claims the file `device`/`index`, which the worker is about to write in place: one file
    // is never written by two workers at once. Waits (letting the names go meanwhile) while a
    // later input's worker writes it; then tells whose output it is, as `output_at` does.
    // Unless that is `earlier`, the file is the worker's until `end_in_place_claim`.
    RunOutput (*claim_in_place)(std::uint64_t device, std::uint64_t index);
    // Keeps the file just put in place as the output of the worker's input.
    void (*keep)(std::uint64_t device, std::uint64_t index);
    // Ends the worker's claim of a file written in place, if it holds one, however the writing
    // went.
    void (*end_in_place_claim)();
    // Waits while another worker writes the file `device`/`index` in place: its beginning says
    // nothing until that worker is done (its tag goes in last).
    void (*wait_while_written_in_place)(std::uint64_t device, std::uint64_t index);
};

// Gives the platform the batch's record; called once, before the workers start. A one-file
// run never calls it.
void set_batch_outputs(const BatchOutputs* outputs);

// From now on an interruption stops the run instead of ending it: `interruption_received`
// gives it, reads fail, no further output is committed by `ignore`-ing it, and
// `wait_for_progress` returns. A second interruption ends the run at once, removing every
// unfinished output. Called once, before the workers start.
void begin_batch();

// Called first on each worker thread: its unfinished output is slot `number` (1 to
// max_batch_workers) of those that an interruption removes.
void become_worker(std::size_t number);

// The interruption that stopped the run, or 0.
int interruption_received();

// Wakes the thread in `wait_for_progress`.
void signal_progress();

// Returns once `signal_progress` was called or an interruption arrived since the last return,
// or after `milliseconds` (-1: no limit); now and then earlier.
void wait_for_progress(int milliseconds);

// Removes every unfinished output and ends the process as `interruption` ends a one-file run.
[[noreturn]] void end_interrupted(int interruption);

// Folders among the inputs of a batch: the platform's side of the walk (file_tree.h has its rules).

using Tree = BasicTree<NativeChar>;

// The characters that end a folder's name in a path, and the one that the walk writes.
std::basic_string_view<NativeChar> path_separators();
NativeChar path_separator();

// What a walk of a folder given to --each takes, and what it leaves alone.
struct TreeWalkRules {
    NativeString name_pattern;       // empty: names ending in .raw
    bool skips_folder = false;       // the output folder, which is never walked
    std::uint64_t skipped_device = 0;
    std::uint64_t skipped_index = 0;
};

// Whether `path` leads to a folder, which a batch converts whole.
bool is_input_folder(const Path& path);

// The identity of the folder at `path`; false when it cannot be learnt.
bool folder_identity(const Path& path, std::uint64_t& device, std::uint64_t& index);

// Adds the folder `root` to `tree`, then every file in it and below it that `rules` take, in the
// order of file_tree.h: by name within each folder, a folder's files before its subfolders.
// Links to folders are not followed; a folder that cannot be read becomes an entry of its own.
// On anything but `opened`, `root` could not be opened (`error` says why) and `tree` is as it was.
InputOpening walk_tree(const Path& root, const TreeWalkRules& rules, Tree& tree, SystemError& error);

// Reads the whole list of inputs that --files-from names at `path` ("-": the standard input)
// into `bytes`; false, with `error`, where it cannot be opened or read to its end.
bool read_input_list(const Path& path, std::string& bytes, SystemError& error);

// Whether `error` says that a file or folder, or a folder on its path, does not exist.
bool is_missing_file(SystemError error);

// Lets go of a folder that open_output_folder held.
void release_output_folder(OutputFolder& folder);

// Makes the folders of `relative` (names joined by path_separator()) below `folder`, each one
// from the folder made before it and never through a link, with the caller's default
// permissions; those that exist already are used, and the last is held in `made` (its path,
// its handle, the trust it was reached with), which the caller lets go of with
// release_held_folder. False when one cannot be made (`error`); `made` then holds nothing.
bool make_output_folders(const OutputFolder& folder, const NativeString& relative, OutputFolder& made,
                         SystemError& error);

// Lets go of a folder that make_output_folders or reach_tree_folder holds.
void release_held_folder(OutputFolder& folder);

// A folder of a tree reached again while its files are converted: from the folder given, one
// folder at a time through the folders that the walk read, each opened from the one next to it
// without following a link and checked to be the very folder the walk read; never by its path,
// which anyone who may write on the way could have changed meanwhile. Each worker holds one,
// and moves it from folder to folder.
struct TreeFolderReach {
    OutputFolder held;                         // the folder reached: its path as shown, its handle, its trust
    std::vector<std::uint32_t> chain;          // POSIX: the folders from the one given down to it
    std::vector<WalkTrust> trust;              // POSIX: whom the walk trusts in each of them
    std::vector<FolderFacts> facts;            // POSIX: their permission bits and owners
};

enum class TreeReach {
    reached,
    changed, // a folder on the way is no longer the folder that the walk read
    failed,  // one could not be opened; `error` says why
};

// Moves `reach` to `folder` of `tree`.
TreeReach reach_tree_folder(const Tree& tree, std::uint32_t folder, TreeFolderReach& reach, SystemError& error);

// Opens the file `name` in the folder held at `folder` as open_input opens a path: a regular
// file only, never through a link, by the rules of INPUT for its folder's trust. With
// `for_removal` (--rm), the input keeps a hold of that folder of its own to be removed from.
InputOpening open_input_in(const OutputFolder& folder, const NativeString& name, bool for_removal, InputFile& input);
