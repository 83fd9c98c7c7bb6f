#pragma once

// Finding and ending the processes that an earlier run of the service left behind: every child
// of the service, and every child of those, carries the service's owner mark in its environment
// (kChildOwnerVariable in process.hpp), which is how they are told apart from everything else on
// the machine, other services of the same program included.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The processes under the proc root (other than this one) whose environment holds the mark.
std::vector<pid_t> find_marked_processes(const std::string& proc_root, std::string_view mark);

// Kills them (SIGKILL); how many were signalled. Each is pinned through a process descriptor
// and its mark read again first, so a number reused meanwhile is never hit.
std::size_t end_marked_processes(const std::string& proc_root, std::string_view mark);

}  // namespace castellavor
