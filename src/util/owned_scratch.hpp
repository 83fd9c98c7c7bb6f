#pragma once

// What the node writes for a moment into folders it shares with others (the temporary directory,
// the system's WireGuard directory), secret copies among them, carries the tag of the node's
// owner mark in its name: the leftover pass, at the next start or at the end of a run, removes
// what carries its own tag and leaves everything else in those folders, an operator's files and
// another node's scratch included.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace castellavor {

// The tag of the node with this owner mark: the first 16 hexadecimal digits of the mark's SHA-256.
std::string scratch_tag(std::string_view owner_mark);

// The tag of this run's owner mark (child_owner_mark).
std::string own_scratch_tag();

// A pattern for mkdtemp/mkstemps in `directory`: `prefix`, this run's tag, "-XXXXXX", `suffix`.
std::string owned_scratch_pattern(std::string_view directory, std::string_view prefix, std::string_view suffix = {});

// Whether the name carries the tag as "-<tag>-".
bool carries_scratch_tag(std::string_view name, std::string_view tag);

// Removes the entries of `directory` whose names `ours` accepts and that belong to this process's
// user: a regular file, or a directory with everything in it (a link, or an entry of another
// user, is never touched). Returns how many went; a directory that cannot be listed holds none.
std::size_t remove_owned_entries(const std::string& directory, const std::function<bool(std::string_view)>& ours);

// The same for every entry that carries the tag of this owner mark.
std::size_t remove_tagged_scratch(const std::string& directory, std::string_view owner_mark);

}  // namespace castellavor
