#pragma once

#include <nlohmann/json_fwd.hpp>
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One row of the backup form's file picker.
struct BrowseEntry {
    std::string path;
    std::string name;  // ".." for the parent entry
    std::uint64_t size_bytes = 0;  // regular files only
    bool is_dir = false;  // real directories and the parent entry, never a link
};

// The directory a requested path lands on: "/" for a blank one, a relative one taken from the
// root, resolved to its canonical form; when that fails its parent, and when that fails "/".
std::string choose_browse_directory(std::string_view requested);

// The directory's entries, the parent entry first unless it is "/", sorted for the picker.
// Error: "failed to open path: <cause>".
Result<std::vector<BrowseEntry>> list_browse_directory(const std::string& directory);

// Directories first; then names compared with only A-Z folded, byte by byte.
bool compare_browse_entries(const BrowseEntry& a, const BrowseEntry& b);

// "-" for a directory; otherwise the size in B, KB, MB, GB or TB with one decimal.
std::string browse_size_human(const BrowseEntry& entry);

// The picker's listing of one requested path, as the browse route answers it: {"current_path",
// "entries"}, or the error text.
Result<nlohmann::json> browse_backup_paths(std::string_view requested);


}  // namespace castellavor
