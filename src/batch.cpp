#include "batch.h"

#include "conversion.h"
#include "progress.h"
#include "terminal_message.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// Where each input stands; the main thread prints a slot once it has left `pending`.
enum class SlotState : std::uint8_t {
    pending,
    converted, // `value` is the input's length
    failed,    // `message` says why
    collided,  // `value` is the earlier input with the same output
    abandoned, // stopped by an interruption: nothing to print
};

// One input's outcome: small, as a run may take a hundred thousand of them. The message is
// made only for a failure. The value takes 48 bits, split so that the slot stays 16 bytes:
// inputs past 4 GiB, written as RF64, are far below 2^48 bytes.
struct Slot {
    std::atomic<SlotState> state{SlotState::pending};
    std::uint16_t value_high = 0;
    std::uint32_t value_low = 0;
    std::unique_ptr<std::string> message;

    void set_value(std::uint64_t value)
    {
        value_high = static_cast<std::uint16_t>(value >> 32);
        value_low = static_cast<std::uint32_t>(value);
    }
    std::uint64_t value() const
    {
        return std::uint64_t{value_high} << 32 | value_low;
    }
};
static_assert(sizeof(Slot) <= 16);

struct Batch {
    std::span<const NativeChar* const> inputs;
    const Path* output_folder = nullptr;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::size_t> next{0};    // the next input a worker takes
    std::atomic<std::size_t> working{0}; // the workers that have not finished
    std::atomic<std::size_t> awaited{0}; // the input whose outcome the main thread waits for
};

// How long an interrupted run waits for its workers to commit or discard the files they hold
// before it ends anyway: a worker may be held in a call that never returns (an output that is
// a FIFO nobody reads), and an interruption must still end the run.
constexpr std::chrono::seconds interrupted_workers_wait{3};

bool equals(const NativeChar* argument, std::string_view ascii)
{
    return NativeString(argument) == NativeString(ascii.begin(), ascii.end());
}

bool parse_jobs(const NativeChar* text, unsigned& jobs)
{
    unsigned value = 0;
    const NativeString digits(text);
    if (digits.empty() || digits.size() > 3) {
        return false;
    }
    for (const NativeChar digit : digits) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    jobs = value;
    return value >= 1 && value <= max_batch_workers;
}

Path output_path_for(const Batch& batch, const Path& input)
{
    return batch.output_folder != nullptr ? output_path_in(*batch.output_folder, input) : default_output_path(input);
}

// What tells one output from another: the file already there, or the folder and the name it
// will have there, or, where neither can be learnt, the path.
struct OutputKey {
    bool placed = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    NativeString name; // empty for an existing file; the whole path when not `placed`

    bool operator==(const OutputKey&) const = default;
};

OutputKey output_key(const Batch& batch, std::size_t input)
{
    OutputKey key;
    const Path output = output_path_for(batch, argument_path(batch.inputs[input]));
    key.placed = output_place(output, key.device, key.index, key.name);
    if (!key.placed) {
        key.name = output.native;
    }
    return key;
}

std::uint64_t hash_of(const OutputKey& key)
{
    const std::uint64_t place = key.placed ? (key.device * 0x9E3779B97F4A7C15u ^ key.index) * 0xBF58476D1CE4E5B9u : 0;
    return place ^ std::hash<NativeString>{}(key.name);
}

