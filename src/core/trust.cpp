/*
 * Decides, from owners, permission bits and link counts, which links a walk follows, which files a
 * run reads or writes, and how open a replaced output is. A walk starts with trust_from and
 * updates the result through enter_folder; judge_link and may_read_input then consult it.
 * judge_existing_output combines may_write_planted and judge_fifo for what already stands at the
 * output path, and decide_at_target judges the name again when the new file is put there. Only
 * enter_folder changes what it is given.
 */
#include "core/trust.h"

namespace {

// The permission bits, as every POSIX system numbers them.
constexpr std::uint32_t sticky_bit = 01000;
// The leading zeros make these octal: group_write is 16, not 20.
constexpr std::uint32_t group_write = 0020;
constexpr std::uint32_t others_write = 0002;
constexpr std::uint32_t others_read = 0004;
constexpr std::uint32_t root_user = 0;

} // namespace

bool others_may_write(const FolderFacts& folder)
{
    // Either bit is enough: 0775 and 0757 both count, 0755 does not.
    return (folder.mode & (group_write | others_write)) != 0;
}

bool is_public_sticky(const FolderFacts& folder)
{
    // A sticky folder that only its group may write, such as 01770, does not count here, though
    // others_may_write is true for it.
    return (folder.mode & sticky_bit) != 0 && (folder.mode & others_write) != 0;
}

WalkTrust trust_from(std::uint32_t caller, const FolderFacts& start)
{
    WalkTrust trust;
    trust.caller = caller;
    // The starting folder's owner is accepted without a test, whoever it is.
    trust.owners.push_back(start.owner);
    return trust;
}

// Does not look at `broken`, so callers must test that themselves.
bool is_trusted_owner(const WalkTrust& trust, std::uint32_t owner)
{
    if (owner == trust.caller || owner == root_user) {
        return true;
    }
    for (const std::uint32_t trusted : trust.owners) {
        if (owner == trusted) {
            return true;
        }
    }
    return false;
}

void enter_folder(WalkTrust& trust, const FolderFacts& holder, const FolderFacts& entered, bool upward)
{
    // Once broken, the walk stays so, even on entering a folder of the caller's own. An owner
    // already accepted adds no entry.
    if (trust.broken || is_trusted_owner(trust, entered.owner)) {
        return;
    }
    // With `upward` the holder's bits do not matter: an unknown owner breaks the walk even from a
    // 0755 folder.
    if (upward || others_may_write(holder)) {
        trust.broken = true;
        return;
    }
    trust.owners.push_back(entered.owner); // put there by a trusted owner, who lets its owner rule it
}

LinkVerdict judge_link(const WalkTrust& trust, const FolderFacts& holder, const LinkFacts& link)
{
    if (trust.broken) {
        return LinkVerdict::in_untrusted_folder;
    }
    if (!others_may_write(holder)) {
        return LinkVerdict::follow;
    }
    return link.names == 1 && is_trusted_owner(trust, link.owner) ? LinkVerdict::follow : LinkVerdict::foreign;
}

LinkRefusal refusal_of_walk(WalkRefusal refusal, const FolderFacts& holder, RefusedLink where)
{
    if (refusal == WalkRefusal::untrusted_folder_link) {
        return LinkRefusal::untrusted_folder_link;
    }
    // The input side needs only the sticky bit, since a foreign link already implies a folder that
    // others may write. In a 01770 folder an input's link thus gives sticky_foreign_link, an
    // output's untrusted_link.
    const bool sticky = where == RefusedLink::on_input_path         ? (holder.mode & sticky_bit) != 0
                        : where == RefusedLink::output_path_itself ? is_public_sticky(holder)
                                                                   : false;
    return sticky ? LinkRefusal::sticky_foreign_link : LinkRefusal::untrusted_link;
}

bool may_read_input(const WalkTrust& trust, const FolderFacts& holder, const FileFacts& file)
{
    // A single name, or an unbroken walk in a folder that others may not write, settles it without
    // the mode. Otherwise 0644 passes and 0640 does not, even for the caller's own file.
    if (file.names <= 1 || (!trust.broken && !others_may_write(holder))) {
        return true;
    }
    return (file.mode & others_read) != 0;
}

