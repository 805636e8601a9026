#include "core/placed_outputs.h"

#include <algorithm>
#include <utility>

namespace {

std::uint64_t mixed(std::uint64_t index)
{
    index = (index ^ index >> 30) * 0xBF58476D1CE4E5B9u;
    index = (index ^ index >> 27) * 0x94D049BB133111EBu;
    return index ^ index >> 31;
}

constexpr std::uint32_t free_entry = UINT32_MAX; // in the input's word: no input has this number

std::size_t entries_of(const PlacedOutputs::Table& table)
{
    return table.words.size() / table.stride;
}

// The entry of `index` in `table`, or the free one where it would go. The input's word is last.
std::size_t slot_of(const PlacedOutputs::Table& table, std::uint64_t index)
{
    const std::size_t mask = entries_of(table) - 1;
    const std::size_t stride = table.stride;
    for (std::size_t at = mixed(index) & mask;; at = (at + 1) & mask) {
        const std::uint32_t* const entry = &table.words[at * stride];
        if (entry[stride - 1] == free_entry ||
            (entry[0] == static_cast<std::uint32_t>(index) &&
             (stride == 2 || entry[1] == static_cast<std::uint32_t>(index >> 32)))) {
            return at;
        }
    }
}

void put(PlacedOutputs::Table& table, std::uint64_t index, std::uint32_t input)
{
    std::uint32_t* const entry = &table.words[slot_of(table, index) * table.stride];
    table.used += entry[table.stride - 1] == free_entry ? 1 : 0;
    entry[0] = static_cast<std::uint32_t>(index);
    if (table.stride == 3) {
        entry[1] = static_cast<std::uint32_t>(index >> 32);
    }
    entry[table.stride - 1] = input;
}

// Makes `table` anew with `entries` entries of `stride` words, holding what it held.
void rebuild(PlacedOutputs::Table& table, std::size_t entries, std::size_t stride)
{
    PlacedOutputs::Table larger;
    larger.device = table.device;
    larger.stride = stride;
    larger.words.assign(entries * stride, free_entry);
    for (std::size_t at = 0; at < entries_of(table); ++at) {
        const std::uint32_t* const entry = &table.words[at * table.stride];
        if (entry[table.stride - 1] != free_entry) {
            const std::uint64_t high = table.stride == 3 ? std::uint64_t{entry[1]} << 32 : 0;
            put(larger, high | entry[0], entry[table.stride - 1]);
        }
    }
    table = std::move(larger);
}

} // namespace

void keep_placed(PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t input)
{
    auto table = std::find_if(placed.tables.begin(), placed.tables.end(),
                              [device](const PlacedOutputs::Table& one) { return one.device == device; });
    if (table == placed.tables.end()) {
        // Large enough at once for every output the run expects, so that a run never holds a
        // table and its larger copy together.
        std::size_t entries = 64;
        while (entries * 7 < placed.expected * 8) {
            entries *= 2;
        }
        table = placed.tables.insert(placed.tables.end(), PlacedOutputs::Table{device, {}, 0, 2});
        table->words.assign(entries * table->stride, free_entry);
    }
    if (index > UINT32_MAX && table->stride == 2) {
        rebuild(*table, entries_of(*table), 3); // a file system whose numbers need two words
    }
    if ((table->used + 1) * 8 > entries_of(*table) * 7) {
        rebuild(*table, std::max<std::size_t>(64, entries_of(*table) * 2), table->stride);
    }
    put(*table, index, input);
}

bool find_placed(const PlacedOutputs& placed, std::uint64_t device, std::uint64_t index, std::uint32_t& input)
{
    for (const PlacedOutputs::Table& table : placed.tables) {
        if (table.device == device && table.used > 0) {
            if (index > UINT32_MAX && table.stride == 2) {
                return false; // no number past 32 bits was kept on this device
            }
            const std::uint32_t* const entry = &table.words[slot_of(table, index) * table.stride];
            input = entry[table.stride - 1];
            return input != free_entry;
        }
    }
    return false;
}
