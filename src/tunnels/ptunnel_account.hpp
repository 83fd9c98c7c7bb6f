#pragma once

// The account ptunnel-ng drops to once it holds its ICMP socket (its -u and -g). Processes of the
// same account may signal it and read what it holds, so the node gives it an account of its own.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::string_view kNodePtunnelAccount = "castellavor-ptunnel";
inline constexpr std::string_view kSharedPtunnelAccount = "nobody";

struct PtunnelAccount {
    std::string user;
    std::string group;
    uid_t uid = 0;
};

// Where accounts are read and judged from; tests pass files of their own.
struct AccountFiles {
    std::string passwd = "/etc/passwd";
    std::string login_defs = "/etc/login.defs";
};

// The account named `wanted` and its group. A missing one is made first with `useradd` (a system
// account with a group of its own, no home and no login shell); one that exists is used only when
// it is such a system account (a system uid, below login.defs' UID_MIN and not root, and no login
// shell), for an account anybody made with that name is a way into the forwarders. Otherwise the
// forwarders run as the shared nobody, which the service's error output says once, with why. The
// shared account itself is used as it is. Each name is settled once per process.
PtunnelAccount ptunnel_account(const std::string& wanted, const AccountFiles& files = {});

}  // namespace castellavor
