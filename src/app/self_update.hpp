#pragma once

#include "app/service_control.hpp"
#include "util/result.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace castellavor {

// What the update works on: the program file to replace (the helper and the XDP object are
// found from it), where the private download directory is made, and the service to restart.
struct SelfUpdateLayout {
    Result<std::string> program_file;  // or why the running program could not be found
    std::string temp_dir;
    std::vector<ServiceUnitFile> unit_files;
};

// The running program, the system's temporary directory and the host's unit files.
SelfUpdateLayout host_self_update_layout();

// How long the panel's update thread waits before it starts, so its request is answered first.
inline constexpr std::chrono::milliseconds kSelfUpdateStartDelay{350};

// Downloads and verifies the release, renames the new program over the old one, installs the
// helper and XDP object when their bundle verifies, then restarts the service. Blocks until done.
// Only one update runs at a time: another one gives "a self-update is already running".
Status run_self_update(const SelfUpdateLayout& layout);
Status run_self_update();

// The panel's update: claims the update at once (so a second start gets "a self-update is
// already running"), then runs it on a thread of its own after `delay`; a failure there is
// written to standard error as one "self-update error: " line.
Status start_self_update(const SelfUpdateLayout& layout, std::chrono::milliseconds delay = kSelfUpdateStartDelay);
Status start_self_update();

}  // namespace castellavor
