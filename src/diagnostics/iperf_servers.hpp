#pragma once

// The two iperf3 servers every node keeps running for its peers' speed diagnostics: the upload
// runs reach port 5201, the download runs port 5202. They are daemons of their own, which the
// service's end watcher ends with the service (they carry its mark).

#include "util/result.hpp"

#include <cstdint>

namespace castellavor {

inline constexpr uint16_t kIperfUploadPort = 5201;
inline constexpr uint16_t kIperfDownloadPort = 5202;

// Success when something of this node's user already listens on the port (asked of `ss`), else
// after starting an iperf3 daemon there. Errors: "TCP port <port> is held by another account
// (uid <uid>), not by an iperf3 server of this node", "failed to launch local iperf3 server:
// <cause>", or what the daemon's start printed, or "iperf3 server could not be started".
Status ensure_iperf_server(uint16_t port);

// 5201, then 5202 when that succeeded; the first error.
Status start_local_iperf_servers();

}  // namespace castellavor
