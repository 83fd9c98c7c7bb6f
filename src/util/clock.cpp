#include "util/clock.hpp"

#include <chrono>

namespace castellavor {

uint64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace castellavor
