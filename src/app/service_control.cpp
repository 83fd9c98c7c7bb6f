/*
 * Finds the unit or init script the service is installed under and restarts it, at once or a
 * second later through systemd. Detection walks a fixed list of candidate files, and the first one
 * on disk supplies the name handed to systemctl, rc-service or systemd-run. Failures come back as
 * text for the operator, taken from the command's own output where it gave some. The overloads
 * without arguments use the host's real paths; the others take a file list, so a different root
 * can be used.
 */
#include "app/service_control.hpp"

#include "util/clock.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace castellavor {
namespace {

// The restart stops this service on its way: the command must not end with it.
Result<ProcessOutcome> run_restart(std::string_view program, std::vector<std::string> args) {
    ProcessRequest request{std::string(program), std::move(args), std::nullopt, {}};
    request.outlives_service = true;
    return run_process(request);
}

// The outcome of the restart command itself.
Status restart_outcome(std::string_view program, const std::string& unit, const Result<ProcessOutcome>& run) {
    // Three failures are told apart: the command never started, it ran and explained itself, or it
    // ran and said nothing, where a sentence of our own stands in.
    if (!run) return fail("failed to restart " + unit + ": " + start_failure_cause(program, run.error()));
    if (run->succeeded()) return ok();
    if (std::string detail = failure_detail(*run); !detail.empty()) return fail(detail);
    return fail(std::string(program) + " restart " + unit + " failed");
}

}  // namespace

// The order is the priority in detection: vantorel before castellavor-node, /etc before /lib for
// each, and init scripts last. A root of "/mnt/x" gives "/mnt/x/etc/init.d/vantorel", so it is
// passed without a trailing slash.
std::vector<ServiceUnitFile> service_unit_files(std::string_view root) {
    const std::string base(root);
    return {
        {base + "/etc/systemd/system/vantorel.service", "vantorel.service"},
        {base + "/lib/systemd/system/vantorel.service", "vantorel.service"},
        {base + "/etc/systemd/system/castellavor-node.service", "castellavor-node.service"},
        {base + "/lib/systemd/system/castellavor-node.service", "castellavor-node.service"},
        {base + "/etc/init.d/vantorel", "vantorel"},
        {base + "/etc/init.d/castellavor-node", "castellavor-node"},
    };
}

std::optional<std::string> detect_service_unit(const std::vector<ServiceUnitFile>& files) {
    for (const ServiceUnitFile& file : files) {
        struct stat info;
        // A stat that fails for some other reason than a missing file also counts as absent, and
        // the search goes on.
        if (::stat(file.path.c_str(), &info) == 0) return file.unit;
    }
    return std::nullopt;
}

std::optional<std::string> detect_service_unit() { return detect_service_unit(service_unit_files()); }

bool service_manager_available(std::string_view program) { return run_program_outcome(program, {"--version"}).has_value(); }

std::string failure_detail(const ProcessOutcome& outcome) {
    std::string detail = outcome.stderr_trimmed();
    if (detail.empty()) detail = std::string(trim(outcome.stdout_text()));
    return detail;
}

// Once systemctl can be started it has the last word: if its restart fails, rc-service is not
// tried. An init script name such as "vantorel" skips systemctl altogether.
Status restart_service(const std::vector<ServiceUnitFile>& files) {
    const auto unit = detect_service_unit(files);
    if (!unit) return fail("could not detect the Vantorel service unit on this server");
    // A systemd unit on a host without systemctl may still be an OpenRC service of that name.
    if (unit->ends_with(".service") && service_manager_available("systemctl"))
        return restart_outcome("systemctl", *unit, run_restart("systemctl", {"restart", *unit}));
    if (service_manager_available("rc-service"))
        return restart_outcome("rc-service", *unit, run_restart("rc-service", {*unit, "restart"}));
    return fail("unsupported service manager; could not restart Vantorel automatically");
}

Status restart_service() { return restart_service(service_unit_files()); }

// The caller must have saved its change before this call, since the messages say so.
std::optional<std::string> schedule_service_restart(const std::vector<ServiceUnitFile>& files) {
    const auto unit = detect_service_unit(files);
    if (!unit) return "access saved, but the Vantorel service unit could not be detected";
    // systemd refuses a transient unit whose name is still loaded, so the time in the name keeps
    // requests from different seconds apart, and --collect has the unit dropped even if it failed.
    const std::string transient_unit = "castellavor-apply-" + std::to_string(unix_now());
    const auto run = run_program_outcome("systemd-run", {"--quiet", "--collect", "--unit", transient_unit, "--on-active=1s",
                                                  "/bin/systemctl", "restart", *unit});
    if (!run) return "failed to schedule panel restart: " + start_failure_cause("systemd-run", run.error());
    if (run->succeeded()) return std::nullopt;
    std::string detail = failure_detail(*run);
    if (detail.empty()) detail = "systemd-run did not provide an error message";
    return "access saved, but automatic panel restart could not be scheduled: " + detail;
}

std::optional<std::string> schedule_service_restart() { return schedule_service_restart(service_unit_files()); }

SocketInventorySources host_socket_sources() {
    SocketInventorySources sources;
    sources.own_pid = ::getpid();
    sources.own_unit = detect_service_unit();
    return sources;
}

}  // namespace castellavor
