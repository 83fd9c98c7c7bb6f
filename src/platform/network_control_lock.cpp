/*
 * Hands out a hold on one process-wide recursive mutex, shared by all callers.
 */
#include "platform/network_control_lock.hpp"

namespace castellavor {

std::unique_lock<std::recursive_mutex> lock_network_controls() {
    static std::recursive_mutex controls;
    return std::unique_lock<std::recursive_mutex>(controls);
}

}  // namespace castellavor
