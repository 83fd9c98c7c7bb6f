#pragma once

#include "tunnels/tun_helper_device.hpp"
#include "util/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// The pauses of the lane loops; tests shorten them.
struct TunHelperDelays {
    std::chrono::milliseconds connect_retry{250};  // after a connect that failed
    std::chrono::milliseconds reconnect{200};      // connect mode, after a lost connection
    std::chrono::milliseconds reaccept{150};       // listen mode, after a lost connection
};

struct TunHelperSystem {
    std::string device_path = kTunDevicePath;
    TunHelperDelays delays;
    // The lanes' proof key (lane_proof.hpp) as text; unset: read from standard input, the one
    // way the node hands it over (never in the arguments or the environment).
    std::optional<std::string> lane_key = {};
};

// The tun-helper command: the words after "tun-helper", the lane key on standard input. Relays
// until an error it does not survive, so it only ever returns an error text.
Status run_tun_helper(const std::vector<std::string>& args);
Status run_tun_helper_with(const std::vector<std::string>& args, const TunHelperSystem& system);

}  // namespace castellavor