// Marks every input whose output an earlier input already has, before any file is converted:
// the same path, or the same existing file by another path. Only hashes are kept for all of
// them; the few that share one are compared in full.
void mark_collisions(Batch& batch)
{
    struct Entry {
        std::uint64_t hash;
        std::size_t input;
        bool operator<(const Entry& other) const
        {
            return hash != other.hash ? hash < other.hash : input < other.input;
        }
    };
    std::vector<Entry> entries;
    entries.reserve(batch.inputs.size());
    for (std::size_t input = 0; input < batch.inputs.size(); ++input) {
        if (batch.slots[input].state.load(std::memory_order_relaxed) == SlotState::pending) {
            entries.push_back({hash_of(output_key(batch, input)), input});
        }
    }
    std::sort(entries.begin(), entries.end());
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first + 1;
        while (end < entries.size() && entries[end].hash == entries[first].hash) {
            ++end;
        }
        for (std::size_t later = first + 1; later < end; ++later) {
            const OutputKey key = output_key(batch, entries[later].input);
            for (std::size_t earlier = first; earlier < later; ++earlier) {
                Slot& earlier_slot = batch.slots[entries[earlier].input];
                if (earlier_slot.state.load(std::memory_order_relaxed) == SlotState::pending &&
                    output_key(batch, entries[earlier].input) == key) {
                    Slot& slot = batch.slots[entries[later].input];
                    slot.set_value(entries[earlier].input);
                    slot.state.store(SlotState::collided, std::memory_order_relaxed);
                    break;
                }
            }
        }
        first = end;
    }
}

void refuse(Slot& slot, std::string message)
{
    slot.message = std::make_unique<std::string>(std::move(message));
    slot.state.store(SlotState::failed, std::memory_order_relaxed);
}

// Refuses, each for itself, the inputs that cannot be converted at all.
void refuse_unusable_inputs(Batch& batch)
{
    for (std::size_t input = 0; input < batch.inputs.size(); ++input) {
        const Path path = argument_path(batch.inputs[input]);
        if (path.native.empty()) {
            refuse(batch.slots[input], "Error: the input path is empty.");
        } else if (path.native == NativeString(1, '-')) {
            refuse(batch.slots[input], "Error: - (standard input) cannot be one of many inputs; convert it alone "
                                       "with sm2wav - OUTPUT (a file named - is reached as ./-).");
        }
    }
}

// Converts inputs until none is left or an interruption stops the run.
void work(Batch& batch, std::size_t number)
{
    become_worker(number);
    const auto block = std::make_unique<ConversionBlock>();
    while (interruption_received() == 0) {
        const std::size_t input = batch.next.fetch_add(1);
        if (input >= batch.inputs.size()) {
            break;
        }
        Slot& slot = batch.slots[input];
        if (slot.state.load(std::memory_order_relaxed) != SlotState::pending) {
            continue; // refused before the workers started
        }
        const Path input_path = argument_path(batch.inputs[input]);
        // Every output's name is made from its input's, as a one-file run without OUTPUT makes
        // it, which a stream cannot give.
        ConversionResult result =
            convert_file(input_path, output_path_for(batch, input_path), *block, nullptr, false);
        SlotState outcome = SlotState::converted;
        if (result.status == exit_converted) {
            slot.set_value(result.input_length);
        } else if (interruption_received() != 0) {
            outcome = SlotState::abandoned; // its output was discarded; it was stopped, not refused
        } else {
            // A person at a terminal is told the system's reason, as in a one-file run.
            if (standard_error_is_terminal() && result.reason != 0) {
                result.message = message_for_terminal(result.message, describe_error(result.reason));
                result.message.pop_back(); // the line break that every message gets when printed
            }
            slot.message = std::make_unique<std::string>(std::move(result.message));
            outcome = SlotState::failed;
        }
        slot.state.store(outcome);
        // The main thread waits only for the next input to print; the lines after it wait with it.
        if (batch.awaited.load() == input) {
            signal_progress();
        }
    }
    batch.working.fetch_sub(1);
    signal_progress();
}

// Prints the outcome of each input in order: a line on standard output for a converted one,
// a message on standard error for the others.
struct Printer {
    const Batch& batch;
    ReportForm form;
    bool all_converted = true;
    bool output_lost = false;

    void print(std::size_t input)
    {
        const Slot& slot = batch.slots[input];
        const Path path = argument_path(batch.inputs[input]);
        switch (slot.state.load(std::memory_order_acquire)) {
        case SlotState::pending:
        case SlotState::abandoned:
            all_converted = false;
            return;
        case SlotState::converted:
            break;
        case SlotState::failed:
            all_converted = false;
            message(*slot.message);
            return;
        case SlotState::collided: {
            all_converted = false;
            const Path earlier = argument_path(batch.inputs[slot.value()]);
            message(format_message("Error: %s leads to %s, the output of %s given earlier; it was not converted.",
                                   {path.shown, output_path_for(batch, path).shown, earlier.shown}));
            return;
        }
        }
        if (output_lost) {
            return;
        }
        const std::string report = size_report(form, slot.value());
        bool written = true;
        if (form == ReportForm::utf8_console_line) {
            written = write_to_console(console_text(path) + ": " + report);
        } else {
            const std::string line = path.shown + ": " + report + (form == ReportForm::shift_jis ? "\n" : "");
            written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        }
        if (!written) {
            lose_output();
        }
    }

