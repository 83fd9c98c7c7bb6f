/*
 * Opens the TUN control device and binds the new descriptor to one named interface; the descriptor
 * closes itself on each failure path.
 */
#include "tunnels/tun_helper_device.hpp"

#include "util/process.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace castellavor {

Result<UniqueFd> attach_tun_interface(const std::string& name, const std::string& device_path) {
    if (name.size() >= IFNAMSIZ) return fail("tunnel helper interface name " + name + " is too long for Linux TUN");
    UniqueFd device(::open(device_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!device.valid()) return fail("failed to open " + device_path + ": " + os_error_text(errno));
    ifreq request{};
    // Copies no terminator: the zeroed request supplies it, since the length check leaves at least
    // one of the IFNAMSIZ bytes free.
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(device.get(), TUNSETIFF, &request) != 0)
        return fail("failed to attach tunnel helper to interface " + name + ": " + os_error_text(errno));
    return device;
}

}  // namespace castellavor
