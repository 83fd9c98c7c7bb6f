#pragma once

// How the program runner starts a child: vfork and exec with everything prepared beforehand, so
// that the child makes only system calls. A child is tied to the service: the kernel kills it
// when the thread that forked it ends, which for a waited run is the waiting thread and for a
// background child the runner's own spawner thread, alive as long as the process.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace castellavor {

struct ChildSpec {
    std::string program;  // looked up along PATH unless it holds a "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string working_dir;  // empty: where the starting thread is
    // The child's standard streams; -1: the null device.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // False only for a child that must outlive the service: no parent-death signal, no owner mark.
    bool ends_with_service = true;
};

// Starts the child from the calling thread, which must wait for it before it ends. 0 with the
// pid, or the error number of the failed start (including a failed exec).
int start_child_here(const ChildSpec& spec, pid_t& pid);

// Starts the child from the spawner thread, inside the calling thread's network and mount
// namespaces and working directory, so that it outlives the calling thread. Same results.
int start_child_from_spawner(const ChildSpec& spec, pid_t& pid);

}  // namespace castellavor
