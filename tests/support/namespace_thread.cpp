/*
 * Runs test work on short-lived threads that have moved into another network namespace, some with
 * a mount namespace of their own as well. Each runner prepares its thread first, calls the work
 * only when that succeeded and joins before it returns, so the work may hold references to the
 * caller's locals and the moves end with the thread. A failed step adds a test failure and skips
 * the work. The address and veth helpers need no such thread, since they work through the ip
 * program.
 */
#include "support/namespace_thread.hpp"

#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace castellavor::testing {
namespace {

// The network namespace is a property of each thread; only the calling one moves.
bool enter_network(const NetworkNamespace& ns) {
    const std::string path = "/run/netns/" + ns.name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // Membership of the namespace outlasts the descriptor, so it can be closed at once.
    if (fd >= 0) ::close(fd);
    if (!entered) ADD_FAILURE() << "cannot enter network namespace " << path;
    return entered;
}

// A mount namespace of this thread alone, where sysfs is mounted anew from inside the network
// namespace and so lists its interfaces.
bool mount_namespace_sysfs(const NetworkNamespace& ns) {
    if (::unshare(CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "unshare: " << os_error_text(errno);
        return false;
    }
    // Nothing mounted here may reach the host's mount table.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr);
    // Joined before the mount below: a sysfs shows the interfaces of the network namespace its
    // mounting thread is in.
    if (!enter_network(ns)) return false;
    ::umount2("/sys", MNT_DETACH);
    if (::mount(ns.name().c_str(), "/sys", "sysfs", 0, nullptr) != 0) {
        ADD_FAILURE() << "cannot mount sysfs: " << os_error_text(errno);
        return false;
    }
    return true;
}

// A mount namespace of this thread alone in which `file` (or a directory) is mounted over `target`.
bool mount_file_over(const std::string& file, const std::string& target) {
    // Unsharing first keeps the bind mount out of the mount table that the other threads go on
    // using.
    if (::unshare(CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "unshare: " << os_error_text(errno);
        return false;
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr);
    // A bind mount needs an existing target of the same sort: a file over a file, a directory over
    // a directory.
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot mount " << file << " over " << target << ": " << os_error_text(errno);
        return false;
    }
    return true;
}

}  // namespace

void run_with_bound(const NetworkNamespace& ns, const std::string& source, const std::string& target,
                    const std::function<void()>& work) {
    std::thread worker([&] {
        if (mount_file_over(source, target) && enter_network(ns)) work();
    });
    worker.join();
}

void run_with_hosts(const NetworkNamespace& ns, const std::string& hosts_file, const std::function<void()>& work) {
    run_with_bound(ns, hosts_file, "/etc/hosts", work);
}

void run_with_resolver(const NetworkNamespace& ns, const std::string& resolv_conf, const std::function<void()>& work) {
    run_with_bound(ns, resolv_conf, "/etc/resolv.conf", work);
}

void run_in_namespace(const NetworkNamespace& ns, const std::function<void()>& work) {
    std::thread worker([&] {
        if (enter_network(ns)) work();
    });
    worker.join();
}

void run_inside(const NetworkNamespace& ns, const std::function<void()>& work) {
    std::thread worker([&] {
        if (mount_namespace_sysfs(ns)) work();
    });
    worker.join();
}

bool add_addresses_to_lo(const NetworkNamespace& ns, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        const ProcessOutcome added = ns.run("ip", {"addr", "add", address + "/32", "dev", "lo"});
        // Stops at the first refusal; the addresses added before it stay on lo.
        if (!added.succeeded()) {
            ADD_FAILURE() << "cannot add " << address << " to lo: " << added.stderr_trimmed();
            return false;
        }
    }
    return true;
}

void connect_with_veth(const NetworkNamespace& left, const std::string& left_name, const std::string& left_cidr,
                       const NetworkNamespace& right, const std::string& right_name, const std::string& right_cidr) {
    const auto ip = [](std::vector<std::string> args) {
        const ProcessOutcome outcome = run_checked("ip", args);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_trimmed();
    };
    // Makes each end directly in its own namespace, so neither name has to be free in the host's.
    ip({"-n", left.name(), "link", "add", left_name, "type", "veth", "peer", "name", right_name, "netns", right.name()});
    ip({"-n", left.name(), "address", "add", left_cidr, "dev", left_name});
    ip({"-n", right.name(), "address", "add", right_cidr, "dev", right_name});
    ip({"-n", left.name(), "link", "set", left_name, "up"});
    ip({"-n", right.name(), "link", "set", right_name, "up"});
    // Waited for only after both ends are set up: a veth end has no carrier while its peer is
    // down.
    EXPECT_TRUE(wait_for_operstate(left, left_name, "up")) << left_name << " never came up";
    EXPECT_TRUE(wait_for_operstate(right, right_name, "up")) << right_name << " never came up";
}

}  // namespace castellavor::testing
