#pragma once

#include "util/process.hpp"
#include "util/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// One open TCP or UDP socket of the host with its owning process and service unit. Texts are
// empty where the inventory has no value.
struct SocketInventoryEntry {
    std::string protocol;
    std::string state;
    std::string local_address;
    std::string peer_address;
    std::string process_name;
    std::string pid;
    std::string service_unit;
    std::uint16_t port = 0;
    bool can_start = false;
    bool can_stop = false;
    bool can_restart = false;
    bool is_protected = false;  // the node's own process or unit

    bool operator==(const SocketInventoryEntry&) const = default;
};

// Only listening sockets are listed, so the cap bounds a host with unusually many listeners
// without ever letting established connections push a listener out.
inline constexpr std::size_t kMaxSocketInventoryEntries = 256;

// Where the inventory looks and how the node knows itself; `host_socket_sources`
// (app/service_control.hpp) gives the service's own values.
struct SocketInventorySources {
    ProcessRunner runner = real_process_runner();
    std::string proc_root = "/proc";
    pid_t own_pid = 0;                    // the node's process id (0: none)
    std::optional<std::string> own_unit;  // the node's detected service unit
};

// The unit of a process from its cgroup file under `proc_root`; none for a pid that is not all
// digits, an unreadable file or a path without a ".service" part.
std::optional<std::string> service_unit_of_pid(std::string_view pid, const std::string& proc_root);

// The entries of `ss -tulnpH` output (listening sockets), at most kMaxSocketInventoryEntries, in printed order.
std::vector<SocketInventoryEntry> parse_socket_inventory(std::string_view ss_output, const SocketInventorySources& sources);

// Runs "ss" and parses its output; the error is the tool's.
Result<std::vector<SocketInventoryEntry>> list_socket_inventory(const SocketInventorySources& sources);

// Starts, stops or restarts a unit through systemctl, or stops a bare process with kill; the
// success or refusal text for the operator. Operands follow "--", so none reads as an option.
Result<std::string> control_socket_process(std::string_view action, const std::optional<std::string>& unit,
                                           const std::optional<std::string>& pid, bool is_protected,
                                           const ProcessRunner& runner = real_process_runner());

// The panel's socket action: `unit` and `pid` as posted (empty: not given). Protection is decided
// here, never taken from the form: only a pid above 1 in decimal digits and a unit name of
// letters, digits and "@:._-" ending in ".service" are accepted, and only when a fresh inventory
// lists them on one unprotected row that is neither the node's own pid nor its own unit.
Result<std::string> control_listed_socket_process(std::string_view action, std::string_view unit, std::string_view pid,
                                                  const SocketInventorySources& sources);

}  // namespace castellavor
