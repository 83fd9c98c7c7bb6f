#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// What the server-health page shows of the machine. Members in cache-file order.
struct HardwareSnapshot {
    std::string cpu_model;        // empty when unreadable
    std::uint32_t cpu_count = 0;  // processors this process may use; 0 when unknown
    std::string kernel;           // from uname; empty when unreadable

    bool operator==(const HardwareSnapshot&) const = default;
};

struct HostHardware {
    std::string hostname;
    HardwareSnapshot snapshot;

    bool operator==(const HostHardware&) const = default;
};

// Where the snapshot is read from; tests point these at fixtures and stand-in programs.
struct HardwareSources {
    std::string proc_cpuinfo = "/proc/cpuinfo";
    std::string etc_hostname = "/etc/hostname";
    std::string proc_self_cgroup = "/proc/self/cgroup";
    std::string cgroup_root = "/sys/fs/cgroup";
    std::string uname_program = "uname";
    std::string hostname_program = "hostname";
};

// Reads the machine afresh, fills what cannot be read now from the cache file of the last run,
// and rewrites the cache. Fails only when the cache cannot be written:
// "failed to create hardware cache directory D: …", "failed to serialize hardware cache: …",
// "failed to write hardware cache P: …".
Result<HostHardware> collect_hardware_snapshot(const std::string& cache_path, const HardwareSources& sources = {});

// The program's standard output decoded and trimmed on exit status 0, else its trimmed standard
// error as the error; "failed to execute P: …" when it cannot start.
Result<std::string> run_command_trimmed(std::string_view program, const ArgList& args);

using CommandLine = std::pair<std::string, ArgList>;

// The first non-empty output of the commands, run in order; nothing when none gives one.
std::optional<std::string> first_nonblank_command_output(const std::vector<CommandLine>& commands);

// The trimmed text of the first file that reads as UTF-8 and is not blank; empty when none.
std::string read_first_nonblank_file(const std::vector<std::string>& paths);

// The fresh text trimmed unless it is blank; then the cached text unchanged.
std::string prefer_fresh_text(std::string_view fresh, std::string_view cached);

HardwareSnapshot clone_hardware_snapshot(const HardwareSnapshot& snapshot);

// The first non-empty "model name" value of a cpuinfo text (key compared without ASCII case).
std::string cpu_model_from_cpuinfo(std::string_view cpuinfo);

// The processors of this process's affinity set, limited by a cgroup v2 CPU quota on its
// cgroup or an ancestor (at least one when a quota applies); 0 when the system cannot tell.
std::uint32_t available_cpu_count(const HardwareSources& sources = {});

}  // namespace castellavor
