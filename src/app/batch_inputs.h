// The inputs of a batch once the folders among them are walked: each argument in its place,
// or in place of a folder, the files of its tree. A tree of a hundred thousand files is held as
// file_tree.h holds it, each name once; a path is made only when its input is converted or
// reported.
#pragma once

#include "os/os.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class InputSource : std::uint8_t {
    argument,      // `index` in BatchInputs::arguments
    tree_file,     // `index` in tree.files
    folder_failed, // `index` in BatchInputs::failed_folders: a folder given that gave no input
};

struct InputItem {
    std::uint32_t index = 0;
    InputSource source = InputSource::argument;
};

// Inputs that follow one another from one source: the arguments between two folders, or the
// files of one tree. A hundred thousand files of one folder given are one run.
struct InputRun {
    std::size_t first = 0;   // the run's first input
    std::uint32_t index = 0; // its index in its source; the next inputs take the next indices
    InputSource source = InputSource::argument;
};

// A folder given that gave nothing to convert, and why.
struct FailedFolder {
    std::uint32_t argument = 0;
    InputOpening opening = InputOpening::opened; // `opened`: it holds no file that the walk takes
    SystemError error = 0;
};

struct BatchInputs {
    std::vector<const NativeChar*> arguments; // in the order given, patterns expanded
    Tree tree;
    std::vector<InputRun> runs; // empty when no folder was given: then the arguments, in order
    std::size_t count = 0;      // the inputs, once the folders are walked
    std::vector<FailedFolder> failed_folders;
    NativeString name_pattern; // --name: empty for names ending in .raw
    const OutputFolder* output_folder = nullptr; // held since the run began; null: each output beside its input
};

// Reads the list of inputs at `list` (--files-from; "-": the standard input) and appends a
// pointer to each of its names, held in `names`, to `arguments`, as if each had been given as
// one. On failure, returns the message that refuses the run, and `arguments` is as it was.
std::string read_listed_inputs(const Path& list, bool nul_separated, NativeString& names,
                               std::vector<const NativeChar*>& arguments);

// Replaces every folder among the arguments by the files of its tree. The output folder, if it
// lies inside a tree, is not walked.
void walk_input_folders(BatchInputs& inputs);

// How many inputs there are.
std::size_t input_count(const BatchInputs& inputs);

// Whether input `item` is an argument given as it is (not a folder), and which.
bool given_argument(const BatchInputs& inputs, std::size_t item, std::size_t& argument);

// The path of input `item`, as it is converted and shown.
Path input_path(const BatchInputs& inputs, std::size_t item);

// Returns the path in `folder` of the file that `default_output_path(input)` names: the same
// name, the input's folders dropped.
Path output_path_in(const Path& folder, const Path& input);

// The path of input `item`'s output: beside it, or in the output folder, where a tree's files
// keep the folders below the folder given.
Path output_path(const BatchInputs& inputs, std::size_t item);

// Why input `item` cannot be converted at all, as the message that says so; empty where it can be.
std::string input_refusal(const BatchInputs& inputs, std::size_t item);

// Where `path`, an output's path, leads: the identity of the folder that holds it, or would
// hold it, and its name there, compared as the file system compares names. False when the
// folder cannot be looked at.
bool output_place(const Path& path, std::uint64_t& device, std::uint64_t& index, NativeString& name);

// Why input `item` is passed over rather than converted, as the message that says so, with the
// reason that --json gives: a link met in a folder, which is never followed, or the output
// folder inside a tree, which is never walked. Empty for any other input.
std::string passed_over_input(const BatchInputs& inputs, std::size_t item, const char*& reason);

// Where the output of a tree's file lands, learnt from the folders that the walk held rather
// than by path: the identity of its folder (the output folder, when mirrored) and its name
// below it. False for an input given by name.
bool walked_output_place(const BatchInputs& inputs, std::size_t item, std::uint64_t& device, std::uint64_t& index,
                         NativeString& name);

// Walks to the output folder at `path` and holds it, as open_output_folder does; where it is
// not there, first makes it and the folders above it that are missing, as the mirrored folders
// are made: from the nearest folder above that is there, reached by the same walk and trusted
// by the same rules, one folder from the one made before it, with the caller's default
// permissions.
OutputFolderOpening open_or_make_output_folder(const Path& path, OutputFolder& folder, SystemError& error);

// Where a worker converts input `item` from: a tree's file is opened in its folder, reached
// again through the folders that the walk read, and its output reached from that folder or,
// with --output-dir, from the mirrored folder made for it; an input given by name from its path.
struct InputPlace {
    const OutputFolder* input_folder = nullptr;  // a tree's file: the folder it is opened in
    NativeString input_name;                     // its name there
    const OutputFolder* output_folder = nullptr; // what the output path is reached from, where held
};

// What a worker holds for the tree's files it converts: the folder of the last one, and with
// --output-dir the mirrored folder its output went in, which the next input mostly shares.
// Each worker has its own, on its own stack (no thread_local: a thread's destructors of those
// run too late on some C runtimes).
struct WorkerFolders {
    const BatchInputs* inputs = nullptr;
    TreeFolderReach input;
    std::uint32_t input_folder = no_parent;
    OutputFolder output;
    std::uint32_t output_for = no_parent;

    WorkerFolders() = default;
    WorkerFolders(const WorkerFolders&) = delete;
    WorkerFolders& operator=(const WorkerFolders&) = delete;
    ~WorkerFolders();
};

// Fills `place` for input `item`, reached from the folders that `held` holds, making the
// folders that its output lands in when a tree is mirrored; on failure, returns the message
// that refuses the input.
std::string reach_input(const BatchInputs& inputs, std::size_t item, WorkerFolders& held, InputPlace& place);
