#pragma once

#include "app/console_prompt.hpp"
#include "app/service_control.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

// What the uninstall removes and where it may remove it.
struct UninstallLayout {
    Result<std::string> program_file;  // or why the running program could not be found
    std::vector<ServiceUnitFile> unit_files;
    std::string command_link;  // /usr/local/bin/vantorel
    std::vector<std::string> allowed_root_prefixes;
};

// The running program, the host's unit files and command link, and the known install roots.
UninstallLayout host_uninstall_layout();

// Asks for "REMOVE", stops and disables the service, removes its unit files and init scripts, the
// command link when it belongs to this installation, and the whole install root, which must lie
// under one of the allowed prefixes.
Status run_uninstall(const ConsoleIo& io, const UninstallLayout& layout);

// Deletes one file; a missing file is success. Error: "failed to remove <path>: <err>".
Status remove_file_if_exists(const std::string& path);

}  // namespace castellavor
