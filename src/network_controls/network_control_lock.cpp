/*
 * Hands out process-wide locks as guards that the caller owns and that unlock when destroyed.
 */
#include "network_controls/network_control_lock.hpp"

#include <array>

namespace castellavor {

std::unique_lock<std::recursive_mutex> lock_network_controls() {
    static std::recursive_mutex controls;
    return std::unique_lock<std::recursive_mutex>(controls);
}

std::unique_lock<std::mutex> lock_control_table(ControlTable table) {
    // One mutex per ControlTable value; a sixth value needs a larger array, or at() throws.
    static std::array<std::mutex, 5> tables;
    return std::unique_lock<std::mutex>(tables.at(static_cast<std::size_t>(table)));
}

}  // namespace castellavor
