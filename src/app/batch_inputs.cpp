#include "app/batch_inputs.h"

#include "core/messages.h"
#include "os/os.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr const TreeTexts& messages = tree_texts;

Path path_of(const NativeString& native)
{
    return argument_path(native.c_str());
}

InputItem item_at(const BatchInputs& inputs, std::size_t item)
{
    if (inputs.runs.empty()) {
        return {static_cast<std::uint32_t>(item), InputSource::argument};
    }
    const auto run = std::prev(std::upper_bound(inputs.runs.begin(), inputs.runs.end(), item,
                                                [](std::size_t at, const InputRun& one) { return at < one.first; }));
    return {static_cast<std::uint32_t>(run->index + (item - run->first)), run->source};
}

// Adds `count` inputs from `source`, starting at its `index`, after those already there.
void add_inputs(std::vector<InputRun>& runs, std::size_t& total, InputSource source, std::size_t index,
                std::size_t count)
{
    if (count == 0) {
        return;
    }
    const bool continues = !runs.empty() && runs.back().source == source &&
                           runs.back().index + (total - runs.back().first) == index;
    if (!continues) {
        runs.push_back({total, static_cast<std::uint32_t>(index), source});
    }
    total += count;
}

// The output folder, whose identity keeps the walk out of it and keys the mirrored outputs.
struct OutputFolderIdentity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
};

OutputFolderIdentity output_folder_identity(const BatchInputs& inputs)
{
    OutputFolderIdentity identity;
    if (inputs.output_folder != nullptr) {
        identity.known = folder_identity(inputs.output_folder->path, identity.device, identity.index);
    }
    return identity;
}

} // namespace

void walk_input_folders(BatchInputs& inputs)
{
    // Learnt once, before any folder is read: an output folder made inside a tree later is
    // still never walked, since every tree is walked before the first output is made.
    const OutputFolderIdentity output_folder = output_folder_identity(inputs);
    TreeWalkRules rules;
    rules.name_pattern = inputs.name_pattern;
    rules.skips_folder = output_folder.known;
    rules.skipped_device = output_folder.device;
    rules.skipped_index = output_folder.index;

    std::vector<InputRun> runs;
    std::size_t total = 0;
    bool any_folder = false;
    for (std::size_t argument = 0; argument < inputs.arguments.size(); ++argument) {
        const Path path = argument_path(inputs.arguments[argument]);
        if (path.native.empty() || !is_input_folder(path)) {
            add_inputs(runs, total, InputSource::argument, argument, 1);
            continue;
        }
        any_folder = true;
        const std::size_t files_before = inputs.tree.files.size();
        SystemError error = 0;
        const InputOpening opening = walk_tree(path, rules, inputs.tree, error);
        add_inputs(runs, total, InputSource::tree_file, files_before, inputs.tree.files.size() - files_before);
        if (opening != InputOpening::opened || inputs.tree.files.size() == files_before) {
            add_inputs(runs, total, InputSource::folder_failed, inputs.failed_folders.size(), 1);
            inputs.failed_folders.push_back({static_cast<std::uint32_t>(argument), opening, error});
        }
    }
    inputs.count = total;
    if (any_folder) {
        inputs.runs.swap(runs);
    }
}

std::size_t input_count(const BatchInputs& inputs)
{
    return inputs.runs.empty() ? inputs.arguments.size() : inputs.count;
}

bool given_argument(const BatchInputs& inputs, std::size_t item, std::size_t& argument)
{
    const InputItem at = item_at(inputs, item);
    argument = at.index;
    return at.source == InputSource::argument;
}

Path input_path(const BatchInputs& inputs, std::size_t item)
{
    const InputItem at = item_at(inputs, item);
    switch (at.source) {
    case InputSource::argument:
        break;
    case InputSource::tree_file: {
        const TreeFile& file = inputs.tree.files[at.index];
        if (kind_of(file) == TreeEntryKind::unreadable_folder) {
            return path_of(tree_folder_path<NativeChar>(inputs.tree, folder_of(file), path_separators(), path_separator()));
        }
        return path_of(tree_file_path<NativeChar>(inputs.tree, file, path_separators(), path_separator()));
    }
    case InputSource::folder_failed:
        return argument_path(inputs.arguments[inputs.failed_folders[at.index].argument]);
    }
    return argument_path(inputs.arguments[at.index]);
}