    void flush()
    {
        if (!output_lost && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
            lose_output();
        }
    }

    void lose_output()
    {
        output_lost = true;
        all_converted = false;
        message("Error: standard output could not write.");
    }

    static void message(const std::string& text)
    {
        std::fputs((text + "\n").c_str(), stderr);
    }
};

} // namespace

bool asks_for_each(std::span<NativeChar* const> arguments)
{
    bool each = false;
    for (const NativeChar* const argument : arguments) {
        if (equals(argument, "--")) {
            break;
        }
        if (argument[0] != '-') {
            continue;
        }
        // Help and version answer wherever they stand, as in a one-file run.
        if (equals(argument, "--version") || is_help_option(argument_path(argument))) {
            return false;
        }
        each = each || equals(argument, "--each");
    }
    return each;
}

EachOptions parse_each_arguments(std::span<NativeChar* const> arguments)
{
    EachOptions options;
    bool options_ended = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const NativeChar* const argument = arguments[at];
        const bool option = !options_ended && argument[0] == '-' && argument[1] != 0;
        if (!option) {
            options.inputs.push_back(argument);
        } else if (equals(argument, "--")) {
            options_ended = true;
        } else if (equals(argument, "--each")) {
            continue; // what brought the run here, wherever it stands
        } else if (equals(argument, "--output-dir") || equals(argument, "--jobs")) {
            const bool jobs = equals(argument, "--jobs");
            if (at + 1 == arguments.size()) {
                options.error = jobs ? "Error: --jobs needs a number." : "Error: --output-dir needs a folder.";
                return options;
            }
            const NativeChar* const value = arguments[++at];
            if (!jobs) {
                options.output_folder = value;
            } else if (!parse_jobs(value, options.jobs)) {
                options.error = format_message("Error: --jobs takes a number from 1 to %s, not %s.",
                                               {std::to_string(max_batch_workers), argument_path(value).shown});
                return options;
            }
        } else {
            const std::string shown = argument_path(argument).shown;
            options.error =
                format_message("Error: %s is an unknown option; a file of that name is reached as ./%s.", {shown, shown});
            return options;
        }
    }
    if (options.inputs.empty()) {
        options.error = "Error: --each needs at least one INPUT.";
    }
    return options;
}

