#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <string>

namespace castellavor {

inline constexpr const char* kTunDevicePath = "/dev/net/tun";

// Opens the TUN control device (non-blocking) and attaches it to `name` as a TUN interface
// without packet-information headers. The kernel creates the interface when it is missing;
// it is not made persistent, so it goes when the last handle closes.
Result<UniqueFd> attach_tun_interface(const std::string& name, const std::string& device_path);

}  // namespace castellavor
