#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <string_view>
#include <vector>

namespace castellavor {

// True when an error text tells of a lost connection, after which the lanes are made again.
bool has_reconnect_marker(std::string_view error_text);

// One relay run over a set of lanes: packets from the TUN device go to the lanes in turn,
// frames from every lane go into the device. Ends when the first worker stops; a lane that
// the peer closed or reset ends it successfully. The lanes are closed on return; the TUN
// device (non-blocking) stays with the caller.
Status run_tun_helper_relay(int tun_fd, std::vector<UniqueFd> lanes);

}  // namespace castellavor
