/*
 * Removes the installed service from the host after the operator types a confirmation. The layout
 * names the candidate files, while the install root is derived from the program's path. Work runs
 * in a fixed order: stop the service, check the root, then delete unit files, init scripts, the
 * command link and at last the root. The first failure of a required step ends the run with its
 * message, whereas clean-up commands such as daemon-reload are run without looking at their
 * result.
 */
#include "app/uninstall.hpp"

#include "app/install_layout.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace castellavor {
namespace {

// Commands the operator watches: what they print goes on to the console once they end.
Result<ProcessOutcome> run_shown(const ConsoleIo& io, std::string_view program, std::vector<std::string> args) {
    auto run = run_program_outcome(program, std::move(args));
    if (run) {
        write_console(io, run->stdout_bytes);
        write_console(ConsoleIo{io.input_fd, STDERR_FILENO}, run->stderr_bytes);
    }
    return run;
}

bool is_systemd_unit(std::string_view unit) { return unit.ends_with(".service"); }

// "disable --now" stops and disables in one go. If it fails, a plain stop decides: once the
// service is down the uninstall may go on, and the second disable is only an attempt. If both
// fail, the message comes from the first command, not from the stop.
Status stop_systemd_unit(const ConsoleIo& io, const std::string& unit) {
    auto disabled = run_shown(io, "systemctl", {"disable", "--now", unit});
    if (!disabled) return fail("failed to disable " + unit + ": " + start_failure_cause("systemctl", disabled.error()));
    if (disabled->succeeded()) return ok();
    auto stopped = run_program_outcome("systemctl", {"stop", unit});
    if (!stopped) return fail("failed to stop " + unit + ": " + start_failure_cause("systemctl", stopped.error()));
    if (stopped->succeeded()) {
        run_shown(io, "systemctl", {"disable", unit});
        return ok();
    }
    if (std::string detail = failure_detail(*disabled); !detail.empty()) return fail(detail);
    return fail("systemctl disable --now " + unit + " failed");
}

Status stop_openrc_service(const ConsoleIo& io, const std::string& unit) {
    // Without rc-service there is no manager left to ask, so this step counts as done.
    if (!service_manager_available("rc-service")) return ok();
    auto stopped = run_program_outcome("rc-service", {unit, "stop"});
    if (!stopped) return fail("failed to stop " + unit + ": " + start_failure_cause("rc-service", stopped.error()));
    // A failure that says nothing is taken as a service that was not running.
    if (std::string detail = failure_detail(*stopped); !stopped->succeeded() && !detail.empty()) return fail(detail);
    if (service_manager_available("rc-update")) run_shown(io, "rc-update", {"del", unit, "default"});
    return ok();
}

Status stop_service(const ConsoleIo& io, const std::vector<ServiceUnitFile>& unit_files) {
    const auto unit = detect_service_unit(unit_files);
    if (!unit) return ok();
    if (is_systemd_unit(*unit) && service_manager_available("systemctl")) return stop_systemd_unit(io, *unit);
    return stop_openrc_service(io, *unit);
}

// One call takes either the ".service" files or the init scripts, so that the caller can reload
// systemd between the two.
Status remove_unit_files(const std::vector<ServiceUnitFile>& unit_files, bool systemd_units) {
    for (const ServiceUnitFile& file : unit_files)
        if (is_systemd_unit(file.unit) == systemd_units)
            if (auto removed = remove_file_if_exists(file.path); !removed) return removed;
    return ok();
}

// Whether `path` is `base` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    // Whole names are compared, so "/opt/app2/bin" is not within "/opt/app", as a plain text
    // prefix test would claim. A path that ends before the base does is outside it.
    auto walked = path.begin();
    for (const auto& component : base) {
        if (component.empty()) continue;  // a trailing separator
        if (walked == path.end() || *walked != component) return false;
        ++walked;
    }
    return true;
}