Path output_path_in(const Path& folder, const Path& input)
{
    return path_of(wav_path_in<NativeChar>(folder.native, input.native, path_separators(), path_separator()));
}

Path output_path(const BatchInputs& inputs, std::size_t item)
{
    const InputItem at = item_at(inputs, item);
    if (at.source == InputSource::tree_file && inputs.output_folder != nullptr) {
        return path_of(tree_mirror_path<NativeChar>(inputs.tree, inputs.tree.files[at.index], inputs.output_folder->path.native,
                                        path_separators(), path_separator()));
    }
    // Files given by name land flat in the output folder, as they always have.
    const Path input = input_path(inputs, item);
    return inputs.output_folder != nullptr ? output_path_in(inputs.output_folder->path, input) : default_output_path(input);
}

std::string input_refusal(const BatchInputs& inputs, std::size_t item)
{
    const InputItem at = item_at(inputs, item);
    if (at.source == InputSource::argument) {
        return {};
    }
    const std::string shown = input_path(inputs, item).shown;
    if (at.source == InputSource::folder_failed) {
        const FailedFolder& folder = inputs.failed_folders[at.index];
        switch (folder.opening) {
        case InputOpening::opened:
            break;
        case InputOpening::foreign_link:
            return format_message(messages.foreign_link_to_folder, {shown});
        default:
            return format_message(messages.unreadable_folder, {shown, describe_error(folder.error)});
        }
        if (inputs.name_pattern.empty()) {
            return format_message(messages.no_raw_file, {shown});
        }
        return format_message(messages.no_matching_file, {shown, path_of(inputs.name_pattern).shown});
    }
    const TreeFile& file = inputs.tree.files[at.index];
    switch (kind_of(file)) {
    case TreeEntryKind::file:
        return {};
    case TreeEntryKind::foreign_link:
        return format_message(messages.foreign_link_in_tree, {shown});
    case TreeEntryKind::unreadable_folder:
        return format_message(messages.unreadable_folder, {shown, describe_error(file.name)});
    }
    return {};
}

bool walked_output_place(const BatchInputs& inputs, std::size_t item, std::uint64_t& device, std::uint64_t& index,
                         NativeString& name)
{
    const InputItem at = item_at(inputs, item);
    if (at.source != InputSource::tree_file) {
        return false;
    }
    const TreeFile& file = inputs.tree.files[at.index];
    if (inputs.output_folder == nullptr) {
        const TreeFolder& folder = inputs.tree.folders[folder_of(file)];
        device = folder.device;
        index = folder.index;
        name = name_as_compared(wav_path_beside<NativeChar>(tree_name(inputs.tree, file.name), {}));
        return true;
    }
    // Mirrored outputs: the output folder and the path below it, which the run makes.
    thread_local const BatchInputs* learnt_for = nullptr;
    thread_local OutputFolderIdentity output_folder;
    if (learnt_for != &inputs) {
        output_folder = output_folder_identity(inputs);
        learnt_for = &inputs;
    }
    if (!output_folder.known) {
        return false;
    }
    device = output_folder.device;
    index = output_folder.index;
    name = name_as_compared(tree_mirror_path<NativeChar>(inputs.tree, file, {}, path_separators(), path_separator()));
    return true;
}

std::string prepare_output_folders(const BatchInputs& inputs, std::size_t item)
{
    const InputItem at = item_at(inputs, item);
    if (at.source != InputSource::tree_file || inputs.output_folder == nullptr) {
        return {};
    }
    const std::uint32_t folder = folder_of(inputs.tree.files[at.index]);
    // The files of one folder come one after another: its folders are made once for each worker.
    thread_local const BatchInputs* made_for = nullptr;
    thread_local std::uint32_t made_folder = no_parent;
    if (made_for == &inputs && made_folder == folder) {
        return {};
    }
    const NativeString relative = tree_relative_folder<NativeChar>(inputs.tree, folder, path_separator());
    SystemError error = 0;
    if (!relative.empty() && !make_output_folders(*inputs.output_folder, relative, error)) {
        made_for = nullptr;
        return format_message(messages.folder_not_made, {output_path(inputs, item).shown, describe_error(error)});
    }
    made_for = &inputs;
    made_folder = folder;
    return {};
}