int run_each(std::span<NativeChar* const> arguments)
{
    if (!prepare_process()) {
        Printer::message("Error: the null device could not be opened.");
        return exit_input_failed;
    }
    EachOptions options = parse_each_arguments(arguments);
    if (!options.error.empty()) {
        Printer::message(options.error);
        return exit_input_failed;
    }
    Path folder;
    if (options.output_folder != nullptr) {
        folder = argument_path(options.output_folder);
        SystemError error = 0;
        if (folder.native.empty()) {
            Printer::message("Error: the output folder path is empty.");
            return exit_input_failed;
        }
        if (!check_output_folder(folder, error)) {
            Printer::message(format_message("Error: %s cannot be the output folder: %s.",
                                            {folder.shown, describe_error(error)}));
            return exit_input_failed;
        }
    }

    // Patterns stand for the files they match, each an input of its own; one that matches
    // nothing stays an input, refused.
    std::deque<NativeString> matched_names;
    std::vector<const NativeChar*> inputs;
    std::vector<std::size_t> unmatched;
    const bool any_pattern = std::any_of(options.inputs.begin(), options.inputs.end(), [](const NativeChar* argument) {
        return is_file_pattern(argument_path(argument));
    });
    if (!any_pattern) {
        inputs.swap(options.inputs); // no second list of a hundred thousand names
    }
    for (const NativeChar* argument : options.inputs) {
        const Path path = argument_path(argument);
        std::vector<NativeString> matches;
        if (!is_file_pattern(path)) {
            inputs.push_back(argument);
        } else if (!expand_file_pattern(path, matches)) {
            unmatched.push_back(inputs.size());
            inputs.push_back(argument);
        } else {
            for (NativeString& match : matches) {
                inputs.push_back(matched_names.emplace_back(std::move(match)).c_str());
            }
        }
    }
    std::vector<const NativeChar*>().swap(options.inputs);
    if (inputs.size() > UINT32_MAX) {
        Printer::message("Error: --each takes at most 4294967295 inputs.");
        return exit_input_failed;
    }

    Batch batch;
    batch.inputs = inputs;
    batch.output_folder = options.output_folder != nullptr ? &folder : nullptr;
    batch.slots = std::make_unique<Slot[]>(inputs.size());
    for (const std::size_t input : unmatched) {
        refuse(batch.slots[input],
               format_message("Error: %s matches no file.", {argument_path(inputs[input]).shown}));
    }
    refuse_unusable_inputs(batch);
    // Report lines appended to an input would become audio in its output.
    if (std::size_t input = 0; standard_output_is_among(inputs, input)) {
        Printer::message(format_message(report_into_input_message, {argument_path(inputs[input]).shown}));
        return exit_input_failed;
    }
    mark_collisions(batch);

    std::size_t jobs = options.jobs != 0 ? options.jobs : std::min<std::size_t>(available_processors(), max_batch_workers);
    jobs = std::max<std::size_t>(1, std::min(jobs, inputs.size()));
    // Learnt before any worker starts: it may set the locale, which no other thread may be using.
    const ReportForm form = choose_report_form(standard_output_kind());
    begin_batch();
    std::vector<std::thread> workers;
    for (std::size_t number = 1; number <= jobs; ++number) {
        batch.working.fetch_add(1);
        try {
            workers.emplace_back(work, std::ref(batch), number);
        } catch (const std::system_error&) {
            batch.working.fetch_sub(1);
            break; // fewer workers than asked for still convert everything
        }
    }
    if (workers.empty()) {
        batch.working.fetch_add(1);
        work(batch, 1);
    }

    Printer printer{batch, form};
    // On a terminal, a run that lasts shows how many files are done, as a one-file run shows
    // its bytes; the line makes way for every line printed.
    Progress progress;
    progress.counts_files = true;
    if (standard_error_is_terminal()) {
        progress.show = show_on_standard_error;
    }
    progress_start(progress, inputs.size());
    std::size_t printed = 0;
    while (printed < inputs.size() && interruption_received() == 0) {
        if (printed < inputs.size() && batch.slots[printed].state.load(std::memory_order_acquire) != SlotState::pending) {
            progress_end(progress);
        }
        while (printed < inputs.size() &&
               batch.slots[printed].state.load(std::memory_order_acquire) != SlotState::pending) {
            printer.print(printed++);
        }
        printer.flush();
        progress_advance(progress, printed);
        // Announced before the last look, so that a worker finishing it meanwhile wakes this one.
        batch.awaited.store(printed);
        if (printed < inputs.size() && batch.slots[printed].state.load() == SlotState::pending) {
            wait_for_progress(progress.show != nullptr ? static_cast<int>(progress_interval.count()) : -1);
        }
    }
    progress_end(progress);
    if (const int interruption = interruption_received()) {
        // The workers commit or discard the files they hold and take no more; then what was
        // committed is reported, in order, and the run ends as an interrupted one-file run ends.
        const auto deadline = std::chrono::steady_clock::now() + interrupted_workers_wait;
        while (batch.working.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            wait_for_progress(50);
        }
        for (; printed < inputs.size(); ++printed) {
            printer.print(printed);
        }
        printer.flush();
        for (std::thread& worker : workers) {
            worker.detach();
        }
        end_interrupted(interruption);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return printer.all_converted ? exit_converted : exit_input_failed;
}
