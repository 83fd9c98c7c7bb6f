#pragma once

// The account ptunnel-ng drops to once it holds its ICMP socket (its -u and -g). Processes of the
// same account may signal it and read what it holds, so the node gives it an account of its own.

#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::string_view kNodePtunnelAccount = "castellavor-ptunnel";
inline constexpr std::string_view kSharedPtunnelAccount = "nobody";

struct PtunnelAccount {
    std::string user;
    std::string group;
};

// The account named `wanted` and its group; a missing one is made first with `useradd` (a system
// account with a group of its own, no home and no login shell). When it cannot be made the
// forwarders run as the shared nobody, which the service's error output says once. Each name is
// settled once per process.
PtunnelAccount ptunnel_account(const std::string& wanted);

}  // namespace castellavor
