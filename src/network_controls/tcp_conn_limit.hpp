#pragma once

#include "storage/network_control_tables.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <string>

namespace castellavor {

// The checks the setting passes before it is stored and before it is applied: a port from 1 to
// 65535 and a limit of at least 1. The error names the field.
Status check_tcp_conn_limit(const TcpConnLimit& limit);

// Puts the setting in force in IPv4 and IPv6, each family on its own: hooks its
// CASTELLAVOR_GUARD, then refills it in one restore, when enabled with one connlimit rule that
// answers a SYN from a source holding more than the limit with a TCP reset, else empty. A
// setting that fails its checks leaves both chains empty. The value is the success text ("tcp conn limit chain cleared" or "applied
// tcp conn limit of <n> per source ip on port <p>"), the error that of the checks or the first
// failing command; either is what last_status stores.
Result<std::string> apply_tcp_conn_limit(const TcpConnLimit& limit, const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