// The command link is ours when it points at this program or into this installation.
Status remove_command_link(const std::string& link, const InstallPaths& paths) {
    struct stat info;
    // lstat looks at the link itself and not at its target. A missing entry or an ordinary file of
    // that name is left alone and counts as success.
    if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return ok();
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (error) return ok();
    if (target != std::filesystem::path(paths.program_file) && !path_within(target, paths.install_root)) return ok();
    return remove_file_if_exists(link);
}

Status remove_install_root(const std::string& root) {
    std::error_code error;
    // remove_all reports no error for a missing path, so absence is checked first. symlink_status
    // does not follow a link, and ENOENT fills in when nothing was found but no error code was
    // set.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, error)))
        return fail("failed to remove install root " + root + ": " + os_error_text(error ? error.value() : ENOENT));
    std::filesystem::remove_all(root, error);
    if (error) return fail("failed to remove install root " + root + ": " + os_error_text(error.value()));
    return ok();
}

Status remove_installation(const ConsoleIo& io, const UninstallLayout& layout) {
    // The service must be down before its files go; a failed stop returns here with nothing
    // deleted.
    if (auto stopped = stop_service(io, layout.unit_files); !stopped) return stopped;
    if (!layout.program_file) return fail(layout.program_file.error());
    const auto paths = install_paths_of(*layout.program_file);
    if (!paths) return fail("failed to derive install root");
    const std::string shown_root = sanitize_utf8(paths->install_root);
    bool allowed = false;
    for (const std::string& prefix : layout.allowed_root_prefixes) allowed = allowed || shown_root.starts_with(prefix);
    if (!allowed) return fail("refusing to uninstall from an unexpected install root: " + shown_root);

    if (auto removed = remove_unit_files(layout.unit_files, true); !removed) return removed;
    // systemd keeps deleted units in memory until daemon-reload, so this follows the removal of
    // the unit files; reset-failed then clears failed states that are still recorded.
    if (service_manager_available("systemctl")) {
        run_shown(io, "systemctl", {"daemon-reload"});
        run_shown(io, "systemctl", {"reset-failed"});
    }
    if (auto removed = remove_unit_files(layout.unit_files, false); !removed) return removed;
    // Both init script names are dropped from the default runlevel, whether or not a script was
    // there.
    if (service_manager_available("rc-update"))
        for (const ServiceUnitFile& file : layout.unit_files)
            if (!is_systemd_unit(file.unit)) run_shown(io, "rc-update", {"del", file.unit, "default"});
    if (auto removed = remove_command_link(layout.command_link, *paths); !removed) return removed;
    // The root goes last, so a failure above leaves it in place.
    return remove_install_root(paths->install_root);
}

}  // namespace

UninstallLayout host_uninstall_layout() {
    return UninstallLayout{locate_running_program(), service_unit_files(), std::string(kCommandLink),
                           {kKnownInstallRoots.begin(), kKnownInstallRoots.end()}};
}

Status remove_file_if_exists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return ok();
    // errno is copied at once, before building the message can overwrite it.
    const int error = errno;
    if (error == ENOENT) return ok();
    return fail("failed to remove " + path + ": " + os_error_text(error));
}

Status run_uninstall(const ConsoleIo& io, const UninstallLayout& layout) {
    write_console(io, "\nThis will stop Vantorel, remove the service, delete the database, and remove installed files.\n");
    auto answer = prompt_line(io, "Type REMOVE to confirm uninstall");
    if (!answer) return fail(answer.error());
    // Only the exact capitals count, once the answer is trimmed; another answer cancels, which is
    // a success and not an error.
    if (trim(*answer) != "REMOVE") {
        write_console(io, "Uninstall canceled.\n");
        return ok();
    }
    if (auto removed = remove_installation(io, layout); !removed) return removed;
    write_console(io, "Vantorel was uninstalled completely.\n");
    return ok();
}

}  // namespace castellavor
