#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// What one backup run puts into its archive, decided here rather than by tar's or zip's own
// recursion and exclusion patterns: those match whole paths, so a chosen folder below a hidden
// one was dropped, and a chosen link was stored bare by tar but followed by zip.

// A file by device and inode, which is how a walk recognises a place whatever path reached it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of what the path names (links followed); none when it cannot be read.
std::optional<FileIdentity> identity_of(const std::string& path);

// The identity of the folder that holds `path` ("." for a bare name).
std::optional<FileIdentity> identity_of_parent(const std::string& path);

// How the archive programs must treat an entry.
enum class ArchiveEntryKind {
    as_found,        // stored as it is on disk; a link stays a link
    followed_link,   // a chosen link: stored as what it points to
    database_copy,   // the node's own database: a consistent copy is stored under this name
};

struct ArchiveEntry {
    std::string name;  // the path as reached from a chosen source; the member's name
    ArchiveEntryKind kind = ArchiveEntryKind::as_found;

    bool operator==(const ArchiveEntry&) const = default;
};

struct ArchiveSelectionRules {
    // Hidden entries (names beginning with ".") inside a chosen folder; a chosen path itself is
    // always taken, whatever it or its parents are called.
    bool include_hidden = false;
    // Directories never entered nor stored: the archive folder and the run's work directory.
    std::vector<FileIdentity> excluded;
    // The node's database, and the files beside it (journal, WAL, shared memory) whose content
    // its consistent copy already holds. Those are known by folder and name: SQLite removes and
    // makes them again while the walk runs, so an identity taken beforehand may not match.
    std::optional<FileIdentity> database;
    std::optional<FileIdentity> database_folder;
    std::vector<std::string> database_companion_names;
};

struct ArchiveSelection {
    std::vector<ArchiveEntry> entries;
    // "<path>: <why>" for what was found but cannot go into the archive.
    std::vector<std::string> skipped;
};

// A chosen path as the archive names it: made absolute against the working directory and
// lexically normal, without a trailing "/" (except for "/" itself).
std::string normal_source_path(const std::string& path);

// Walks the chosen sources (normal absolute paths that exist) in order, each directory's names
// sorted; a directory comes before what it holds. Links below a chosen path are not followed;
// a name already taken is not listed again. Sockets are left out (no archive holds one).
ArchiveSelection select_archive_entries(const std::vector<std::string>& sources, const ArchiveSelectionRules& rules);

// Whether `path` is `folder` or lies below it, both compared as canonical paths.
bool path_lies_within(const std::string& path, const std::string& folder);

}  // namespace castellavor
