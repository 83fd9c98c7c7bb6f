#pragma once

#include "network_controls/socket_inventory.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// A file whose presence means the service is installed under that unit or init script name.
struct ServiceUnitFile {
    std::string path;
    std::string unit;
};

// The six candidate files, in the order they are tested, under `root` ("" for the host itself:
// /etc/systemd/system, /lib/systemd/system, /etc/init.d).
std::vector<ServiceUnitFile> service_unit_files(std::string_view root = "");

// The unit of the first candidate that exists (a link to an existing file counts).
std::optional<std::string> detect_service_unit(const std::vector<ServiceUnitFile>& files);
std::optional<std::string> detect_service_unit();

// Restarts the detected unit through systemctl, else rc-service, and waits for it. Called from
// inside the service, this ends the calling process when the restart takes effect.
Status restart_service(const std::vector<ServiceUnitFile>& files);
Status restart_service();

// Asks systemd to restart the detected unit one second from now, outside the calling process, so
// a request can still be answered. Nothing when scheduled, else a sentence for the operator.
std::optional<std::string> schedule_service_restart(const std::vector<ServiceUnitFile>& files);
std::optional<std::string> schedule_service_restart();

// True when the program can be started at all (its answer to "--version" does not matter).
bool service_manager_available(std::string_view program);

// The program's trimmed standard error, else its trimmed standard output, else empty.
std::string failure_detail(const ProcessOutcome& outcome);

// The socket inventory's sources for this service: its own pid and detected unit protect its row.
SocketInventorySources host_socket_sources();

}  // namespace castellavor
