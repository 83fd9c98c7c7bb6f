/*
 * Reads the wall clock as unsigned whole seconds and turns an environment variable into a bounded
 * wait.
 */
#include "util/clock.hpp"

#include "util/text.hpp"

#include <chrono>
#include <cstdlib>

namespace castellavor {

uint64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Cast to unsigned, a negative count would become a huge time.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::optional<std::chrono::milliseconds> milliseconds_from_environment(const char* name) {
    const char* text = std::getenv(name);
    uint64_t milliseconds = 0;
    // 0 and 3600001 give nothing, just as an unset variable does.
    if (!text || !parse_unsigned_decimal(text, milliseconds) || milliseconds == 0 || milliseconds > 3600000)
        return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace castellavor
