#pragma once

#include <cstdint>
#include <string>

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

}  // namespace castellavor
