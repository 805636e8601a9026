/*
 * Turns the arguments of a batch into one numbered list of inputs and answers, for an item's
 * number, where it is read from, where its output goes and why it is refused. The list is held as
 * runs, stretches of consecutive items from one source, which walk_input_folders builds and
 * item_at looks up. The walk has to come before the lookups, since until then a folder counts as
 * one plain argument. The lookups take the shared BatchInputs as const; what a converting thread
 * holds open between inputs is kept apart, in the WorkerFolders it passes to reach_input.
 */
#include "app/batch_inputs.h"

#include "core/messages.h"
#include "os/os.h"
#include "core/file_list.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

constexpr const TreeTexts& messages = tree_texts;

Path path_of(const NativeString& native)
{
    return argument_path(native.c_str());
}

// Finds the run that holds the item: the last one whose `first` is not above it. With runs
// starting at 0, 2 and 5, item 3 belongs to the second, and if that run's index is 0 the item is
// entry 1 of its source. The first run starts at 0, so there is a run before the bound. The item
// must be below input_count, as nothing here checks it.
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
    // A run stores no length: it reaches to the next run's `first`, or to `total` for the last, so
    // raising `total` is enough to lengthen it. For a run with first 0 and index 0, argument 1
    // added at total 1 continues it (0 + 1 - 0 is 1). If argument 1 is a folder of three files
    // instead, argument 2 comes at total 4 after a run of another source and opens a new run.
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

// `known` stays false where there is no output folder or its identity cannot be learnt; the walk
// then leaves no folder out on its account, and walked_output_place gives no answer for mirrored
// outputs.
OutputFolderIdentity output_folder_identity(const BatchInputs& inputs)
{
    OutputFolderIdentity identity;
    if (inputs.output_folder != nullptr) {
        identity.known = folder_identity(inputs.output_folder->path, identity.device, identity.index);
    }
    return identity;
}

// The message that refuses a list whose entry `reading.entry` is no name, `shown` its name.
std::string list_fault_message(const ListReading& reading, bool nul_separated, const std::string& shown)
{
    const std::string entry = std::to_string(reading.entry);
    const char* const counted = nul_separated ? "name" : "line";
    switch (reading.fault) {
    case ListFault::none:
        break;
    case ListFault::nul_in_line:
        return format_message(list_nul_in_line_message, {entry, shown});
    case ListFault::not_utf8:
        return format_message(list_not_utf8_message, {counted, entry, shown});
    case ListFault::not_a_windows_name:
        return format_message(list_not_a_windows_name_message, {counted, entry, shown});
    }
    return {};
}

} // namespace

// Returns an empty string on success, else the message that refuses the list, with `arguments`
// left as it was. The pointers added lead into `names`, so the caller must keep that string alive
// and unchanged for as long as it uses them.
std::string read_listed_inputs(const Path& list, bool nul_separated, NativeString& names,
                               std::vector<const NativeChar*>& arguments)
{
    const std::string shown = list.native == NativeString(1, '-') ? "standard input" : list.shown;
    std::string bytes;
    SystemError error = 0;
    if (!read_input_list(list, bytes, error)) {
        return format_message(list_unreadable_message, {shown, describe_error(error)});
    }
    const ListForm form{.nul_separated = nul_separated, .windows_names = platform_takes_windows_names};
    const ListReading reading = read_file_list(bytes, form, names);
    if (reading.fault != ListFault::none) {
        return list_fault_message(reading, nul_separated, shown);
    }
    // Pointed at only once every name is in place: `names` moves no more.
    arguments.reserve(arguments.size() + reading.count);
    // Each name must end in a NUL held inside the string: "a.raw" and "b.raw" start at 0 and 6,
    // and the next start, 12, is the size and ends the loop. Without the last NUL, find would give
    // npos, and npos + 1 is 0, which starts the loop over.
    for (std::size_t start = 0; start < names.size(); start = names.find(NativeChar{0}, start) + 1) {
        arguments.push_back(names.c_str() + start);
    }
    return {};
}

// Keeps the order of the arguments: an argument that is no folder is one item, and a folder is
// replaced, at its place, by the entries that its walk added to the tree.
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
        // An empty argument is not looked at as a folder; it stays an item, so that it can be
        // refused under its own number.
        if (path.native.empty() || !is_input_folder(path)) {
            add_inputs(runs, total, InputSource::argument, argument, 1);
            continue;
        }
        any_folder = true;
        const std::size_t files_before = inputs.tree.files.size();
        SystemError error = 0;
        const InputOpening opening = walk_tree(path, rules, inputs.tree, error);
        add_inputs(runs, total, InputSource::tree_file, files_before, inputs.tree.files.size() - files_before);
        // A folder that failed part of the way gives both the entries found before the failure
        // and, after them, one item for the failure. One that opened but gave no entry gets such
        // an item too, so a folder never vanishes from the report.
        if (opening != InputOpening::opened || inputs.tree.files.size() == files_before) {
            // The index is the size before the push below, which is where the new entry lands;
            // pushing first would make it one too high.
            add_inputs(runs, total, InputSource::folder_failed, inputs.failed_folders.size(), 1);
            inputs.failed_folders.push_back({static_cast<std::uint32_t>(argument), opening, error});
        }
    }
    inputs.count = total;
    // With no folder among the arguments the runs stay empty, and item_at takes an item's number
    // as its argument's index.
    if (any_folder) {
        inputs.runs.swap(runs);
    }
}

