#include "app/collisions.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// What tells one output from another: the folder it will be in and its name there, or, where
// the folder cannot be learnt, the path. Not the identity of a file already there: two hard
// links to one file are two outputs, each replaced by a file of its own.
struct OutputKey {
    bool placed = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    NativeString name; // the whole path when not `placed`

    bool operator==(const OutputKey&) const = default;
};

OutputKey output_key(const BatchInputs& inputs, std::size_t input)
{
    OutputKey key;
    // A tree's file is keyed by the folder that the walk held, without a look at its path.
    if (walked_output_place(inputs, input, key.device, key.index, key.name)) {
        key.placed = true;
        return key;
    }
    const Path output = output_path(inputs, input);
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

} // namespace

void find_collisions(const BatchInputs& inputs, const std::function<bool(std::size_t)>& takes,
                     const std::function<void(std::size_t later, std::size_t earlier)>& collided)
{
    // Eight bytes an input: 32 bits of the hash are enough to sort by, since the inputs that
    // share them are compared in full anyway.
    struct Entry {
        std::uint32_t hash;
        std::uint32_t input;
        bool operator<(const Entry& other) const
        {
            return hash != other.hash ? hash < other.hash : input < other.input;
        }
    };
    static_assert(sizeof(Entry) == 8);
    std::vector<Entry> entries;
    entries.reserve(input_count(inputs));
    for (std::size_t input = 0; input < input_count(inputs); ++input) {
        if (takes(input)) {
            const std::uint64_t hash = hash_of(output_key(inputs, input));
            entries.push_back({static_cast<std::uint32_t>(hash ^ hash >> 32), static_cast<std::uint32_t>(input)});
        }
    }
    std::sort(entries.begin(), entries.end());
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first + 1;
        while (end < entries.size() && entries[end].hash == entries[first].hash) {
            ++end;
        }
        for (std::size_t later = first + 1; later < end; ++later) {
            const OutputKey key = output_key(inputs, entries[later].input);
            for (std::size_t earlier = first; earlier < later; ++earlier) {
                if (takes(entries[earlier].input) && output_key(inputs, entries[earlier].input) == key) {
                    collided(entries[later].input, entries[earlier].input);
                    break;
                }
            }
        }
        first = end;
    }
}
