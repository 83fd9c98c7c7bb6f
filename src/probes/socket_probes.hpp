#pragma once

#include "model/basic_checks.hpp"
#include "model/check_result.hpp"

#include <cstddef>
#include <string_view>

namespace castellavor {

// TPKT header, X.224 Connection Request and an RDP Negotiation Request asking for TLS and CredSSP.
inline constexpr std::string_view kRdpConnectionRequest{
    "\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00", 19};

// Peer reads are bounded: one UDP reply of 2048 bytes, one RDP read of 64 bytes; FTP lines and
// replies are capped in ftp_control.hpp.
inline constexpr std::size_t kUdpReplyBytes = 2048;
inline constexpr std::size_t kRdpReplyBytes = 64;
inline constexpr std::size_t kFtpReadBufferBytes = 8192;

CheckResult probe_tcp(const SocketCheck& check);
CheckResult probe_udp(const UdpCheck& check);
CheckResult probe_rdp(const RdpCheck& check);
CheckResult probe_ftp(const FtpCheck& check);

}  // namespace castellavor
