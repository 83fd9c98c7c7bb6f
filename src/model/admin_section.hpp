#pragma once

#include <cstdint>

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

}  // namespace castellavor
