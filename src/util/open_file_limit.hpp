#pragma once

#include "util/result.hpp"

#include <cstdint>

namespace castellavor {

// Raises the process's soft limit on open descriptors to its hard limit: the usual soft limit of
// 1024 runs out under a burst of connections or a large cycle of checks, each of which holds
// several descriptors (sockets, and pipes to the programs it starts). Returns the limit now in
// force; the error is the system's text.
Result<std::uint64_t> raise_open_file_limit();

}  // namespace castellavor
