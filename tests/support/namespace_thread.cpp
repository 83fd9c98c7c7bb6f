#include "support/namespace_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace castellavor::testing {

void run_in_namespace(const NetworkNamespace& ns, const std::function<void()>& work) {
    std::thread worker([&] {
        const std::string path = "/run/netns/" + ns.name();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The network namespace is a property of each thread; only this one moves.
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!entered) {
            ADD_FAILURE() << "cannot enter network namespace " << path;
            return;
        }
        work();
    });
    worker.join();
}

}  // namespace castellavor::testing
