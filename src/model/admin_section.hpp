#pragma once

#include <cstdint>
#include <string_view>

namespace castellavor {

// The section of the admin page a request shows.
enum class AdminSection : uint8_t {
    Overview = 0,
    ServerHealth = 1,
    Monitors = 2,
    Folders = 3,
    Notifications = 4,
    Backups = 5,
    PanelSettings = 6,
    NetworkControls = 7,
    SourceIpRules = 8,
    PortForwarding = 9,
    Sockets = 10,
};

// A short lower-case name for the section ("overview", "server_health", ...).
std::string_view admin_section_name(AdminSection section);

}  // namespace castellavor
