#pragma once

#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <string>

namespace castellavor {

// Puts the setting in force in both families: hooks and flushes CASTELLAVOR_GUARD in IPv4 and
// IPv6, then, when enabled, appends one connlimit rule per family that answers a SYN from a
// source holding more than the limit with a TCP reset. The value is the success text ("tcp conn
// limit chain cleared" or "applied tcp conn limit of <n> per source ip on port <p>"), the error
// the first failing command's; either is what last_status stores.
Result<std::string> apply_tcp_conn_limit(const TcpConnLimit& limit, const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