std::size_t input_count(const BatchInputs& inputs)
{
    return inputs.runs.empty() ? inputs.arguments.size() : inputs.count;
}

// `argument` is set either way, but it is an index into the arguments only where the result is
// true; otherwise it counts tree entries or failed folders.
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
        // For an unreadable or too deep folder `name` holds a number that input_refusal puts in
        // its message, not a file's name, so such an entry can only be shown by its folder's path.
        if (kind_of(file) != TreeEntryKind::file && kind_of(file) != TreeEntryKind::link) { // a folder's entry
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

// Empty where there is nothing to refuse. Links and the output folder also give an empty string
// here, as passed_over_input answers for them and has to be asked as well.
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
        // The folder could be read and the walk found nothing in it; the message below depends on
        // whether a name pattern narrowed the search.
        case InputOpening::opened:
            break;
        case InputOpening::foreign_link:
            return format_message(messages.foreign_link_to_folder, {shown});
        case InputOpening::shared_link:
        case InputOpening::untrusted_folder_link:
        case InputOpening::replaced_link:
            return format_message(::input_refusal(folder.opening).format, {shown}); // refused as a file's path is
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
    case TreeEntryKind::link:
    case TreeEntryKind::output_folder:
        return {};
    case TreeEntryKind::unreadable_folder:
        return format_message(messages.unreadable_folder, {shown, describe_error(file.name)});
    case TreeEntryKind::too_deep:
        return format_message(messages.too_deep_folder, {shown, std::to_string(file.name)});
    }
    return {};
}

bool output_place(const Path& path, std::uint64_t& device, std::uint64_t& index, NativeString& name)
{
    // The folder and the name, even where a file is there already: two hard links to one
    // file are two outputs, each replaced by a file of its own.
    const std::size_t start = name_start<NativeChar>(path.native, path_separators());
    // The folder keeps its last separator: "out/a.wav" splits into "out/" and "a.wav". A bare name
    // lies in the current folder, so `folder` is never empty and the first call in a thread cannot
    // match the empty `last_folder`.
    NativeString folder = start == 0 ? NativeString(1, NativeChar{'.'}) : path.native.substr(0, start);
    // A batch's outputs mostly share one folder, looked at once, before any file is made.
    thread_local NativeString last_folder;
    thread_local std::uint64_t last_device = 0;
    thread_local std::uint64_t last_index = 0;
    if (folder != last_folder) {
        if (!identity_reached(Path{folder, {}}, last_device, last_index)) {
            return false;
        }
        last_folder = std::move(folder);
    }
    device = last_device;
    index = last_index;
    name = name_as_compared(path.native.substr(start));
    return true;
}

// `reason` is set only where the returned message is not empty. Items that are not tree entries
// count as files here and are never passed over.
std::string passed_over_input(const BatchInputs& inputs, std::size_t item, const char*& reason)
{
    const InputItem at = item_at(inputs, item);
    const TreeEntryKind kind = at.source == InputSource::tree_file ? kind_of(inputs.tree.files[at.index])
                                                                   : TreeEntryKind::file;
    if (kind != TreeEntryKind::link && kind != TreeEntryKind::output_folder) {
        return {};
    }
    const bool link = kind == TreeEntryKind::link;
    reason = link ? passed_over_reason : output_folder_reason;
    return format_message(link ? messages.passed_over_link : messages.passed_over_output_folder,
                          {input_path(inputs, item).shown});
}

