#pragma once

// Finding and ending the processes that an earlier run of the service left behind: every child
// of the service, and every child of those, carries the service's owner mark in its environment
// (kChildOwnerVariable in process.hpp), which is how they are told apart from everything else on
// the machine, other services of the same program included.

#include <sys/types.h>

#include "util/result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The processes under the proc root (other than this one) whose environment holds the mark,
// unless the mark, a path, names another directory in their own root than in this process's.
std::vector<pid_t> find_marked_processes(const std::string& proc_root, std::string_view mark);

// Kills them (SIGKILL); how many were signalled. Each is pinned through a process descriptor
// and its mark read again first, so a number reused meanwhile is never hit.
std::size_t end_marked_processes(const std::string& proc_root, std::string_view mark);

// Starts a watcher: a copy of this process, in a session of its own (no terminal's or group's
// signal reaches it) and deaf to SIGTERM and SIGHUP, that waits until this process has ended,
// however it ended (kill -9 included), then runs `at_end` and exits. It holds nothing of this
// process open but its end of the pipe it waits on. This process must still have one thread, or
// the copy could inherit a lock another thread held: the error says so, and no watcher starts.
Status start_end_watcher(const std::function<void()>& at_end);

}  // namespace castellavor
