/*
 * Picks the host's package manager by starting the candidates in a fixed order, then counts
 * waiting updates with a shell script for apt and dnf. The script's output passes through
 * parse_update_count, and counted turns the number into the sentence shown. A failure along the
 * way becomes a value, never an error.
 */
#include "diagnostics/package_updates.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

namespace castellavor {
namespace {

// Present means it can be started; what it says about its version does not matter.
bool can_start(const std::string& program) {
    return run_process(ProcessRequest{program, {"--version"}, std::nullopt, {}}).has_value();
}

std::uint32_t run_count_script(const PackageManagerPrograms& programs, std::string_view script) {
    auto run = run_process(
        ProcessRequest{programs.shell, {"-lc", std::string(script)}, std::nullopt, programs.shell_environment});
    // The script's exit status is not consulted; a shell that cannot be started gives 0, as
    // unreadable output does.
    return run ? parse_update_count(run->stdout_bytes) : 0;
}

PackageUpdateState counted(std::string manager, std::uint32_t count, std::string_view waiting,
                           std::string_view none_waiting) {
    // The waiting text follows the number directly, so it has to begin with a blank: 3 gives "3
    // package update(s) are waiting."
    std::string summary = count > 0 ? std::to_string(count) + std::string(waiting) : std::string(none_waiting);
    return PackageUpdateState{std::move(manager), count, std::move(summary)};
}

}  // namespace

std::uint32_t parse_update_count(std::string_view output) {
    if (!is_valid_utf8(output)) return 0;
    std::uint32_t count = 0;
    // "7" with a line feed gives 7, while 4294967296 exceeds 32 bits and gives 0.
    return parse_unsigned_decimal(trim(output), count) ? count : 0;
}

PackageUpdateState probe_package_updates(const PackageManagerPrograms& programs) {
    if (can_start(programs.apt_get))
        return counted("apt", run_count_script(programs, kAptCountScript), " package update(s) are waiting.",
                       "System packages look up to date.");
    if (can_start(programs.dnf))
        return counted("dnf", run_count_script(programs, kDnfCountScript), " DNF package line(s) need review.",
                       "No pending DNF updates were detected.");
    // For yum and pacman the 0 means that nothing was counted, so their summaries are written out
    // here instead of coming from counted.
    if (can_start(programs.yum))
        return {"yum", 0, "YUM host detected. Update count is not precomputed on this node."};
    if (can_start(programs.pacman)) return {"pacman", 0, "Pacman host detected. Use pacman -Syu for full review."};
    return {"unknown", 0, "Package manager was not recognized."};
}

}  // namespace castellavor
