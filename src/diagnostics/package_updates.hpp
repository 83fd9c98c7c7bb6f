#pragma once

// Which package manager the host uses and how many updates wait, for the server-health report.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// The programs asked, in probe order, and the shell that runs the two count scripts (which
// call `apt` and `dnf` by name).
struct PackageManagerPrograms {
    std::string apt_get = "apt-get";
    std::string dnf = "dnf";
    std::string yum = "yum";
    std::string pacman = "pacman";
    std::string shell = "sh";
    // Added to the count shell's environment; tests point HOME at a profile of their own.
    std::vector<std::pair<std::string, std::string>> shell_environment;
};

struct PackageUpdateState {
    std::string package_manager;  // "apt", "dnf", "yum", "pacman" or "unknown"
    std::uint32_t pending_updates = 0;
    std::string package_summary;

    bool operator==(const PackageUpdateState&) const = default;
};

// The count scripts, each run by a login shell.
inline constexpr std::string_view kAptCountScript = "apt list --upgradable 2>/dev/null | tail -n +2 | wc -l";
// dnf's list goes to a private temporary file; it is counted only when dnf says updates are
// available (status 100), and the file goes in every case.
inline constexpr std::string_view kDnfCountScript =
    "f=$(mktemp) || { echo 0; exit 0; }\n"
    "dnf -q check-update >\"$f\" 2>/dev/null\n"
    "if [ $? -eq 100 ]; then wc -l <\"$f\"; else echo 0; fi\n"
    "rm -f -- \"$f\"\n";

// A count script's output: trimmed, an unsigned 32-bit decimal with an optional "+"; anything
// else (invalid UTF-8 included) is 0.
std::uint32_t parse_update_count(std::string_view output);

// The first manager that starts with "--version" decides; nothing of this fails.
PackageUpdateState probe_package_updates(const PackageManagerPrograms& programs = {});

}  // namespace castellavor
