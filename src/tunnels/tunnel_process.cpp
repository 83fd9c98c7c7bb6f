/*
 * Starts a tunnel's helper programs, waits for the interface they make and cleans up after the
 * run. A child started with spawn_background_process can be handed to TunnelProcessGuard, and a
 * stop reason built on child_exit_status lets wait_for_interface end as soon as that child is
 * dead. Interface names pass validate_interface_name before they are joined to a path or given to
 * ip.
 */
#include "tunnels/tunnel_process.hpp"

#include "tunnels/ip_programs.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace castellavor {
namespace {

Result<UniqueFd> open_log_file(const BackgroundLog& log) {
    if (auto made = ensure_dir(log.directory, 0700); !made) return fail(made.error());
    UniqueFd directory(::open(log.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) return fail(log.directory + ": " + os_error_text(errno));
    // The name must be a single path component, since unlinkat and openat resolve it against the
    // open directory and a slash or ".." would lead out of it.
    if (log.file_name.empty() || log.file_name.find('/') != std::string::npos || log.file_name == "." ||
        log.file_name == "..")
        return fail("invalid log file name: " + log.file_name);
    // Removing first means a link planted at the name is replaced, never followed.
    ::unlinkat(directory.get(), log.file_name.c_str(), 0);
    // O_EXCL makes the open fail if something appears at the name after the unlink, so the log is
    // always a newly made file.
    UniqueFd file(::openat(directory.get(), log.file_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return fail(join_path(log.directory, log.file_name) + ": " + os_error_text(errno));
    return file;
}

}  // namespace

Status validate_interface_name(std::string_view name) {
    if (!is_interface_name(name)) return fail("invalid interface name: " + std::string(name));
    return ok();
}

Result<std::string> interface_sys_path(const std::string& sys_class_net, std::string_view name) {
    if (auto valid = validate_interface_name(name); !valid) return fail(valid.error());
    return join_path(sys_class_net, name);
}

bool TunnelProcessGuard::child_exited(std::size_t index) { return child_exit_status(index).has_value(); }

std::optional<std::string> TunnelProcessGuard::child_exit_status(std::size_t index) {
    // An index past the last added child makes at throw instead of reading outside the vector.
    auto status = children_.at(index).poll_exit();
    // A child that can no longer be waited for is gone as far as this run is concerned.
    if (!status) return "unknown status (" + status.error() + ")";
    return *status;
}

void TunnelProcessGuard::release() {
    // The flag makes the destructor do nothing after an explicit release, so children and files
    // have to be added before it.
    if (released_) return;
    released_ = true;
    // Last started, first stopped: a child uses those started before it (the tun-helper its
    // forwarders), and would take their end for a failure of its own.
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) child->stop();
    for (const std::string& path : files_) ::unlink(path.c_str());
}

Result<BackgroundChild> spawn_background_process(const std::string& program, const ArgList& args,
                                                 const std::optional<BackgroundLog>& log, std::string_view what,
                                                 const BackgroundInput& input) {
    const std::string failed = "failed to start " + std::string(what.empty() ? std::string_view(program) : what) + ": ";
    // Stays unset without a log. With one, it must remain open until spawn_background has
    // returned, because the request holds only the descriptor's number.
    UniqueFd output;
    if (log) {
        auto opened = open_log_file(*log);
        if (!opened) return fail(failed + opened.error());
        output = std::move(*opened);
    }
    auto child = spawn_background(
        BackgroundRequest{program, args, "", output.get(), output.get(), input.environment, input.stdin_text});
    if (!child) return fail(failed + start_failure_cause(program, child.error()));
    return std::move(*child);
}

Status wait_for_interface(const std::string& sys_class_net, const std::string& name, uint64_t timeout_ms,
                          const std::function<std::optional<std::string>()>& stop_reason) {
    const std::string missing = "managed tunnel creation did not produce interface " + name + " before the timeout";
    auto path = interface_sys_path(sys_class_net, name);
    if (!path) return fail(path.error());
    // A timeout of 0 or 500 still waits 1000 ms, while 5000 waits 5000. The steady clock keeps a
    // change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<uint64_t>(timeout_ms, 1000));
    while (true) {
        if (std::chrono::steady_clock::now() > deadline) return fail(missing);
        struct stat entry {};
        // The interface is looked for before the stop reason is asked, so one that exists counts
        // as success even when the program that made it has already exited.
        if (::lstat(path->c_str(), &entry) == 0) return ok();
        if (stop_reason)
            if (auto reason = stop_reason()) return fail(*reason);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

Status bring_interface_up(const std::string& name) {
    if (auto valid = validate_interface_name(name); !valid) return fail(valid.error());
    if (auto up = run_ip_status({"link", "set", "dev", name, "up"}); !up)
        return fail("failed to bring interface " + name + " up: " + up.error());
    return ok();
}

}  // namespace castellavor
