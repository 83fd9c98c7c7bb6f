#pragma once

// Claims that only the node's own user (root) can take: lock files in a directory of that user's
// alone, held with flock, so the kernel lets go of them when their holder dies (by kill -9 too).
// A name that anyone may take first (an abstract socket, a file in a directory others may write
// into, a directory anyone may open) never decides what the node does.

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The node's run directory on a real host.
inline constexpr std::string_view kNodeRunDir = "/run/castellavor-node";

// The run directory, open, made 0700 when missing (its parent must exist). One that is not a
// directory of this user's that no one else may write into (another account made it first, or a
// link stands in its place) is never used: it is moved aside to "<dir>.untrusted-<random>", said
// on `log`, and made anew. Errors: "cannot make the run directory <dir>: <cause>".
Result<UniqueFd> open_run_dir(const std::string& run_dir, std::ostream& log);

// The claim file's name for a file or directory, by its identity (device and inode), so every
// path that reaches it (links, "..", a bind mount) names one claim: "<kind>-<device>-<inode>.lock".
std::string claim_file_name(std::string_view kind, const struct stat& identity);

// One attempt at a claim file of the open run directory (made 0600 when missing). `taken` tells
// whether this attempt holds it; when it does not, `file` is the claim file as another holds it,
// for reading what that holder recorded. The lock goes when the last copy of `file` closes.
struct ClaimAttempt {
    UniqueFd file;
    bool taken = false;
};
Result<ClaimAttempt> try_claim_file(int run_dir_fd, const std::string& name);

// What a holder recorded in its claim file (`record_claim_holder`), read back; a file that
// records nothing gives zeroes and empty texts.
struct ClaimHolder {
    pid_t pid = 0;
    std::string data_dir;
};
void record_claim_holder(int claim_fd, const ClaimHolder& holder);
ClaimHolder recorded_claim_holder(int claim_fd);

// Whether the process has the claim file open: it still holds it, as against a stale record.
bool process_holds_claim_file(pid_t pid, int claim_fd);

// The holder recorded in a claim file, while it runs and holds the file: not a stale record, nor
// an ended service's end watcher, which holds the data directory's claim while it clears up.
std::optional<ClaimHolder> running_claim_holder(int claim_fd);

// Gone, a zombie, or exiting: a claim it still holds is about to be free.
bool process_ending(pid_t pid);

// Removes the claim files nobody holds (those of ended holders), except the ones named in
// `kept`; a file being taken meanwhile is left alone. Keeps the directory from growing with
// every start.
void remove_unheld_claim_files(int run_dir_fd, const std::vector<std::string>& kept);

}  // namespace castellavor
