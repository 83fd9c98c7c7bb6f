#pragma once

#include "app/run_dir_claims.hpp"
#include "app/service_control.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace castellavor {

// How long one download may take: a release server that stops answering must not hold the
// update (and with it every later one) for ever.
struct DownloadTimeLimits {
    std::chrono::seconds connect{30};
    std::chrono::seconds total{900};
    // A transfer below this many bytes a second for `low_speed_time` is given up.
    uint32_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
};

// What the update works on: the program file to replace (the helper and the XDP object are
// found from it), where the private download directory is made, and the service to restart.
struct SelfUpdateLayout {
    Result<std::string> program_file;  // or why the running program could not be found
    std::string temp_dir;
    std::vector<ServiceUnitFile> unit_files;
    // The most a downloaded bundle, and a program or object extracted from one, may hold.
    std::size_t bundle_limit = 256 * 1024 * 1024;
    DownloadTimeLimits download_limits = {};
    // How long the new program's `help` may take when it is tried before it is installed.
    std::chrono::milliseconds trial_run_limit{30000};
    // Where an update, the panel's or the console's, keeps its outcome for the panel to show
    // (empty: not kept).
    std::string record_file = {};
    // Where the update's claim lives (run_dir_claims.hpp).
    std::string run_dir = std::string(kNodeRunDir);
};

// The installed program's path, read from the kernel on the first call and kept: once an update
// has renamed a new file over it, the kernel names the running image "<path> (deleted)". The
// service and the console call this at start-up.
const Result<std::string>& installed_program_path();

// The installed program, the system's temporary directory and the host's unit files; the
// outcome is kept in `record_file` when one is named.
SelfUpdateLayout host_self_update_layout(std::string record_file = {});

// How long the panel's update thread waits before it starts, so its request is answered first.
inline constexpr std::chrono::milliseconds kSelfUpdateStartDelay{350};

// Downloads and verifies the release; the new program must be a non-empty program for this
// machine whose `help` runs from its staged file before it is renamed over the old one. When the
// helper bundle verifies, its helper must be a non-empty program for this machine and its XDP
// object a BPF object, or nothing is installed; they are installed after the program. Then
// restarts the service. Blocks until done. Only one update runs at a time: another one gives "a
// self-update is already running". The record file is kept as start_self_update keeps it.
Status run_self_update(const SelfUpdateLayout& layout);
Status run_self_update();

// The panel's update: claims the update at once (so a second start gets "a self-update is
// already running"), then runs it on a thread of its own after `delay`; a failure there is
// written to standard error as one "self-update error: " line. The layout's record file says
// "started" once the update is claimed, then "succeeded" just before the service restarts, or
// "failed" with the error's line; a start refused because another update runs leaves it alone.
Status start_self_update(const SelfUpdateLayout& layout, std::chrono::milliseconds delay = kSelfUpdateStartDelay);

}  // namespace castellavor
