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

// Where the output of a tree's file lands, learnt from the folders that the walk held rather
// than by path: the identity of its folder (the output folder, when mirrored) and its name
// below it. False for an input given by name.
bool walked_output_place(const BatchInputs& inputs, std::size_t item, std::uint64_t& device, std::uint64_t& index,
                         NativeString& name);

// Makes the folders that input `item`'s output lands in when a tree is mirrored; on failure,
// returns the message that refuses the input. Each worker remembers the last folder it made.
std::string prepare_output_folders(const BatchInputs& inputs, std::size_t item);