// Gives the place of an output from what the walk learnt, without needing the output's own folder
// to exist. False means that there is no answer this way, not that the input is refused.
bool walked_output_place(const BatchInputs& inputs, std::size_t item, std::uint64_t& device, std::uint64_t& index,
                         NativeString& name)
{
    const InputItem at = item_at(inputs, item);
    if (at.source != InputSource::tree_file) {
        return false;
    }
    const TreeFile& file = inputs.tree.files[at.index];
    if (inputs.output_folder == nullptr) {
        // Without an output folder the output goes beside its input, so the identity that the walk
        // recorded for the input's folder serves for it.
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
    // The name is the whole path below the output folder, not just its last part, so files of two
    // trees clash only where their mirrored paths compare equal.
    name = name_as_compared(tree_mirror_path<NativeChar>(inputs.tree, file, {}, path_separators(), path_separator()));
    return true;
}

// Where the folder is missing, names are taken off the end of the path until a folder above opens;
// the missing ones are then made below it. If only "a" exists of "a/b/c", `missing` grows from "c"
// to "b/c" before "a" opens. A folder above that fails for another reason than being missing ends
// the loop, and its result stands for the whole path.
OutputFolderOpening open_or_make_output_folder(const Path& path, OutputFolder& folder, SystemError& error)
{
    OutputFolderOpening opening = open_output_folder(path, folder, error);
    NativeString missing; // the folders to make below the one that is there, names joined by the separator
    NativeString above = path.native;
    while (opening == OutputFolderOpening::unusable && is_missing_file(error)) {
        NativeString parent;
        NativeString name;
        if (!split_missing_folder<NativeChar>(above, path_separators(), parent, name)) {
            // Nothing is left to take off, so the path is reported as unusable with the error of
            // the last attempt.
            return opening;
        }
        missing = missing.empty() ? name : name + path_separator() + missing;
        above = std::move(parent);
        OutputFolder existing;
        opening = open_output_folder(argument_path(above.c_str()), existing, error);
        if (opening == OutputFolderOpening::opened) {
            OutputFolder made;
            const bool reached = make_output_folders(existing, missing, made, error);
            release_held_folder(made);
            release_output_folder(existing);
            if (!reached) {
                return OutputFolderOpening::unusable;
            }
            return open_output_folder(path, folder, error); // the walk and its trust, as if it had been there
        }
    }
    return opening;
}

namespace {

// Both numbers go back to no_parent along with the release; otherwise a later input with the same
// folder number would be taken to have its folder still held.
void let_go(WorkerFolders& held)
{
    release_held_folder(held.input.held);
    release_held_folder(held.output);
    held.input = {};
    held.input_folder = held.output_for = no_parent;
}

// Reaches the folder of input `item`, a tree's file; the refusal where it cannot.
std::string reach_input_folder(const BatchInputs& inputs, std::size_t item, std::uint32_t folder, WorkerFolders& held)
{
    if (held.input_folder == folder) {
        return {};
    }
    // Forgotten before the attempt, so that a failure leaves no number standing for a folder that
    // may no longer be held; the next input tries afresh.
    held.input_folder = no_parent;
    SystemError error = 0;
    switch (reach_tree_folder(inputs.tree, folder, held.input, error)) {
    case TreeReach::reached:
        held.input_folder = folder;
        return {};
    case TreeReach::changed:
        return format_message(messages.folder_changed, {input_path(inputs, item).shown});
    case TreeReach::failed:
        break;
    }
    return format_message(messages.folder_unreached, {input_path(inputs, item).shown, describe_error(error)});
}

} // namespace

WorkerFolders::~WorkerFolders()
{
    let_go(*this);
}

// Fills `place` with pointers into `held` and the batch's output folder, so it is good only until
// the next call with the same `held`. An input given as an argument gets no input folder and is
// opened by its path. A message is returned where a folder cannot be reached or made.
std::string reach_input(const BatchInputs& inputs, std::size_t item, WorkerFolders& held, InputPlace& place)
{
    place = {};
    place.output_folder = inputs.output_folder;
    const InputItem at = item_at(inputs, item);
    if (at.source != InputSource::tree_file) {
        return {};
    }
    const TreeFile& file = inputs.tree.files[at.index];
    const std::uint32_t folder = folder_of(file);
    // Folder numbers mean something only within one BatchInputs, so what is held for another is
    // let go before any number is compared.
    if (held.inputs != &inputs) {
        let_go(held);
        held.inputs = &inputs;
    }
    if (std::string refusal = reach_input_folder(inputs, item, folder, held); !refusal.empty()) {
        return refusal;
    }
    place.input_folder = &held.input.held;
    place.input_name = tree_name(inputs.tree, file.name);
    if (inputs.output_folder == nullptr) {
        place.output_folder = &held.input.held; // beside its input
        return {};
    }
    const NativeString relative = tree_relative_folder<NativeChar>(inputs.tree, folder, path_separator());
    // The file lies at the top of its tree, and the output folder set above is already the right
    // one.
    if (relative.empty()) {
        return {};
    }
    // Mirrored folders are made when the first input that needs them is reached, then kept while
    // the following inputs come from the same folder. The number is cleared before the attempt, as
    // for the input's folder.
    if (held.output_for != folder) {
        release_held_folder(held.output);
        held.output_for = no_parent;
        SystemError error = 0;
        if (!make_output_folders(*inputs.output_folder, relative, held.output, error)) {
            return format_message(messages.folder_not_made, {output_path(inputs, item).shown, describe_error(error)});
        }
        held.output_for = folder;
    }
    place.output_folder = &held.output;
    return {};
}