bool may_write_planted(std::uint32_t file_owner, const FolderFacts& folder, std::uint32_t caller)
{
    return !is_public_sticky(folder) || file_owner == caller || file_owner == folder.owner;
}

ExistingVerdict judge_existing_output(const ExistingFacts& facts)
{
    const FoundKind kind = facts.kind;
    if (kind == FoundKind::folder) {
        return ExistingVerdict::folder;
    }
    if (kind == FoundKind::block_device) {
        return ExistingVerdict::block_device;
    }
    // Comes before the named_after_input test, so a stranger's FIFO in a public sticky folder is
    // planted_file however the path was made. One of the folder's owner passes here, but
    // judge_fifo still finds it foreign unless that owner is the caller.
    if ((kind == FoundKind::regular || kind == FoundKind::fifo) &&
        !may_write_planted(facts.owner, facts.holder, facts.caller)) {
        return ExistingVerdict::planted_file;
    }
    if (kind == FoundKind::regular) {
        return ExistingVerdict::write;
    }
    // Regular files have returned by now, so this stops only FIFOs, character devices and other
    // kinds.
    if (facts.named_after_input) {
        return ExistingVerdict::not_a_file;
    }
    if (kind == FoundKind::character_device) {
        return facts.writable_device ? ExistingVerdict::write : ExistingVerdict::other_device;
    }
    if (kind == FoundKind::fifo) {
        switch (judge_fifo(facts.owner, facts.holder, facts.caller, facts.input_owner)) {
        case FifoVerdict::write:
            return ExistingVerdict::write;
        case FifoVerdict::foreign:
            return ExistingVerdict::foreign_fifo;
        case FifoVerdict::not_theirs:
            return ExistingVerdict::not_theirs;
        }
    }
    return ExistingVerdict::write;
}

bool may_fill_file_of(std::uint32_t file_owner, std::uint32_t caller, std::uint32_t input_owner)
{
    return file_owner == caller || file_owner == input_owner;
}

bool keeps_group_bits(std::uint32_t new_group, std::uint32_t input_group)
{
    return new_group == input_group;
}

std::uint32_t replaced_output_mode(std::uint32_t earlier_mode, const FolderFacts& folder, std::uint32_t input_mode,
                                   bool same_group)
{
    constexpr std::uint32_t group_read = 0040;
    if (!others_may_write(folder) || (input_mode & others_read) != 0) {
        return earlier_mode; // nobody can read the output who could not read the input
    }
    const bool group_may_read = same_group && (input_mode & group_read) != 0;
    // Only read bits are cleared: 0664 with an input of 0600 becomes 0620; with an input of 0640
    // in the same group it becomes 0660.
    return earlier_mode & ~(others_read | (group_may_read ? 0 : group_read));
}

FifoVerdict judge_fifo(std::uint32_t fifo_owner, const FolderFacts& folder, std::uint32_t caller,
                       std::uint32_t input_owner)
{
    if (fifo_owner == caller) {
        return FifoVerdict::write;
    }
    if (others_may_write(folder)) {
        return FifoVerdict::foreign;
    }
    // The caller's own FIFO has returned above, so only the input's owner can still match.
    return may_fill_file_of(fifo_owner, caller, input_owner) ? FifoVerdict::write : FifoVerdict::not_theirs;
}

AtTarget decide_at_target(const OccupantFacts& facts)
{
    if (!facts.present) {
        return AtTarget::vacant;
    }
    // Comes before the other facts, so the checked file is replaced whatever its content or
    // protection.
    if (facts.checked) {
        return AtTarget::replace;
    }
    if (!facts.regular || facts.is_input || !facts.same_protection) {
        return AtTarget::changed;
    }
    // Asked before the content, since begins_replaceably may describe a file that has since been
    // replaced.
    if (facts.moved_on) {
        return AtTarget::look_again;
    }
    return facts.begins_replaceably ? AtTarget::replace : AtTarget::changed;
}

std::vector<std::string> path_components(std::string_view path)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        // Skips the empty parts that leading or doubled separators make: "a//b/" gives "a", "b"
        // and ".". A ".." in the path stays as a component.
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (!components.empty() && path.back() == '/') {
        components.emplace_back(".");
    }
    return components;
}
