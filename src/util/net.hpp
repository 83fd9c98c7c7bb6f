#pragma once

#include "util/result.hpp"

#include <cstdint>

namespace castellavor {

// A TCP port between 50000 and 60000 that was free on 127.0.0.1 at the moment of the test.
Result<uint16_t> find_free_local_port();

// The same search over any range, with `random_tries` random picks before the sweep.
Result<uint16_t> find_free_local_port_in(uint16_t first, uint16_t last, int random_tries);

}  // namespace castellavor
